#include "store/state_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/failing_disk_test.hpp"

namespace circle::store {
namespace {

// A folder of its own for each test, removed afterwards.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "state_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  [[nodiscard]] std::string file(const char* name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

using Rows = std::vector<std::pair<std::int64_t, std::string>>;

Rows stored(const StateFile& state) {
  Rows rows;
  const Status read = state.each_client([&](const ClientRow& row) {
    rows.emplace_back(row.number, std::string(row.address));
    return Status();
  });
  EXPECT_TRUE(read) << read.error().description();
  return rows;
}

Status add(StateFile& state, const Rows& rows) {
  std::vector<ClientRow> group;
  group.reserve(rows.size());
  for (const auto& [number, address] : rows) {
    group.push_back({number, address});
  }
  return state.add(group);
}

// Runs `sql` on the database at `path` with SQLite itself, as another program would.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The clients stored in the database at `path`, read by another connection as another
// program would, while the state file may still be open.
Rows read_back(const std::string& path) {
  Rows rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT number, address FROM clients ORDER BY number", -1,
                               &select, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    rows.emplace_back(sqlite3_column_int64(select, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows;
}

// Clients `from` to `to` - 1, each from a port of its own.
Rows clients(std::int64_t from, std::int64_t to) {
  Rows rows;
  for (std::int64_t number = from; number < to; ++number) {
    rows.emplace_back(number, "127.0.0.1:" + std::to_string(1000 + number));
  }
  return rows;
}

TEST_F(StateFileTest, KeepsItsClientsAcrossOpenings) {
  const std::string path = file("state.db");
  {
    auto state = StateFile::open(path);
    ASSERT_TRUE(state) << state.error().description();
    EXPECT_TRUE(stored(*state).empty());
    ASSERT_TRUE(add(*state, {{0, "127.0.0.1:1000"}, {1, "[::1]:1001"}}));
    ASSERT_TRUE(add(*state, {{2, "[::ffff:10.0.0.1]:7"}}));
    // Nothing to store is no transaction at all.
    ASSERT_TRUE(state->add({}));
    ASSERT_TRUE(state->close());
  }
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().description();
  EXPECT_EQ(stored(*again),
            (Rows{{0, "127.0.0.1:1000"}, {1, "[::1]:1001"}, {2, "[::ffff:10.0.0.1]:7"}}));
  // A visitor's failure ends the reading and comes back.
  int visited = 0;
  const Status stopped = again->each_client([&](const ClientRow&) {
    ++visited;
    return Status(Error(ErrorKind::storage, "enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().description(), "enough");
  EXPECT_EQ(visited, 1);
}

// An integer that a query on the database at `path` yields, read by another connection.
std::int64_t query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::int64_t value = -1;
  if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that a server wrote before it kept the last activity: opened once, it is of the
// schema of now, with every client, each active at the opening, and the next number after
// them; its freed pages go back from then on.
TEST_F(StateFileTest, AFileOfSchema1IsUpgradedInPlaceWithEveryClient) {
  const std::string path = file("old.db");
  run_sql(path,
          "PRAGMA journal_mode = WAL;"
          "CREATE TABLE clients (number INTEGER PRIMARY KEY NOT NULL, address TEXT NOT NULL) "
          "STRICT; PRAGMA application_id = 1128878659; PRAGMA user_version = 1;"
          "INSERT INTO clients VALUES (0, '127.0.0.1:1000'), (1, '[::1]:1001'), "
          "(2, '127.0.0.1:1002');");
  const std::int64_t before = seconds_now();
  {
    auto state = StateFile::open(path);
    ASSERT_TRUE(state) << state.error().description();
    EXPECT_EQ(stored(*state),
              (Rows{{0, "127.0.0.1:1000"}, {1, "[::1]:1001"}, {2, "127.0.0.1:1002"}}));
    ASSERT_TRUE(state->each_client([&](const ClientRow& row) {
      EXPECT_GE(row.last_active, before);
      EXPECT_LE(row.last_active, seconds_now());
      return Status();
    }));
    EXPECT_EQ(state->next_number().value(), 3);
    ASSERT_TRUE(state->close());
  }
  EXPECT_EQ(query(path, "PRAGMA user_version"), 2);
  EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), 2) << "incremental";
  // Opened again, it is of the schema of now already.
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().description();
  EXPECT_EQ(stored(*again).size(), 3U);
}

// The upkeep of a group: activities written, rows removed, the next number above every
// number ever stored, the rows removed included; and the pages they freed given back.
TEST_F(StateFileTest, TheUpkeepWritesActivityRemovesTheForgottenAndKeepsTheirNumbersUsed) {
  const std::string path = file("state.db");
  auto state = StateFile::open(path);
  ASSERT_TRUE(state) << state.error().description();
  EXPECT_EQ(state->next_number().value(), 0);
  constexpr std::int64_t kClients = 20'000;
  ASSERT_TRUE(add(*state, clients(0, kClients)));
  const std::uint32_t full = state->pages().value();
  std::vector<std::int64_t> forgotten;
  for (std::int64_t number = 1; number < kClients; ++number) {
    forgotten.push_back(number);
  }
  const std::vector<Upkeep::Activity> active = {{0, 200}, {kClients + 5, 300}};
  ASSERT_TRUE(state->add({}, {active, forgotten}));
  ASSERT_TRUE(state->reclaim());
  EXPECT_LT(state->pages().value(), full / 10) << "the pages of the rows removed went back";
  std::vector<ClientRow> left;
  ASSERT_TRUE(state->each_client([&](const ClientRow& row) {
    left.push_back({row.number, {}, row.last_active});
    return Status();
  }));
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].number, 0);
  EXPECT_EQ(left[0].last_active, 200);
  EXPECT_EQ(state->next_number().value(), kClients) << "the numbers forgotten stay used";
}

TEST_F(StateFileTest, AnEmptyFileBecomesAStateFile) {
  const std::string path = file("touched.db");
  std::ofstream(path).close();
  auto state = StateFile::open(path);
  ASSERT_TRUE(state) << state.error().description();
  ASSERT_TRUE(add(*state, {{0, "127.0.0.1:1"}}));
  EXPECT_EQ(stored(*state), (Rows{{0, "127.0.0.1:1"}}));
}

TEST_F(StateFileTest, AGroupIsStoredWholeOrNotAtAll) {
  auto state = StateFile::open(file("state.db"));
  ASSERT_TRUE(state);
  ASSERT_TRUE(add(*state, {{0, "127.0.0.1:1"}}));
  // The second row's number is taken: the first row of the group is not kept either.
  const Status failed = add(*state, {{1, "127.0.0.1:2"}, {0, "127.0.0.1:3"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::storage);
  EXPECT_NE(failed.error().description().find("save client 0: UNIQUE constraint failed"),
            std::string::npos)
      << failed.error().description();
  EXPECT_EQ(stored(*state), (Rows{{0, "127.0.0.1:1"}}));
  // And the file takes the next group as if nothing had happened.
  ASSERT_TRUE(add(*state, {{1, "127.0.0.1:2"}}));
  EXPECT_EQ(stored(*state), (Rows{{0, "127.0.0.1:1"}, {1, "127.0.0.1:2"}}));
}

// The inode that `path` names.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

TEST_F(StateFileTest, EveryCommitIsSyncedBeforeItCounts) {
  FailingDisk disk;
  const std::string path = file("state.db");
  auto state = StateFile::open(path);
  ASSERT_TRUE(state) << state.error().description();
  ASSERT_TRUE(add(*state, clients(0, 3)));
  for (int group = 0; group < 3; ++group) {
    const int before = disk.syncs;
    ASSERT_TRUE(add(*state, clients(3 + group, 4 + group)));
    EXPECT_GE(disk.syncs, before + 1) << "a commit that returned was not synced";
  }
  EXPECT_FALSE(state->suspect());
}

TEST_F(StateFileTest, AFailedSyncStoresNothingAndTheNextGroupGoesToAFreshFile) {
  FailingDisk disk;
  const std::string path = file("state.db");
  auto state = StateFile::open(path);
  ASSERT_TRUE(state) << state.error().description();
  ASSERT_TRUE(add(*state, clients(0, 4)));
  const ino_t first = inode_of(path);

  disk.failing = 1;
  const Status failed = add(*state, clients(4, 8));
  ASSERT_FALSE(failed) << "a commit whose sync failed was taken as stored";
  EXPECT_EQ(failed.error().kind(), ErrorKind::storage);
  EXPECT_NE(failed.error().description().find("disk I/O error"), std::string::npos)
      << failed.error().description();
  EXPECT_TRUE(state->suspect());
  const std::optional<Error> cause = state->take_suspicion();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->description(), failed.error().description());
  EXPECT_FALSE(state->take_suspicion());
  EXPECT_EQ(stored(*state), clients(0, 4));

  // The fresh copy is made beside the path, where a folder now stands in its way: the file
  // stays suspect and the group is not stored.
  std::filesystem::create_directory(path + "-new");
  EXPECT_FALSE(add(*state, clients(4, 8)));
  EXPECT_TRUE(state->suspect());
  EXPECT_EQ(inode_of(path), first);
  std::filesystem::remove(path + "-new");

  // The next group is stored once everything is written again to another file.
  const Status added = add(*state, clients(4, 8));
  ASSERT_TRUE(added) << added.error().description();
  EXPECT_FALSE(state->suspect());
  EXPECT_NE(inode_of(path), first);
  EXPECT_EQ(read_back(path), clients(0, 8));
  EXPECT_TRUE(state->take_path_changes().empty());
  ASSERT_TRUE(state->close());
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().description();
  EXPECT_EQ(stored(*again), clients(0, 8));
}

// Giving freed pages back writes the file as a group does: an I/O error there makes it
// suspect too, and the fresh copy that the next group writes first is of the schema of now,
// with the last activities, the next number (above every number stored) and freed pages
// given back.
TEST_F(StateFileTest, AFailedReclaimMakesTheFileSuspectAndItsFreshCopyKeepsTheSchema) {
  FailingDisk disk;
  const std::string path = file("state.db");
  auto state = StateFile::open(path);
  ASSERT_TRUE(state) << state.error().description();
  constexpr std::int64_t kClients = 20'000;
  ASSERT_TRUE(add(*state, clients(0, kClients)));
  std::vector<std::int64_t> forgotten;
  for (std::int64_t number = 1; number < kClients; ++number) {
    forgotten.push_back(number);
  }
  ASSERT_TRUE(state->add({}, {{}, forgotten}));
  const ino_t first = inode_of(path);

  disk.failing = 1;
  const Status reclaimed = state->reclaim();
  ASSERT_FALSE(reclaimed);
  EXPECT_NE(reclaimed.error().description().find("give its free pages back: disk I/O error"),
            std::string::npos)
      << reclaimed.error().description();
  EXPECT_TRUE(state->suspect());
  EXPECT_TRUE(state->take_suspicion());

  const std::vector<Upkeep::Activity> active = {{0, 200}};
  const Status added = state->add({}, {active, {}});
  ASSERT_TRUE(added) << added.error().description();
  EXPECT_FALSE(state->suspect());
  EXPECT_NE(inode_of(path), first) << "not written again";
  ASSERT_TRUE(state->close());
  EXPECT_EQ(query(path, "PRAGMA user_version"), 2);
  EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), 2) << "incremental";
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().description();
  std::vector<std::pair<std::int64_t, std::int64_t>> left;
  ASSERT_TRUE(again->each_client([&](const ClientRow& row) {
    left.emplace_back(row.number, row.last_active);
    return Status();
  }));
  EXPECT_EQ(left, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 200}}));
  EXPECT_EQ(again->next_number().value(), kClients) << "the numbers forgotten stay used";
}

