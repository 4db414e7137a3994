#include "store/state_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "result/system_failure.hpp"

namespace circle::store {
namespace {

// "CIRC" in the database header: what tells a circle state file from any other database.
constexpr std::int64_t kApplicationId = 0x43495243;
constexpr std::int64_t kSchemaVersion = 2;

constexpr const char* kCreateSchema =
    "BEGIN;"
    "CREATE TABLE clients ("
    " number INTEGER PRIMARY KEY NOT NULL,"
    " address TEXT NOT NULL,"
    " last_active INTEGER NOT NULL"
    ") STRICT;"
    "CREATE TABLE numbering (next INTEGER NOT NULL) STRICT;"
    "INSERT INTO numbering (next) VALUES (0);"
    "PRAGMA application_id = 1128878659;"
    "PRAGMA user_version = 2;"
    "COMMIT;";
static_assert(kApplicationId == 1128878659 && kSchemaVersion == 2,
              "the schema text names the same numbers");

// The upgrade of a file of version 1, whose clients have no last activity (they get the
// time of the upgrade, which follows this text) and whose next number is the one after the
// highest stored, as version 1 gave them out without a gap.
constexpr std::string_view kUpgradeFromVersion1 =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE numbering (next INTEGER NOT NULL) STRICT;"
    "INSERT INTO numbering (next) SELECT coalesce(max(number) + 1, 0) FROM clients;"
    "PRAGMA user_version = 2;"
    "ALTER TABLE clients ADD COLUMN last_active INTEGER NOT NULL DEFAULT ";

// The free pages a file may keep before reclaim() gives them back: a little room for the
// next rows, not the history's.
constexpr std::int64_t kFreePagesKept = 16;

struct Finalize {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// What tells one file from another, whatever its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The file that `path` names now; none when nothing is there (or it cannot be looked at, which
// for the purpose of holding it is the same).
std::optional<FileId> file_at(const std::string& path) noexcept {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileId{status.st_dev, status.st_ino};
}

// Removes `path`; nothing there is success. The system's errno otherwise.
int remove_file(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Writes what the system holds of the file or folder at `path` to the disk; the errno of the
// failed call, or 0.
int sync_file(const std::string& path, int flags) noexcept {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;
  }
  const int code = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return code;
}

// The folder that holds `path`.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

struct StateFile::Database {
  std::string path;
  std::string wal_path;   // the write-ahead log, which SQLite names so
  std::string shm_path;   // the log's index
  std::string lock_path;  // the file whose advisory lock keeps a second server away
  int lock = -1;          // the descriptor that holds that lock
  // The files held, as they were when taken: what the paths must still name.
  FileId lock_id;
  FileId database_id;
  FileId wal_id;
  std::vector<PathChange> changes;  // found by add(), not yet taken
  // Set by an I/O error: what the file and its log hold may not be what SQLite wrote, since a
  // sync that failed once may succeed the next time with the pages gone. Cleared once the
  // state is written whole to a fresh file.
  bool suspect = false;
  std::optional<Error> suspicion;  // the failure that made it suspect, not yet taken
  sqlite3* db = nullptr;
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement insert;
  Statement select;
  Statement page_count;
  Statement update_activity;
  Statement remove;
  Statement raise_next;
  Statement select_next;
  Statement free_pages;
  Statement give_back_pages;

  // Every statement the file keeps prepared while it is open, with its text.
  static constexpr std::pair<Statement Database::*, const char*> kStatements[] = {
      {&Database::begin, "BEGIN"},
      {&Database::commit, "COMMIT"},
      {&Database::rollback, "ROLLBACK"},
      {&Database::insert, "INSERT INTO clients (number, address, last_active) VALUES (?1, ?2, ?3)"},
      {&Database::select, "SELECT number, address, last_active FROM clients ORDER BY number"},
      {&Database::page_count, "PRAGMA page_count"},
      {&Database::update_activity, "UPDATE clients SET last_active = ?2 WHERE number = ?1"},
      {&Database::remove, "DELETE FROM clients WHERE number = ?1"},
      {&Database::raise_next, "UPDATE numbering SET next = max(next, ?1)"},
      {&Database::select_next, "SELECT next FROM numbering"},
      {&Database::free_pages, "PRAGMA freelist_count"},
      {&Database::give_back_pages, "PRAGMA incremental_vacuum"},
  };

