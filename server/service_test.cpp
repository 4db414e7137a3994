/*
 * Checks the status line's wording and rounding from plain figures, then the notices and the
 * reporter's thread against a real datagram socket bound in a temporary folder. The socket queues
 * what is sent, so a test can send first and read the notices back in order afterwards. The
 * failures come from a queue left unread, a path without a socket and a path too long for a socket
 * address.
 */
#include "server/service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "eventlog/sink.hpp"

namespace circle::server {
namespace {

// Lets entries of every level through, so that a test expecting exactly one entry would also see
// an unwanted one of a lower level.
eventlog::Config every_entry() {
  eventlog::Config config;
  config.level = eventlog::Level::all;
  return config;
}

TEST(StatusLine, TellsTheRatesOverTheIntervalAndGroupsTheDigits) {
  // The rates lie on both sides of 10 a second: 1 answer in 60 seconds is 0.01666 and reads 0.017,
  // while 4995 drops in 5 seconds read as a whole 999. The largest 64-bit count must keep its last
  // digit, which a double would round up to 616 at the end, and an interval of 0 seconds must give
  // 0 rather than a division by zero.
  const struct {
    StatusFigures figures;
    const char* line;
  } cases[] = {
      {{"127.0.0.1:6000", 0, 0, 0, 5},
       "listening on 127.0.0.1:6000; 0 clients; 0 answers/s; 0 dropped/s"},
      {{"127.0.0.1:6000", 1, 1, 3, 5},
       "listening on 127.0.0.1:6000; 1 client; 0.2 answers/s; 0.6 dropped/s"},
      {{"127.0.0.1:6000", 2, 20, 1, 5},
       "listening on 127.0.0.1:6000; 2 clients; 4 answers/s; 0.2 dropped/s"},
      {{"127.0.0.1:6000", 3, 1, 49, 60},
       "listening on 127.0.0.1:6000; 3 clients; 0.017 answers/s; 0.82 dropped/s"},
      {{"[::1]:6000", 1204, 17000, 4995, 5},
       "listening on [::1]:6000; 1 204 clients; 3 400 answers/s; 999 dropped/s"},
      {{"h:1", 1000000, 123456789, 18446744073709551615U, 1},
       "listening on h:1; 1 000 000 clients; 123 456 789 answers/s; "
       "18 446 744 073 709 551 615 dropped/s"},
      {{"h:1", 1, 7, 0, 0}, "listening on h:1; 1 client; 0 answers/s; 0 dropped/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.figures), c.line);
  }
}

// A stand-in for the service manager's socket in a test folder, read without waiting.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so the string holds the real folder's name afterwards
    // and each test gets a socket path of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "service_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds into a zeroed address, so the path always
    // ends in a null.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    ::close(fd_);
    // Closing a bound local socket leaves its name in the file system; it goes with the folder.
    std::filesystem::remove_all(folder_);
  }

  // The next notice, or "" when none waits.
  std::string next() const {
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? "" : std::string(buffer, static_cast<std::size_t>(got));
  }

  std::filesystem::path folder_;
  std::string path_;
  int fd_ = -1;
};

// Datagrams keep their bounds, so each read must return exactly one notice, with the newline of
// the ready notice inside it.
TEST_F(NotifySocket, EachNoticeIsOneDatagram) {
  ServiceManager manager(path_);
  ASSERT_TRUE(manager.listening());
  EXPECT_TRUE(manager.ready("127.0.0.1:6000"));
  EXPECT_TRUE(manager.status("busy"));
  EXPECT_TRUE(manager.stopping());
  EXPECT_EQ(next(), "READY=1\nSTATUS=listening on 127.0.0.1:6000");
  EXPECT_EQ(next(), "STATUS=busy");
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(manager.failures(), 0U);
}

// Nothing reads the socket here. The limit on sends ends the loop if none ever fails, and the
// assertion after it then fails the test. The status notice that ended the loop and the stopping
// notice after it make the two counted failures.
TEST_F(NotifySocket, AFullSocketFailsAtOnceAndIsCounted) {
  ServiceManager manager(path_);
  Status sent;
  int sends = 0;
  // The socket's queue fills: the send that finds it full fails instead of waiting.
  while ((sent = manager.status("filling")) && ++sends < 100'000) {
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().system_error(), EAGAIN);
  EXPECT_TRUE(sent.error().description().starts_with(
      "notify the service manager of STATUS=filling: send to \"" + path_))
      << sent.error().description();
  EXPECT_FALSE(manager.stopping());
  EXPECT_EQ(manager.failures(), 2U);
}

// No path means success with nothing sent, while a path that names no socket is a counted failure.
// The 200 characters exceed what a local socket address can hold, which is told as an address
// error.
TEST(ServiceManager, WithoutASocketEveryNoticeSucceeds) {
  ServiceManager none("");
  EXPECT_FALSE(none.listening());
  EXPECT_TRUE(none.ready("127.0.0.1:6000"));
  EXPECT_TRUE(none.stopping());
  ServiceManager missing("/nonexistent/notify");
  EXPECT_FALSE(missing.ready("127.0.0.1:6000"));
  EXPECT_EQ(missing.failures(), 1U);
  ServiceManager too_long(std::string(200, 'x'));
  EXPECT_EQ(too_long.stopping().error().kind(), ErrorKind::address);
}

TEST_F(NotifySocket, TheReporterSendsALineEveryIntervalUntilDestroyed) {
  ServiceManager manager(path_);
  eventlog::MemorySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  std::atomic<int> made = 0;
  {
    StatusReporter reporter(
        manager, std::chrono::milliseconds(10),
        [&made] { return "line " + std::to_string(++made); }, log);
    ASSERT_TRUE(reporter.start());
    while (made < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The reporter's destructor has joined its thread, so the count is final and the last line made
  // has also been sent: each number from 1 up to it must be waiting in the socket.
  const int lines = made;
  // Three intervals long, so a thread still running would have raised the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(made, lines) << "no line after the reporter is gone";
  for (int i = 1; i <= lines; ++i) {
    EXPECT_EQ(next(), "STATUS=line " + std::to_string(i));
  }
}

TEST(StatusReporter, GoesOnAfterAFailureAndLogsOnlyTheFirstOfARun) {
  ServiceManager manager("/nonexistent/notify");
  eventlog::MemorySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  {
    StatusReporter reporter(
        manager, std::chrono::milliseconds(5), [] { return "line"; }, log);
    ASSERT_TRUE(reporter.start());
    // Waits for several failures in a row, so that the single log entry expected below stands for
    // a whole run of them.
    while (manager.failures() < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_GE(manager.failures(), 4U);
  const std::vector<std::string> entries = sink.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_NE(entries.front().find("notifying service manager"), std::string::npos);
  EXPECT_NE(entries.front().find("/nonexistent/notify"), std::string::npos);
}

}  // namespace
}  // namespace circle::server
