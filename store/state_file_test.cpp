#include "store/state_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
         return std::string("cannot open it: Is a directory");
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
                 "PRAGMA application_id = 1128878659; PRAGMA user_version = 2;");
         return std::string("its schema version 2 is newer than this program's 1");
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
