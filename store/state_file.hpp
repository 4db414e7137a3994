// The server's state file: the registered clients, kept in a SQLite database so that a
// restarted server knows the client numbers it gave out. This library is the only code that
// calls SQLite. The file is held by one server at a time, from opening to closing.
//
// Its schema (version 2; the database's application_id marks it as a circle state file and
// its user_version is the schema version):
//
//   CREATE TABLE clients (
//     number      INTEGER PRIMARY KEY NOT NULL,  -- the client number given out
//     address     TEXT NOT NULL,                 -- where the registration came from, "IP:port"
//     last_active INTEGER NOT NULL               -- its last activity, seconds since the epoch
//   ) STRICT;
//   CREATE TABLE numbering (
//     next INTEGER NOT NULL                      -- one row: the number the next client gets
//   ) STRICT;
//
// A forgotten client's row is removed, and the pages it frees go back to the file system
// (auto_vacuum=INCREMENTAL), so the file holds the clients of now, not every client it had.
// A file of version 1 (clients without last_active, no numbering) is upgraded in place when
// opened, its clients taken as active at that moment.
//
// It is written with a write-ahead log and synchronous=FULL: when add() returns success, the
// commit is on the disk, synced, and survives a power loss as well as the end of the process.
// After an I/O error the file is suspect (a sync that failed once may succeed the next time
// with the pages gone), and the next group is stored only once every client is written to a
// fresh file again.
//
// Beside the file lie its write-ahead log ("PATH-wal"), the log's index ("PATH-shm") and the
// lock file ("PATH-lock") that keeps a second server off the path, whatever becomes of the
// file itself. The lock file stays when the server ends: removing it then would let a
// starting server lock a file that another is about to replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace circle::store {

// One registered client as the state file keeps it.
struct ClientRow {
  std::int64_t number = 0;
  std::string_view address;      // text that net::parse_address() reads back
  std::int64_t last_active = 0;  // seconds since the epoch
};

// What a group commit keeps up beside the registrations: the last activity of the clients
// active since it was last written, and the clients forgotten, whose rows go.
struct Upkeep {
  struct Activity {
    std::int64_t number = 0;
    std::int64_t last_active = 0;  // seconds since the epoch
  };
  std::span<const Activity> active;
  std::span<const std::int64_t> forgotten;

  [[nodiscard]] bool empty() const noexcept { return active.empty() && forgotten.empty(); }
};

// A file of the state file's that its path no longer names: removed, or replaced by another
// file (a copy moved over it, say), since the server opened it.
struct PathChange {
  enum class Kind : std::uint8_t { removed, replaced };
  Kind kind = Kind::removed;
  std::string path;  // the state file's, its write-ahead log's or its lock file's
};

// An open state file. Every failure is an ErrorKind::storage failure (ErrorKind::system for
// a file that cannot be opened or locked) whose description names the file and the reason,
// for example `state file "/var/lib/circle-server/state.db": held by another process`.
class StateFile {
 public:
  // Opens the state file at `path`, creating it with the schema when it does not exist or is
  // empty, and takes it for this process alone (an advisory lock on its lock file, which a
  // second server asks for too and is refused, however the state file was replaced in the
  // meantime). Checks every page of it. Fails when the file cannot be opened or created, is
  // held by another process, is not a circle state file, has a schema newer than this
  // program's, or is damaged (with SQLite's report of the damage).
  [[nodiscard]] static Result<StateFile> open(const std::string& path);

  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&& other) noexcept;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  // Closes the file if close() was not called.
  ~StateFile();

  // The path the file was opened with.
  [[nodiscard]] const std::string& path() const noexcept;
  // A failure of kind storage about this file, worded as every failure of it is:
  // `state file "PATH": WHAT`; for what its reader finds wrong in what it holds.
  [[nodiscard]] Error failure(std::string_view what) const;

  // Calls `visit` with every stored client, by number from the lowest; the row's address is
  // valid during the call only. Stops at the first failure `visit` returns and returns it.
  [[nodiscard]] Status each_client(const std::function<Status(const ClientRow&)>& visit) const;
  // The number the next registration gets: above every number ever stored, the clients
  // forgotten since included.
  [[nodiscard]] Result<std::int64_t> next_number() const;

  // Stores `clients` and `upkeep` in one transaction: when it returns success all of them are
  // committed and synced to the disk, otherwise none is. Numbers already stored fail the
  // whole group. An activity or a removal of a client not stored changes nothing. A failure
  // in the file system's input or output (not a full disk), in any of the group's
  // statements, makes the file suspect, and the failure is kept for take_suspicion().
  //
  // First it checks that the paths still name the files it holds. Where one was removed or
  // replaced, the clients it holds would be lost with the next restart, so it writes all of
  // them to the path again (write_again()) and keeps the change for take_path_changes(); a
  // suspect file is written again the same way. Should that fail, the group fails too and is
  // not stored, and the next group tries again.
  [[nodiscard]] Status add(std::span<const ClientRow> clients, const Upkeep& upkeep = {});

  // Gives the pages that removed rows freed back to the file system, when they are many. An
  // I/O error on the way makes the file suspect, as in add().
  [[nodiscard]] Status reclaim();

  // The files that add() has found removed or replaced since the last call, in the order
  // found.
  [[nodiscard]] std::vector<PathChange> take_path_changes();

  // The failure that made the file suspect, when add() or reclaim() has met one since the
  // last call.
  [[nodiscard]] std::optional<Error> take_suspicion();
  // True from an I/O error until the file is written again whole.
  [[nodiscard]] bool suspect() const noexcept;

  // Writes every stored client, with its last activity, and the next number to a new state
  // file of the same schema that gives freed pages back as this one does, at the path, which
  // it then holds and keeps writing to, with a new write-ahead log (and a new lock file where
  // that was removed or replaced): the file, if any, that the path named is replaced. The new
  // file is synced whole before it takes the path, and its name is synced after; only then is
  // the file no longer suspect. On failure the file held before stays held, unless the
  // failure came after the new file took the path: then the new one is held, still suspect,
  // or, where it cannot be opened, every later call fails.
  [[nodiscard]] Status write_again();

  // The most pages of 4096 bytes the database may grow to; a commit that needs more fails as
  // it would on a full disk. Lifting it needs a value at least the file's size. Tests use it.
  [[nodiscard]] Status limit_pages(std::uint32_t pages);
  // The pages the database takes now.
  [[nodiscard]] Result<std::uint32_t> pages() const;

  // Writes everything back into the database, closes it and gives up the hold on the file;
  // afterwards every call fails.
  Status close();

 private:
  struct Database;
  explicit StateFile(std::unique_ptr<Database> database) noexcept;

  std::unique_ptr<Database> database_;
};

}  // namespace circle::store
