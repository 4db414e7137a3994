// The bounded writer against readers that stop reading or go away: it returns within its
// bound, drops what it cannot write, and the logger reports the count once writing works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "eventlog/eventlog.hpp"

namespace circle::eventlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of descriptors: the sink writes to `writer`, the test reads `reader`.
struct Channel {
  int reader = -1;
  int writer = -1;
};

Channel pipe_channel() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {fds[0], fds[1]};
}

Channel socket_channel() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

Channel terminal_channel() {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  EXPECT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  EXPECT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  return {master, slave};
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
}

// Writes to `fd` until it takes nothing more, even after a pause in which the system could
// move what it holds along (a terminal does), leaving its flags as they were.
void fill(int fd) {
  set_nonblocking(fd, true);
  const std::string block(4096, 'x');
  for (;;) {
    for (std::size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        size /= 2;
      }
    }
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, 50) == 0) {
      break;
    }
  }
  set_nonblocking(fd, false);
}

// Everything `fd` holds now, filler left out and carriage returns too.
std::string drain(int fd) {
  set_nonblocking(fd, true);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != 'x' && buffer[i] != '\r') {
        text += buffer[i];
      }
    }
  }
  set_nonblocking(fd, false);
  return text;
}

std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(1'797'775'407s);
}

Config text_config() {
  Config config;
  config.layout = Layout::text;
  config.level = Level::all;
  // Not = "7": g++ 12 takes the copy of a one-character literal for an overlapping one.
  config.pid.assign(1, '7');
  config.clock = fixed_time;
  config.time_format.assign(1, 'T');
  return config;
}

TEST(EventLogBoundedSink, AStalledReaderCostsTheBoundOnceAndTheLossIsReported) {
  struct Case {
    const char* name;
    Channel (*open)();
  };
  const Case cases[] = {
      {"pipe", pipe_channel},
      {"socket", socket_channel},
  };
  constexpr auto kBound = 100ms;
  for (const auto& c : cases) {
    const Channel channel = c.open();
    fill(channel.writer);
    {
      BoundedFdSink sink(channel.writer, kBound);
      Logger log("~", text_config(), sink);
      const auto start = Clock::now();
      for (int i = 0; i < 30; ++i) {
        log.error("dropped", "n", i);
      }
      // Thirty entries that each waited out the bound would take 3 s; a hang guard only.
      EXPECT_LT(Clock::now() - start, 30 * kBound / 2) << c.name;
      EXPECT_EQ(drain(channel.reader), "") << c.name;
      log.error("kept", "n", 30);
      log.error("kept", "n", 31);
      EXPECT_EQ(drain(channel.reader),
                "_t: T _p: 7 _n: ~ _l: WRN _m: log entries lost count: 30\n"
                "_t: T _p: 7 _n: ~ _l: ERR _m: kept n: 30\n"
                "_t: T _p: 7 _n: ~ _l: ERR _m: kept n: 31\n")
          << c.name;
    }
    ::close(channel.reader);
    ::close(channel.writer);
  }
}

// A terminal moves what its reader frees on its own time, so only the shape is certain: the
// writer does not hang, and once the reader reads, the count of the lost entries comes before
// the next entry.
TEST(EventLogBoundedSink, AStalledTerminal) {
  const Channel channel = terminal_channel();
  fill(channel.writer);
  BoundedFdSink sink(channel.writer, 100ms);
  Logger log("~", text_config(), sink);
  const auto start = Clock::now();
  for (int i = 0; i < 30; ++i) {
    log.error("dropped", "n", i);
  }
  EXPECT_LT(Clock::now() - start, 1500ms);  // a hang guard only
  std::string text = drain(channel.reader);
  pollfd room{channel.writer, POLLOUT, 0};
  ASSERT_EQ(::poll(&room, 1, 10000), 1);
  log.error("kept");
  const std::string last = "_t: T _p: 7 _n: ~ _l: ERR _m: kept\n";
  for (int round = 0; round < 100 && !text.ends_with(last); ++round) {
    pollfd readable{channel.reader, POLLIN, 0};
    ::poll(&readable, 1, 100);
    text += drain(channel.reader);
  }
  ASSERT_TRUE(text.ends_with(last)) << text;
  const auto lost = text.rfind("_m: log entries lost count: ");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', lost) + 1 + last.size(), text.size()) << text;
  ::close(channel.reader);
  ::close(channel.writer);
}

TEST(EventLogBoundedSink, AReaderThatIsGoneFailsEachEntryAtOnce) {
  // As the process logger does; otherwise the first write would end the test.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  for (const auto open : {pipe_channel, socket_channel}) {
    const Channel channel = open();
    ::close(channel.reader);
    BoundedFdSink sink(channel.writer, 10s);
    const auto start = Clock::now();
    EXPECT_FALSE(sink.write("entry\n"));
    EXPECT_FALSE(sink.write("entry\n"));
    // Not a stall: neither write waits for the bound (a hang guard only).
    EXPECT_LT(Clock::now() - start, 5s);
    ::close(channel.writer);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

// An entry cut short by the bound is never glued to the next one.
TEST(EventLogBoundedSink, ACutEntryIsFollowedByANewLine) {
  const Channel channel = pipe_channel();
  fill(channel.writer);
  // Room for half of the next entry.
  std::string some(4096, '\0');
  set_nonblocking(channel.reader, true);
  ASSERT_EQ(::read(channel.reader, some.data(), some.size()), 4096);
  set_nonblocking(channel.reader, false);
  BoundedFdSink sink(channel.writer, 10ms);
  const std::string entry(6000, 'y');
  EXPECT_FALSE(sink.write(entry + "\n"));
  const std::string cut = drain(channel.reader);
  EXPECT_EQ(cut, std::string(4096, 'y'));
  EXPECT_TRUE(sink.write("more\n"));
  EXPECT_EQ(drain(channel.reader), "\nmore\n");
  ::close(channel.reader);
  ::close(channel.writer);
}

// A file never stalls: everything arrives.
TEST(EventLogBoundedSink, AFileTakesEverything) {
  char path[] = "/tmp/eventlog-sink-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    BoundedFdSink sink(fd, 10ms);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(sink.write(std::string(1000, 'z') + "\n"));
    }
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1000 * 1001);
  ::close(fd);
}

}  // namespace
}  // namespace circle::eventlog