TEST_F(StateFileTest, AFullFileFailsTheGroupAndTakesTheNextOnceThereIsRoom) {
  auto state = StateFile::open(file("state.db"));
  ASSERT_TRUE(state);
  const auto pages = state->pages();
  ASSERT_TRUE(pages);
  ASSERT_TRUE(state->limit_pages(*pages));
  // Groups of ten until one needs a page more than the limit allows.
  std::int64_t next = 0;
  Status failed;
  while (failed && next < 10'000) {
    Rows group;
    for (int i = 0; i < 10; ++i) {
      group.emplace_back(next + i, "[2001:db8::1]:65535");
    }
    failed = add(*state, group);
    if (failed) {
      next += 10;
    }
  }
  ASSERT_FALSE(failed) << "the page limit never stopped a commit";
  EXPECT_NE(failed.error().description().find("database or disk is full"), std::string::npos)
      << failed.error().description();
  EXPECT_EQ(static_cast<std::int64_t>(stored(*state).size()), next);
  // Nothing was written, so nothing the file holds is in doubt.
  EXPECT_FALSE(state->suspect());

  ASSERT_TRUE(state->limit_pages(1'000'000));
  ASSERT_TRUE(add(*state, {{next, "127.0.0.1:9"}}));
  const Rows rows = stored(*state);
  ASSERT_EQ(static_cast<std::int64_t>(rows.size()), next + 1);
  EXPECT_EQ(rows.back(), (std::pair<std::int64_t, std::string>{next, "127.0.0.1:9"}));
}