  explicit Database(std::string file)
      : path(std::move(file)),
        wal_path(path + "-wal"),
        shm_path(path + "-shm"),
        lock_path(path + "-lock") {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { (void)close(); }

  // `state file "PATH": WHAT`.
  [[nodiscard]] Error failure(std::string_view what, ErrorKind kind = ErrorKind::storage,
                              int code = 0) const {
    std::string text = "state file \"";
    text.append(path).append("\": ").append(what);
    return Error(kind, std::move(text), code);
  }

  // The failure of the last database call: `WHAT: SQLITE'S MESSAGE`, with the system's reason
  // when the call failed in the file system.
  [[nodiscard]] Error database_failure(std::string_view what) const {
    std::string text(what);
    text.append(": ").append(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // The system's errno is kept from the last failed call into the file system, which need
    // not be this one: it is only told for failures that come from there.
    const int primary = db != nullptr ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_NOMEM;
    const int code = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (code != 0 &&
        (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL)) {
      text.append(" (").append(system_reason(code)).append(")");
    }
    // SQLite calls a file it cannot make its log beside "a readonly database", which sends
    // the reader to the file rather than to its folder.
    if ((primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) &&
        ::access(folder_of(path).c_str(), W_OK) != 0) {
      text.append(" (this user cannot create files in its folder \"")
          .append(folder_of(path))
          .append("\", where its write-ahead log and the log's index go)");
    }
    return failure(text);
  }

  [[nodiscard]] Status prepare(Statement& statement, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      return database_failure(std::string("prepare ") + sql);
    }
    statement.reset(raw);
    return {};
  }

  // Runs a statement that yields no rows, and readies it for the next run.
  [[nodiscard]] bool run(const Statement& statement) const {
    const int code = sqlite3_step(statement.get());
    sqlite3_reset(statement.get());
    return code == SQLITE_DONE;
  }

  // Runs a kept statement that yields one integer, and readies it for the next run. A failure
  // is made by `make_failure` while the statement still stands where it failed, then reset.
  template <typename MakeFailure>
  [[nodiscard]] Result<std::int64_t> step_integer(const Statement& statement,
                                                  MakeFailure make_failure) {
    sqlite3_stmt* const raw = statement.get();
    if (sqlite3_step(raw) != SQLITE_ROW) {
      Error failed = make_failure();
      sqlite3_reset(raw);
      return failed;
    }
    const std::int64_t value = sqlite3_column_int64(raw, 0);
    sqlite3_reset(raw);
    return value;
  }

  // The one integer a pragma query yields; -1 when it yields none.
  [[nodiscard]] Result<std::int64_t> query_integer(const char* sql, std::string_view what) {
    Statement statement;
    if (Status prepared = prepare(statement, sql); !prepared) {
      return prepared.error();
    }
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) {
      return static_cast<std::int64_t>(sqlite3_column_int64(statement.get(), 0));
    }
    if (code == SQLITE_DONE) {
      return std::int64_t{-1};
    }
    return database_failure(what);
  }

  [[nodiscard]] Status execute(const char* sql, std::string_view what) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return database_failure(what);
    }
    return {};
  }

