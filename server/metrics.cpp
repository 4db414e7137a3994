#include "server/metrics.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "result/system_failure.hpp"
#include "server/shared_state.hpp"
#include "text/decimal.hpp"

namespace circle::server {
namespace {

// The whole of a small file of /proc, whose size stat() does not tell.
Result<std::string> read_proc_file(const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return system_failure(std::string("open ") + path, errno);
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t got = ::read(file, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int code = errno;
      (void)::close(file);
      return system_failure(std::string("read ") + path, code);
    }
    if (got == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  (void)::close(file);  // read only: nothing is lost when its close fails
  return text;
}

// When the system booted, in seconds since 1970, from the clocks rather than /proc/stat, which
// the service's sandbox hides; measured once, so that the start time does not move from one
// scrape to the next.
double boot_seconds() noexcept {
  static const double boot = [] {
    timespec now{};
    timespec since_boot{};
    // Both clocks always exist on Linux; read in a row, they are microseconds apart.
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    (void)::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    return static_cast<double>(now.tv_sec - since_boot.tv_sec) +
           static_cast<double>(now.tv_nsec - since_boot.tv_nsec) / 1e9;
  }();
  return boot;
}

Error malformed_proc(std::string_view what) {
  return {ErrorKind::protocol, "read /proc: " + std::string(what)};
}

}  // namespace

std::string_view fate_name(Fate fate) noexcept {
  switch (fate) {
    case Fate::answered_from_cache:
      return "answered_from_cache";
    case Fate::computed:
      return "computed";
    case Fate::duplicate:
      return "duplicate";
    case Fate::undecodable:
      return "undecodable";
    case Fate::unknown_client:
      return "unknown_client";
    case Fate::registered:
      return "registered";
    case Fate::registration_rate:
      // This label differs from its enumerator's name.
      return "registration_rate_exceeded";
    case Fate::memory_bound:
      return "memory_bound";
    case Fate::out_of_memory:
      return "out_of_memory";
    case Fate::not_saved:
      return "not_saved";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::optional<Fate> fate_of(const Outcome& outcome) noexcept {
  switch (outcome.refusal.kind) {
    case Refusal::Kind::none:
      break;
    case Refusal::Kind::undecodable:
      return Fate::undecodable;
    case Refusal::Kind::unknown_client:
      return Fate::unknown_client;
    case Refusal::Kind::duplicate:
      return Fate::duplicate;
    case Refusal::Kind::too_many_clients:
      return Fate::memory_bound;
    case Refusal::Kind::registration_rate:
      return Fate::registration_rate;
    case Refusal::Kind::out_of_memory:
      return Fate::out_of_memory;
    case Refusal::Kind::not_saved:
      return Fate::not_saved;
  }
  switch (outcome.reply.kind) {
    case Reply::Kind::none:
      return std::nullopt;
    case Reply::Kind::registration:
      return Fate::registered;
    case Reply::Kind::answer:
      return outcome.reply.from_cache ? Fate::answered_from_cache : Fate::computed;
    case Reply::Kind::notice:
      break;  // comes with its refusal, counted above
  }
  return std::nullopt;
}

void ReplyCounters::count(const Outcome& outcome) noexcept {
  if (const std::optional<Fate> fate = fate_of(outcome)) {
    count(*fate);
  }
}

void WorkerCounters::count_handled(const Outcome& outcome) noexcept {
  count(outcome);
  if (outcome.reply.newly_cached) {
    answers_cached.add();
  }
}

void ReplyCounters::count_send(bool ok, bool notice) noexcept {
  if (!ok) {
    send_failures.add();
    if (notice) {
      notice_failures.add();
    }
  } else if (notice) {
    notices_sent.add();
  } else {
    replies_sent.add();
  }
}

void RegistrarCounters::count_commit(std::chrono::nanoseconds took, bool ok) noexcept {
  commits.add();
  if (!ok) {
    commit_failures.add();
  }
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
  commit_nanoseconds.add(nanoseconds);
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  const auto* bucket =
      std::lower_bound(kCommitSecondsBounds.begin(), kCommitSecondsBounds.end(), seconds);
  if (bucket != kCommitSecondsBounds.end()) {
    commit_buckets[static_cast<std::size_t>(bucket - kCommitSecondsBounds.begin())].add();
  }
}

Totals sum(const ServerCounters& counters) noexcept {
  Totals totals;
  if (counters.state != nullptr) {
    // The clients of now: those forgotten are not served any more.
    totals.clients = static_cast<std::uint64_t>(counters.state->clients.live());
  }
  const auto add = [&totals](const ReplyCounters& block) {
    for (std::size_t i = 0; i < kFates; ++i) {
      const auto fate = static_cast<Fate>(i);
      const std::uint64_t count = block.datagrams[i].read();
      if (is_drop(fate)) {
        totals.dropped += count;
      } else if (fate != Fate::registered) {
        totals.answers += count;
      }
    }
    // A refused datagram whose notice failed is one drop, counted with its fate. Read apart,
    // the two counts may each be a moment older than the other.
    const std::uint64_t failures = block.send_failures.read();
    totals.dropped += failures - std::min(block.notice_failures.read(), failures);
  };
  for (const WorkerCounters* worker : counters.workers) {
    add(*worker);
  }
  if (counters.registrar != nullptr) {
    add(*counters.registrar);
  }
  return totals;
}

Result<ProcessFigures> parse_process_stat(std::string_view stat, const ProcClock& clock) {
  // The fields after the command name, the third field of the line first.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) {
    return malformed_proc("no command name in /proc/self/stat");
  }
  std::string_view rest = stat.substr(name_end + 1);
  // Fields 14 and 15 (user and system ticks), 22 (start, ticks after boot), 23 (virtual bytes)
  // and 24 (resident pages), counted from 1 at the process id.
  constexpr std::size_t kFirst = 3;
  constexpr std::size_t kLast = 24;
  std::array<std::uint64_t, kLast + 1> fields{};
  for (std::size_t field = kFirst; field <= kLast; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return malformed_proc("too few fields in /proc/self/stat");
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == kFirst) {
      continue;  // the state, a letter
    }
    // Some fields may be negative (priorities); those read are counts, never negative.
    const auto [value, status] = text::read_digits<std::uint64_t>(token);
    if (status == text::DecimalStatus::ok) {
      fields[field] = value;
    } else if (field == 14 || field == 15 || field >= 22) {
      return malformed_proc("field " + std::to_string(field) + " of /proc/self/stat");
    }
  }
  const auto ticks = static_cast<double>(std::max<std::uint64_t>(clock.ticks_per_second, 1));
  ProcessFigures figures;
  figures.cpu_seconds = static_cast<double>(fields[14] + fields[15]) / ticks;
  figures.start_time_seconds = clock.boot_seconds + static_cast<double>(fields[22]) / ticks;
  figures.virtual_bytes = fields[23];
  figures.resident_bytes = fields[24] * clock.page_bytes;
  return figures;
}

Result<std::uint64_t> count_open_fds() {
  std::error_code failed;
  std::uint64_t open = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", failed), end;
       !failed && entry != end; entry.increment(failed)) {
    ++open;
  }
  if (failed) {
    return system_failure("list /proc/self/fd", failed.value());
  }
  // The listing held a descriptor of its own, open while it counted.
  return open > 0 ? open - 1 : 0;
}

Result<ProcessFigures> read_process_figures() {
  const Result<std::string> own = read_proc_file("/proc/self/stat");
  if (!own) {
    return own.error();
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  Result<ProcessFigures> figures =
      parse_process_stat(*own, {boot_seconds(), static_cast<std::uint64_t>(ticks > 0 ? ticks : 100),
                                static_cast<std::uint64_t>(page > 0 ? page : 4096)});
  if (!figures) {
    return figures;
  }
  const Result<std::uint64_t> open = count_open_fds();
  if (!open) {
    return open.error();
  }
  figures->open_fds = *open;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return system_failure("getrlimit RLIMIT_NOFILE", errno);
  }
  figures->max_fds = limit.rlim_cur;
  return figures;
}

}  // namespace circle::server