struct Refusal {
  const char* name;  // the file's name in the test's folder
  // Readies the file at the path given; returns what the failure's description must hold.
  std::string (*prepare)(const std::string& path);
};

TEST_F(StateFileTest, RefusesWhatItCannotUse) {
  const std::vector<Refusal> refusals = {
      {"folder",
       [](const std::string& path) {
         std::filesystem::create_directory(path);
         return std::string("cannot open it: unable to open database file (Is a directory)");
       }},
      {"missing/state.db",
       [](const std::string& /*path*/) {
         return std::string("cannot open it: No such file or directory");
       }},
      {"junk",
       [](const std::string& path) {
         std::ofstream(path) << std::string(4096, 'x');
         return std::string("is not a circle state file: file is not a database");
       }},
      {"foreign.db",
       [](const std::string& path) {
         run_sql(path, "CREATE TABLE notes (text TEXT)");
         return std::string("is not a circle state file (another database)");
       }},
      {"newer.db",
       [](const std::string& path) {
         run_sql(path,
                 "CREATE TABLE clients (number INTEGER PRIMARY KEY, address TEXT);"
                 "PRAGMA application_id = 1128878659; PRAGMA user_version = 3;");
         return std::string(
             "its schema version 3 is newer than this program's 2 (run the newer server that "
             "wrote it, or restore a copy made before it)");
       }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const std::string path = file(refusal.name);
    std::string expected = "state file \"" + path + "\": ";
    expected += refusal.prepare(path);
    const auto state = StateFile::open(path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().description(), expected);
  }
}

TEST_F(StateFileTest, OneHolderAtATime) {
  const std::string path = file("state.db");
  auto first = StateFile::open(path);
  ASSERT_TRUE(first);
  const auto second = StateFile::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().description(),
            "state file \"" + path + "\": held by another process (a server already uses it)");
  // Once the first lets go, the file can be taken again.
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(StateFile::open(path));
}