  // Takes the path for this process: its lock file opened (created when absent) and locked.
  // A lock on the state file itself would stay with the file, so that a copy moved over it
  // would let a second server in; the lock file is never replaced by the server. Read-only
  // is all a lock needs, so a lock file that another user made serves as well.
  [[nodiscard]] Status hold() {
    int fd = -1;
    do {
      fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int code = errno;
      // Without its folder the file itself is what cannot be had.
      const std::string what =
          code == ENOENT ? "cannot open it: " : "cannot open its lock file \"" + lock_path + "\": ";
      return failure(what + system_reason(code), ErrorKind::system, code);
    }
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) {
        return failure("held by another process (a server already uses it)");
      }
      return failure("cannot lock its lock file \"" + lock_path + "\": " + system_reason(code),
                     ErrorKind::system, code);
    }
    struct stat status {};
    (void)::fstat(fd, &status);
    if (lock >= 0) {
      ::close(lock);
    }
    lock = fd;
    lock_id = FileId{status.st_dev, status.st_ino};
    return {};
  }

  // Opens the database at the path, which must be held: checks its schema (creating it in a
  // new file) and every page, prepares the statements, and notes which files it uses.
  [[nodiscard]] Status connect() {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      return database_failure("cannot open it");
    }
    const auto version_found = check_schema();
    if (!version_found) {
      return version_found.error();
    }
    if (Status checked = check_pages(); !checked) {
      return checked;
    }
    if (Status upgraded = upgrade(*version_found); !upgraded) {
      return upgraded;
    }
    if (Status prepared = prepare_all(); !prepared) {
      return prepared;
    }
    // Reading the schema has opened the write-ahead log, so both files are there now.
    const auto database = file_at(path);
    const auto wal = file_at(wal_path);
    if (!database || !wal) {
      return failure("its write-ahead log or the file itself is gone just after opening");
    }
    database_id = *database;
    wal_id = *wal;
    return {};
  }

  // Syncs the folder, and with it the file's name: a new file, or one that has just taken the
  // path, is not there after a power loss until then (the log's own name is synced by SQLite
  // with its first commit).
  [[nodiscard]] Status sync_name() const {
    // EINVAL: a file system that cannot sync a folder at all keeps names as it does, which no
    // retry changes; refusing it would refuse the state file on it for good.
    if (const int code = sync_file(folder_of(path), O_RDONLY | O_DIRECTORY);
        code != 0 && code != EINVAL) {
      return failure("sync its folder \"" + folder_of(path) + "\": " + system_reason(code),
                     ErrorKind::system, code);
    }
    return {};
  }

  // The failure of a statement of a group, which ends the group's transaction. An I/O error
  // makes the file suspect; a full disk does not, since nothing was written.
  [[nodiscard]] Error group_failure(std::string_view what) {
    Error failed = database_failure(what);
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR) {
      suspect = true;
      suspicion = failed;
    }
    abandon();
    return failed;
  }

  // Every page read and checked. Damage that goes unseen would serve a part of the clients and
  // give their numbers out again.
  [[nodiscard]] Status check_pages() {
    Statement statement;
    if (Status prepared = prepare(statement, "PRAGMA integrity_check(5)"); !prepared) {
      return prepared;
    }
    std::string report;
    for (;;) {
      const int code = sqlite3_step(statement.get());
      if (code == SQLITE_DONE) {
        break;
      }
      if (code != SQLITE_ROW) {
        return database_failure("check it");
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
      std::string_view rows = text != nullptr ? text : "";
      if (rows == "ok") {
        return {};
      }
      // A finding per line, after a heading that names the database, of which there is one.
      while (!rows.empty()) {
        const std::size_t end = std::min(rows.find('\n'), rows.size());
        const std::string_view line = rows.substr(0, end);
        rows.remove_prefix(std::min(end + 1, rows.size()));
        if (line.empty() || line.starts_with("*** in database")) {
          continue;
        }
        if (!report.empty()) {
          report.append("; ");
        }
        report.append(line);
      }
    }
    return failure("is damaged: " + report +
                   " (restore a copy, or recover what is left with the sqlite3 shell's .recover)");
  }

  // The paths that no longer name the files held, noted in `changes`; true when there is one.
  [[nodiscard]] bool find_changes() {
    const std::pair<const std::string*, const FileId*> held[] = {
        {&path, &database_id}, {&wal_path, &wal_id}, {&lock_path, &lock_id}};
    bool found = false;
    for (const auto& [file, id] : held) {
      const auto now = file_at(*file);
      if (now && *now == *id) {
        continue;
      }
      changes.push_back({now ? PathChange::Kind::replaced : PathChange::Kind::removed, *file});
      found = true;
    }
    return found;
  }

  [[nodiscard]] Status write_again() {
    if (db == nullptr) {
      return failure("it is closed");
    }
    if (file_at(lock_path) != lock_id) {
      if (Status held = hold(); !held) {
        return held;
      }
    }
    // The copy is made whole beside the path, then moved onto it, so that the path names a
    // whole state file at every moment.
    const std::string copy = path + "-new";
    if (const int code = remove_file(copy); code != 0) {
      return failure("write it again: remove \"" + copy + "\": " + system_reason(code),
                     ErrorKind::system, code);
    }
    Statement vacuum;
    if (Status prepared = prepare(vacuum, "VACUUM INTO ?1"); !prepared) {
      return prepared;
    }
    sqlite3_bind_text(vacuum.get(), 1, copy.c_str(), static_cast<int>(copy.size()), SQLITE_STATIC);
    if (sqlite3_step(vacuum.get()) != SQLITE_DONE) {
      Error failed = database_failure("write it again to \"" + copy + "\"");
      (void)remove_file(copy);
      return failed;
    }
    vacuum.reset();
    if (const int code = sync_file(copy, O_RDONLY); code != 0) {
      (void)remove_file(copy);
      return failure("write it again: sync \"" + copy + "\": " + system_reason(code),
                     ErrorKind::system, code);
    }
    // A log or index left at the path would be taken for the copy's own by whoever opens it
    // next; the database still open keeps its own whatever their names.
    for (const std::string* stale : {&wal_path, &shm_path}) {
      if (const int code = remove_file(*stale); code != 0) {
        (void)remove_file(copy);
        return failure("write it again: remove \"" + *stale + "\": " + system_reason(code),
                       ErrorKind::system, code);
      }
    }
    if (::rename(copy.c_str(), path.c_str()) != 0) {
      const int code = errno;
      (void)remove_file(copy);
      return failure("write it again: rename \"" + copy + "\": " + system_reason(code),
                     ErrorKind::system, code);
    }
    // The old file, now unnamed, goes with its log; the copy takes its place. What the old
    // one's closing meets no longer matters: the copy holds every client, synced.
    (void)close_database();
    if (Status connected = connect(); !connected) {
      (void)close_database();
      return connected;
    }
    // Until the copy's name is synced the path may still name the old file after a power
    // loss, so the file stays suspect, and the next group writes it again.
    suspect = true;
    if (Status named = sync_name(); !named) {
      return named;
    }
    suspect = false;
    return {};
  }

  // Checks that the file is a circle state file of a schema this program knows, or empty;
  // creates the schema in an empty one. Returns the schema version the file had, this
  // program's for an empty one.
  [[nodiscard]] Result<std::int64_t> check_schema() {
    // The first read of the header tells a database from any other bytes.
    const auto application = query_integer("PRAGMA application_id", "cannot read it");
    if (!application) {
      return unreadable();
    }
    const auto version = query_integer("PRAGMA user_version", "read the schema version");
    if (!version) {
      return version.error();
    }
    const auto objects = query_integer("SELECT count(*) FROM sqlite_schema", "read the schema");
    if (!objects) {
      return objects.error();
    }
    const bool empty = *application == 0 && *version == 0 && *objects == 0;
    if (!empty && *application != kApplicationId) {
      return failure("is not a circle state file (another database)");
    }
    if (*version > kSchemaVersion) {
      return failure("its schema version " + std::to_string(*version) +
                     " is newer than this program's " + std::to_string(kSchemaVersion) +
                     " (run the newer server that wrote it, or restore a copy made before it)");
    }
    if (!empty && *version != kSchemaVersion && *version != 1) {
      return failure("is not a circle state file (schema version " + std::to_string(*version) +
                     ")");
    }
    // Before the write-ahead log, which fixes the header of a new file: the pages that
    // removed rows free can then go back to the file system (reclaim()). An older file takes
    // it on when upgraded (upgrade()).
    if (Status vacuum = execute("PRAGMA auto_vacuum = INCREMENTAL", "set auto_vacuum"); !vacuum) {
      return vacuum.error();
    }
    // A write-ahead log: a commit appends to it, readers such as the sqlite3 shell do not
    // stop the server's writes, and a commit is whole after the process ends however it ends.
    const auto mode = query_text("PRAGMA journal_mode = WAL", "use a write-ahead log");
    if (!mode) {
      return mode.error();
    }
    if (*mode != "wal") {
      return failure("cannot use a write-ahead log (journal mode " + *mode + ")");
    }
    // FULL: every commit syncs the log before add() returns, so a registration that is
    // answered survives a power loss too. The registrar's groups keep it cheap.
    if (Status synced = execute("PRAGMA synchronous = FULL", "set synchronous"); !synced) {
      return synced.error();
    }
    if (empty) {
      if (Status created = execute(kCreateSchema, "create the schema"); !created) {
        (void)execute("ROLLBACK", "roll back");
        return created.error();
      }
    }
    return empty ? kSchemaVersion : *version;
  }

  // Brings a file of the version before up to this one, in one transaction, once; and gives
  // a file that does not give freed pages back (one made before it did) that mode, by a
  // VACUUM, which writes the file anew: once too. `version_found` is the schema version the
  // file had when opened (check_schema()).
  [[nodiscard]] Status upgrade(std::int64_t version_found) {
    if (version_found == 1) {
      // Version 1 gave its numbers out without a gap: one is a row lost, whose number the
      // upgrade would never know to keep from the next client.
      const auto gap = query_integer(
          "SELECT number FROM (SELECT number, row_number() OVER (ORDER BY number) - 1 AS place"
          " FROM clients) WHERE number != place LIMIT 1",
          "read the clients");
      if (!gap) {
        return gap.error();
      }
      if (*gap >= 0) {
        return failure("client " + std::to_string(*gap) +
                       ": the numbers stored are not 0, 1, 2, ... without a gap");
      }
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const std::string sql = std::string(kUpgradeFromVersion1) + std::to_string(now) + ";COMMIT;";
      if (Status upgraded = execute(sql.c_str(), "upgrade it from schema version 1"); !upgraded) {
        (void)execute("ROLLBACK", "roll back");
        return upgraded;
      }
    }
    const auto mode = query_integer("PRAGMA auto_vacuum", "read auto_vacuum");
    if (!mode) {
      return mode.error();
    }
    if (*mode != 2) {
      return execute("VACUUM", "give it incremental vacuum");
    }
    return {};
  }

  // Gives the free pages back, one step of incremental_vacuum per page, when there are many.
  // It writes the file as a group does, and an I/O error makes the file suspect the same way.
  [[nodiscard]] Status reclaim() {
    const auto free =
        step_integer(free_pages, [this] { return group_failure("count its free pages"); });
    if (!free) {
      return free.error();
    }
    if (*free <= kFreePagesKept) {
      return {};
    }
    sqlite3_stmt* const vacuum = give_back_pages.get();
    for (;;) {
      const int code = sqlite3_step(vacuum);
      if (code == SQLITE_DONE) {
        sqlite3_reset(vacuum);
        return {};
      }
      if (code != SQLITE_ROW) {
        Error failed = group_failure("give its free pages back");
        sqlite3_reset(vacuum);
        return failed;
      }
    }
  }

  // Writes the last activities and removes the rows of `upkeep` (a transaction under way,
  // which a failure ends).
  [[nodiscard]] Status write_upkeep(const Upkeep& upkeep) {
    for (const Upkeep::Activity& active : upkeep.active) {
      sqlite3_bind_int64(update_activity.get(), 1, active.number);
      sqlite3_bind_int64(update_activity.get(), 2, active.last_active);
      if (!run(update_activity)) {
        return group_failure("save the activity of client " + std::to_string(active.number));
      }
    }
    for (const std::int64_t number : upkeep.forgotten) {
      sqlite3_bind_int64(remove.get(), 1, number);
      if (!run(remove)) {
        return group_failure("remove client " + std::to_string(number));
      }
    }
    return {};
  }

  // Raises the next number past `clients` (a transaction under way, which a failure ends).
  [[nodiscard]] Status raise_next_number(std::span<const ClientRow> clients) {
    if (clients.empty()) {
      return {};
    }
    std::int64_t highest = clients.front().number;
    for (const ClientRow& row : clients) {
      highest = std::max(highest, row.number);
    }
    sqlite3_bind_int64(raise_next.get(), 1, highest + 1);
    if (!run(raise_next)) {
      return group_failure("save the next number");
    }
    return {};
  }

  // Why the first read of the file failed: bytes that are no database, or as any other
  // failure.
  [[nodiscard]] Error unreadable() const {
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_NOTADB) {
      return database_failure("is not a circle state file");
    }
    return database_failure("cannot use it");
  }

  [[nodiscard]] Result<std::string> query_text(const char* sql, std::string_view what) {
    Statement statement;
    if (Status prepared = prepare(statement, sql); !prepared) {
      return prepared.error();
    }
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
      return database_failure(what);
    }
    const auto* text = sqlite3_column_text(statement.get(), 0);
    return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }

  // Ends the transaction under way, if a failed statement has not ended it already.
  void abandon() const {
    if (sqlite3_get_autocommit(db) == 0) {
      (void)run(rollback);
    }
  }

  [[nodiscard]] Status prepare_all() {
    for (const auto& [statement, sql] : kStatements) {
      if (Status prepared = prepare(this->*statement, sql); !prepared) {
        return prepared;
      }
    }
    return {};
  }

  // Closes the database and keeps the path held.
  Status close_database() {
    for (const auto& [statement, sql] : kStatements) {
      (this->*statement).reset();
    }
    Status closed;
    if (db != nullptr) {
      // The last connection to close writes the log back into the database and removes it.
      if (sqlite3_close(db) != SQLITE_OK) {
        closed = database_failure("close");
        sqlite3_close_v2(db);
      }
      db = nullptr;
    }
    return closed;
  }

  Status close() {
    Status closed = close_database();
    if (lock >= 0) {
      ::close(std::exchange(lock, -1));
    }
    return closed;
  }
};

