// The queue and its writer thread against readers that stop reading or go away and a
// destination that never completes a write: the threads that log never wait, what does not
// fit is dropped, and the logger reports the count once writing works again. And the
// descriptor writer's own guarantees: a line of its own for each entry, and standard error
// when its descriptor fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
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

// Reads `fd` until what has come ends with `last`, filler left out; gives up after a while.
std::string read_until(int fd, const std::string& last) {
  std::string text;
  for (int round = 0; round < 200 && !text.ends_with(last); ++round) {
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, 50);
    text += drain(fd);
  }
  return text;
}

// A destination that takes no entry until it is let go, as a frozen file does.
class FrozenSink final : public Sink {
 public:
  bool write(std::string_view entry) override {
    std::unique_lock lock(mutex_);
    thawed_.wait(lock, [this] { return !frozen_; });
    return kept_.write(entry);
  }
  void thaw() {
    {
      const std::lock_guard lock(mutex_);
      frozen_ = false;
    }
    thawed_.notify_all();
  }
  [[nodiscard]] std::vector<std::string> entries() const { return kept_.entries(); }

 private:
  std::mutex mutex_;
  std::condition_variable thawed_;
  bool frozen_ = true;
  MemorySink kept_;
};

// Checks that `lines` are entries "m n: 0", "m n: 1"... in order, each gap in them announced
// by a notice of its size just where it is, then `last`; `total` entries were logged before
// it and `lost` of them lost.
void expect_gaps_announced(const std::vector<std::string>& lines, std::string_view message,
                           int total, std::uint64_t lost, const std::string& last) {
  const std::string entry = "_t: T _p: 7 _n: ~ _l: ERR _m: " + std::string(message) + " n: ";
  const std::string notice = "_t: T _p: 7 _n: ~ _l: WRN _m: log entries lost count: ";
  std::uint64_t next = 0;
  std::uint64_t announced = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(notice)) {
      const std::uint64_t gap = std::stoull(lines[i].substr(notice.size()));
      next += gap;
      announced += gap;
    } else {
      ASSERT_EQ(lines[i], entry + std::to_string(next) + "\n") << i;
      ++next;
    }
  }
  EXPECT_EQ(next, static_cast<std::uint64_t>(total));
  EXPECT_EQ(announced, lost);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), last);
}

// The lines of `text`, each with its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// A reader that stops reading: the logger goes on at once, and once the reader reads again,
// what was queued comes in order and the count of the others where they are missing.
TEST(EventLogQueuedSink, AStalledReaderCostsTheLoggerNothingAndTheLossIsReported) {
  struct Case {
    const char* name;
    Channel (*open)();
  };
  const Case cases[] = {
      {"pipe", pipe_channel},
      {"socket", socket_channel},
      {"terminal", terminal_channel},
  };
  constexpr int kEntries = 30;
  for (const auto& c : cases) {
    const Channel channel = c.open();
    fill(channel.writer);
    {
      FdSink out(channel.writer);
      // Room for a few of the entries below (36 bytes, with the queue's own 4).
      QueuedSink queue(out, 200);
      Logger log("~", text_config(), queue);
      const auto start = Clock::now();
      for (int i = 0; i < kEntries; ++i) {
        log.error("dropped", "n", i);
      }
      // Every one of them would wait for ever if the logger waited; a hang guard only.
      EXPECT_LT(Clock::now() - start, 5s) << c.name;
      const LogCounts counts = log.counts();
      EXPECT_GT(counts.lost, 0U) << c.name;
      EXPECT_LT(counts.lost, static_cast<std::uint64_t>(kEntries)) << c.name;
      // The reader reads again: the entries that were queued, then the count of the others
      // before the next entry.
      std::string text = drain(channel.reader);
      ASSERT_TRUE(queue.flush(10s)) << c.name;
      log.error("kept");
      const std::string last = "_t: T _p: 7 _n: ~ _l: ERR _m: kept\n";
      text += read_until(channel.reader, last);
      SCOPED_TRACE(c.name);
      expect_gaps_announced(lines_of(text), "dropped", kEntries, counts.lost, last);
    }
    ::close(channel.reader);
    ::close(channel.writer);
  }
}

// A destination that never completes a write: the logger goes on, a flush gives up at its
// bound, and once the destination takes entries again, the queued ones come in order, each
// gap announced where it is.
TEST(EventLogQueuedSink, AFrozenDestinationHoldsOnlyTheWriter) {
  FrozenSink frozen;
  {
    QueuedSink queue(frozen, 1000);
    Logger log("~", text_config(), queue);
    for (int i = 0; i < 1000; ++i) {
      log.error("e", "n", i);
    }
    EXPECT_FALSE(queue.flush(50ms));
    const std::uint64_t lost = log.counts().lost;
    EXPECT_GT(lost, 900U);
    frozen.thaw();
    ASSERT_TRUE(queue.flush(10s));
    log.error("after");
    ASSERT_TRUE(queue.flush(10s));
    expect_gaps_announced(frozen.entries(), "e", 1000, lost,
                          "_t: T _p: 7 _n: ~ _l: ERR _m: after\n");
  }
}