struct PathMishap {
  const char* name;
  std::vector<const char*> removed;  // suffixes of the path: "" for the file itself, "-wal", ...
  bool replaced;                     // the file itself replaced by a copy of it
  std::vector<std::pair<PathChange::Kind, const char*>> found;
};

TEST_F(StateFileTest, APathThatNoLongerNamesItsFileIsWrittenAgainBeforeTheNextGroup) {
  using Kind = PathChange::Kind;
  const std::vector<PathMishap> mishaps = {
      {"file removed", {""}, false, {{Kind::removed, ""}}},
      {"file replaced by a copy", {}, true, {{Kind::replaced, ""}}},
      {"log and index removed", {"-wal", "-shm"}, false, {{Kind::removed, "-wal"}}},
      {"everything removed",
       {"", "-wal", "-shm", "-lock"},
       false,
       {{Kind::removed, ""}, {Kind::removed, "-wal"}, {Kind::removed, "-lock"}}},
  };
  int round = 0;
  for (const PathMishap& mishap : mishaps) {
    SCOPED_TRACE(mishap.name);
    const std::string path = file(("state" + std::to_string(++round) + ".db").c_str());
    auto state = StateFile::open(path);
    ASSERT_TRUE(state) << state.error().description();
    ASSERT_TRUE(add(*state, clients(0, 5)));
    for (const char* suffix : mishap.removed) {
      ASSERT_EQ(::unlink((path + suffix).c_str()), 0) << suffix;
    }
    if (mishap.replaced) {
      std::filesystem::copy_file(path, path + ".copy");
      std::filesystem::rename(path + ".copy", path);
    }
    // A second server is kept off the path as long as the lock file stands.
    if (std::filesystem::exists(path + "-lock")) {
      EXPECT_FALSE(StateFile::open(path));
    }

    const Status added = add(*state, clients(5, 10));
    ASSERT_TRUE(added) << added.error().description();
    std::vector<std::pair<Kind, std::string>> found;
    for (const PathChange& change : state->take_path_changes()) {
      found.emplace_back(change.kind, change.path);
    }
    std::vector<std::pair<Kind, std::string>> expected;
    for (const auto& [kind, suffix] : mishap.found) {
      expected.emplace_back(kind, path + suffix);
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(state->take_path_changes().empty());

    // The path holds every client now, while the server still runs, and is held again.
    EXPECT_EQ(read_back(path), clients(0, 10));
    EXPECT_FALSE(StateFile::open(path));
    ASSERT_TRUE(add(*state, clients(10, 11)));
    EXPECT_TRUE(state->take_path_changes().empty());
    ASSERT_TRUE(state->close());
    auto again = StateFile::open(path);
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(stored(*again), clients(0, 11));
  }
}

TEST_F(StateFileTest, AGroupThatCannotBeWrittenAgainIsNotStored) {
  const std::string path = file("state.db");
  auto state = StateFile::open(path);
  ASSERT_TRUE(state);
  ASSERT_TRUE(add(*state, clients(0, 2)));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The copy is made beside the path, where a folder now stands in its way.
  std::filesystem::create_directory(path + "-new");
  const Status failed = add(*state, clients(2, 3));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().description().find("Is a directory"), std::string::npos)
      << failed.error().description();
  EXPECT_EQ(state->take_path_changes().size(), 1U);
  EXPECT_EQ(stored(*state), clients(0, 2));

  // Once the way is free, the next group writes everything again.
  std::filesystem::remove(path + "-new");
  ASSERT_TRUE(add(*state, clients(2, 3)));
  EXPECT_EQ(read_back(path), clients(0, 3));
}