Result<StateFile> StateFile::open(const std::string& path) {
  auto database = std::make_unique<Database>(path);
  if (Status held = database->hold(); !held) {
    return held.error();
  }
  if (Status connected = database->connect(); !connected) {
    return connected.error();
  }
  if (Status named = database->sync_name(); !named) {
    return named.error();
  }
  return StateFile(std::move(database));
}

StateFile::StateFile(std::unique_ptr<Database> database) noexcept
    : database_(std::move(database)) {}
StateFile::StateFile(StateFile&& other) noexcept = default;
StateFile& StateFile::operator=(StateFile&& other) noexcept = default;
StateFile::~StateFile() = default;

const std::string& StateFile::path() const noexcept {
  return database_->path;
}

Error StateFile::failure(std::string_view what) const {
  return database_->failure(what);
}

Status StateFile::each_client(const std::function<Status(const ClientRow&)>& visit) const {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  sqlite3_stmt* const select = d.select.get();
  for (;;) {
    const int code = sqlite3_step(select);
    if (code == SQLITE_DONE) {
      sqlite3_reset(select);
      return {};
    }
    if (code != SQLITE_ROW) {
      Error failed = d.database_failure("read the clients");
      sqlite3_reset(select);
      return failed;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select, 1));
    const ClientRow row{sqlite3_column_int64(select, 0),
                        {text != nullptr ? text : "", size},
                        sqlite3_column_int64(select, 2)};
    if (Status visited = visit(row); !visited) {
      sqlite3_reset(select);
      return visited;
    }
  }
}