// Several threads through one small queue, round and round its end: each entry reaches the
// destination whole, in one call, and each thread's entries in their order.
TEST(EventLogQueuedSink, EntriesOfSeveralThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 2000;
  MemorySink memory;
  {
    QueuedSink queue(memory, 301);  // not a multiple of any entry's size
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&queue, t] {
        for (int i = 0; i < kEntries; ++i) {
          const std::string entry = std::to_string(t) + ":" + std::to_string(i) +
                                    std::string(static_cast<std::size_t>(i % 50), '.') + "\n";
          while (!queue.write(entry)) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }  // the destructor writes what is still queued
  int next[kThreads] = {};
  for (const std::string& entry : memory.entries()) {
    const auto colon = entry.find(':');
    const int t = std::stoi(entry.substr(0, colon));
    ASSERT_TRUE(t >= 0 && t < kThreads) << entry;
    const int i = next[t]++;
    EXPECT_EQ(entry, std::to_string(t) + ":" + std::to_string(i) +
                         std::string(static_cast<std::size_t>(i % 50), '.') + "\n");
  }
  for (const int count : next) {
    EXPECT_EQ(count, kEntries);
  }
}

// A destination that takes a moment for each entry, so that a queue in front of it is full
// now and then has room again.
class SlowSink final : public Sink {
 public:
  bool write(std::string_view entry) override {
    std::this_thread::sleep_for(20us);
    return kept_.write(entry);
  }
  [[nodiscard]] std::vector<std::string> entries() const { return kept_.entries(); }

 private:
  MemorySink kept_;
};

// Several threads logging at once through a queue that their entries overflow, as a server's
// workers and its registrar do: each entry is written or counted in one notice "log entries
// lost", never both and never twice, each thread's entries keep their order, and the totals
// say what the notices say.
TEST(EventLogQueuedSink, EachEntryOfSeveralThreadsIsWrittenOrCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 3000;
  SlowSink slow;
  LogCounts counts{};
  {
    QueuedSink queue(slow, 2000);
    Logger log("~", text_config(), queue);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEntries; ++i) {
          log.error("e", "t", t, "n", i);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    ASSERT_TRUE(queue.flush(10s));
    log.write_pending_notices();
    ASSERT_TRUE(queue.flush(10s));
    counts = log.counts();
  }
  const std::string notice = "_t: T _p: 7 _n: ~ _l: WRN _m: log entries lost count: ";
  const std::string entry = "_t: T _p: 7 _n: ~ _l: ERR _m: e t: ";
  std::uint64_t written = 0;
  std::uint64_t announced = 0;
  int next[kThreads] = {};
  for (const std::string& line : slow.entries()) {
    if (line.starts_with(notice)) {
      announced += std::stoull(line.substr(notice.size()));
      continue;
    }
    ASSERT_TRUE(line.starts_with(entry)) << line;
    const int t = std::stoi(line.substr(entry.size()));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const int n = std::stoi(line.substr(line.find(" n: ") + 4));
    EXPECT_GE(n, next[t]) << line;
    next[t] = n + 1;
    ++written;
  }
  EXPECT_GT(counts.lost, 0U);
  EXPECT_EQ(announced, counts.lost);
  EXPECT_EQ(written + announced, std::uint64_t{kThreads} * kEntries);
}

TEST(EventLogQueuedSink, AReaderThatIsGoneCountsAsLost) {
  // As the process logger does; otherwise the first write would end the test.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  for (const auto open : {pipe_channel, socket_channel}) {
    const Channel channel = open();
    ::close(channel.reader);
    {
      FdSink out(channel.writer);
      QueuedSink queue(out, 1000);
      Logger log("~", text_config(), queue);
      log.error("gone");
      log.error("gone");
      ASSERT_TRUE(queue.flush(10s));
      EXPECT_EQ(log.counts().lost, 2U);
    }
    ::close(channel.writer);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

// A signal for the process never lands on the writer thread, whatever the thread that made
// the queue blocks later: the server blocks its stop signals only after its log exists.
TEST(EventLogQueuedSink, TheWriterTakesNoSignal) {
  MemorySink memory;
  QueuedSink queue(memory, 100);
  sigset_t usr1{};
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  // Sent to the process, the signal can only stay pending, blocked by every thread.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  const timespec none{0, 0};
  EXPECT_EQ(::sigtimedwait(&usr1, nullptr, &none), SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);
}

// An entry cut short (here by the file size limit, as by a full disk) is ended by a line feed
// before the next one; an entry its descriptor does not take at all goes to the fallback.
TEST(EventLogFdSink, ACutEntryEndsItsLineAndAFailedOneGoesToTheFallback) {
  char path[] = "/tmp/eventlog-sink-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small{10, limit.rlim_max};
  {
    FdSink sink(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_FALSE(sink.write("0123456789abcdef\n"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_TRUE(sink.write("next\n"));
  }
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  std::string text(64, '\0');
  text.resize(static_cast<std::size_t>(::pread(fd, text.data(), text.size(), 0)));
  EXPECT_EQ(text, "0123456789\nnext\n");
  ::close(fd);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const Channel fallback = pipe_channel();
  {
    FdSink sink(full, fallback.writer);
    EXPECT_TRUE(sink.write("writing output\n"));
    FdSink alone(full);
    EXPECT_FALSE(alone.write("writing output\n"));
  }
  EXPECT_EQ(drain(fallback.reader), "writing output\n");
  ::close(full);
  ::close(fallback.reader);
  ::close(fallback.writer);
}

}  // namespace
}  // namespace circle::eventlog