TEST_F(StateFileTest, ADamagedFileIsRefusedWithSqlitesReport) {
  const std::string path = file("state.db");
  {
    auto state = StateFile::open(path);
    ASSERT_TRUE(state);
    ASSERT_TRUE(add(*state, clients(0, 10'000)));
    ASSERT_TRUE(state->close());
  }
  // The last leaf page of the table, found by SQLite, loses 20 of its cells from its count:
  // the rows stay readable up to there, so only a check of the pages tells.
  std::int64_t page = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* find = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT max(pageno) FROM dbstat WHERE name = 'clients' AND "
                                 "pagetype = 'leaf'",
                                 -1, &find, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(find), SQLITE_ROW);
    page = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
    sqlite3_close(db);
  }
  ASSERT_GT(page, 1);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A leaf page's header: its kind, the first free block (2 bytes), the cell count (2 bytes).
  const off_t count_at = (page - 1) * 4096 + 3;
  std::array<unsigned char, 2> count{};
  ASSERT_EQ(::pread(fd, count.data(), 2, count_at), 2);
  const int cells = count[0] * 256 + count[1];
  ASSERT_GT(cells, 20);
  count = {static_cast<unsigned char>((cells - 20) >> 8),
           static_cast<unsigned char>((cells - 20) & 0xff)};
  ASSERT_EQ(::pwrite(fd, count.data(), 2, count_at), 2);
  ::close(fd);

  const auto damaged = StateFile::open(path);
  ASSERT_FALSE(damaged);
  const std::string& description = damaged.error().description();
  EXPECT_EQ(description.rfind("state file \"" + path + "\": is damaged: ", 0), 0U) << description;
  EXPECT_NE(description.find("page"), std::string::npos) << description;
  EXPECT_EQ(description.find('\n'), std::string::npos) << description;
  EXPECT_NE(description.find(".recover"), std::string::npos) << description;
}

TEST_F(StateFileTest, ClosedFileRefusesEveryCall) {
  auto state = StateFile::open(file("state.db"));
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->close());
  EXPECT_FALSE(add(*state, {{0, "127.0.0.1:1"}}));
  EXPECT_FALSE(state->each_client([](const ClientRow&) { return Status(); }));
  EXPECT_FALSE(state->pages());
  EXPECT_TRUE(state->close());
}

}  // namespace
}  // namespace circle::store