Result<std::int64_t> StateFile::next_number() const {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  return d.step_integer(d.select_next, [&d] { return d.database_failure("read the next number"); });
}

Status StateFile::add(std::span<const ClientRow> clients, const Upkeep& upkeep) {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  if (clients.empty() && upkeep.empty()) {
    return {};
  }
  // A few microseconds a group, against losing every client at the next restart.
  const bool moved = d.find_changes();
  if (moved || d.suspect) {
    if (Status written = d.write_again(); !written) {
      return written;
    }
  }
  if (!d.run(d.begin)) {
    return d.group_failure("begin a transaction");
  }
  sqlite3_stmt* const insert = d.insert.get();
  for (const ClientRow& row : clients) {
    sqlite3_bind_int64(insert, 1, row.number);
    sqlite3_bind_text(insert, 2, row.address.data(), static_cast<int>(row.address.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, row.last_active);
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    if (code != SQLITE_DONE) {
      return d.group_failure("save client " + std::to_string(row.number));
    }
  }
  if (Status kept = d.raise_next_number(clients); !kept) {
    return kept;
  }
  if (Status kept = d.write_upkeep(upkeep); !kept) {
    return kept;
  }
  if (!d.run(d.commit)) {
    // A commit that fails may leave the transaction open; group_failure() ends it.
    return d.group_failure("commit");
  }
  return {};
}

Status StateFile::reclaim() {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  return d.reclaim();
}

std::vector<PathChange> StateFile::take_path_changes() {
  return database_ != nullptr ? std::exchange(database_->changes, {}) : std::vector<PathChange>{};
}

std::optional<Error> StateFile::take_suspicion() {
  return database_ != nullptr ? std::exchange(database_->suspicion, std::nullopt) : std::nullopt;
}

bool StateFile::suspect() const noexcept {
  return database_ != nullptr && database_->suspect;
}

Status StateFile::write_again() {
  return database_->write_again();
}

Status StateFile::limit_pages(std::uint32_t pages) {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
  const auto limit = d.query_integer(sql.c_str(), "limit its size");
  if (!limit) {
    return limit.error();
  }
  return {};
}

Result<std::uint32_t> StateFile::pages() const {
  Database& d = *database_;
  if (d.db == nullptr) {
    return d.failure("it is closed");
  }
  const auto count =
      d.step_integer(d.page_count, [&d] { return d.database_failure("count its pages"); });
  if (!count) {
    return count.error();
  }
  return static_cast<std::uint32_t>(*count);
}

Status StateFile::close() {
  if (database_ == nullptr) {
    return {};
  }
  return database_->close();
}

}  // namespace circle::store
