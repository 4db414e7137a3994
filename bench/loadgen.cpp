// The load generator: K simulated clients, one thread and one connected socket each, that
// register with "conn" and then keep W requests in flight against a server (or the floor
// server) for a given time or number of answers, re-sending on a short time-out so that a
// lost datagram never stalls a client. Prints a table for a person and one "result ..."
// line for scripts.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"

namespace {

using circle::bench::Clock;

// The settings of a run, shared read-only by all client threads. A client stops at `duration` or
// at `answers`, whichever comes first.
struct Plan {
  circle::net::Address server;
  circle::bench::Mode mode = circle::bench::Mode::hit;
  std::size_t window = 1;
  std::chrono::milliseconds duration{};
  std::uint64_t answers = 0;  // per client; 0: no limit
  std::chrono::milliseconds timeout{};
};

// What one client thread measured.
struct Outcome {
  // One entry for each answer matched to a request, timed from its first send, so the size is also
  // the client's answer count.
  std::vector<Clock::duration> latencies;
  circle::bench::Peer peer = circle::bench::Peer::server;
  std::uint64_t losses = 0;
  std::uint64_t stale = 0;
  std::uint64_t failures = 0;
  std::string error;  // why the client could not start; empty when it ran
};

// With the default time-out of 50 ms, a silent server is given up after about 50 * 50 = 2500 ms.
constexpr int kRegistrationAttempts = 50;

// Registers over `socket`, re-sending "conn" on every time-out.
circle::Result<std::string> register_client(const circle::net::ConnectedSocket& socket,
                                            std::chrono::milliseconds timeout) {
  std::array<char, circle::protocol::kReceiveLimit> buf{};
  circle::Error last_error(circle::ErrorKind::timeout, "no reply");
  for (int attempt = 0; attempt < kRegistrationAttempts; ++attempt) {
    // A failed send uses up an attempt and skips the wait, since no reply to it can come.
    if (const auto sent = socket.send(circle::protocol::kRegistration); !sent) {
      last_error = sent.error();
      continue;
    }
    // Whatever datagram arrives first is taken as the reply, including one to an earlier "conn".
    const auto received = socket.receive(buf, timeout);
    if (received) {
      return std::string(buf.data(), *received);
    }
    last_error = received.error();
  }
  // The kind and system error of the last failure are kept, so the caller sees the cause as well
  // as the number of attempts.
  return circle::Error(last_error.kind(),
                       "registration failed after " + std::to_string(kRegistrationAttempts) +
                           " attempts: " + last_error.description(),
                       last_error.system_error());
}

// The body of one client thread. It writes only to its own `outcome`, which main reads after
// joining the thread, so no lock is needed.
void run_client(const Plan& plan, std::latch& registered, const Clock::time_point& start,
                Outcome& outcome) {
  auto socket = circle::net::ConnectedSocket::connect(plan.server);
  // A connect error is passed on as the reply, so one check after the latch covers both ways of
  // failing to start.
  circle::Result<std::string> reply =
      socket ? register_client(*socket, plan.timeout) : circle::Result<std::string>(socket.error());
  // A client that failed counts down too; otherwise the others would wait at the latch for ever.
  registered.count_down();
  registered.wait();
  if (!reply) {
    outcome.error = reply.error().description();
    return;
  }
  circle::bench::Identity identity = circle::bench::identify(*reply);
  outcome.peer = identity.peer;
  circle::bench::Window window(plan.mode, plan.window, std::move(identity));
  // Room for 1,048,576 samples up front keeps vector growth, and the copying it brings, out of the
  // timed loop until then.
  outcome.latencies.reserve(1 << 20);

  // `start` may be read only after the wait above, because main writes it while the clients are
  // being held.
  const Clock::time_point end = start + plan.duration;
  std::vector<std::string_view> due;
  std::array<char, circle::protocol::kReceiveLimit> buf{};
  // Turning 0 into the largest value lets the loop use one comparison with or without a limit.
  const auto limit = plan.answers == 0 ? UINT64_MAX : plan.answers;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end || outcome.latencies.size() >= limit) {
      break;
    }
    // due() appends, and its call invalidates the views it gave before, so the old ones must go
    // first.
    due.clear();
    window.due(now, now - plan.timeout, due);
    for (const auto payload : due) {
      // The window is not told of a failed send. The request stays in flight and is re-sent after
      // the time-out, like a lost datagram.
      if (!socket->send(payload)) {
        ++outcome.failures;
      }
    }
    // One answer is taken per pass, so the slot it frees is refilled before the next wait. The
    // wait can carry a client past `end` by up to one time-out.
    const auto received = socket->receive(buf, plan.timeout);
    if (!received) {
      // A time-out is an ordinary loss, which the next due() handles by re-sending; other errors
      // count as failed socket calls.
      if (received.error().kind() != circle::ErrorKind::timeout) {
        ++outcome.failures;
      }
      continue;
    }
    // Stale answers yield nothing here, so they add neither a latency nor progress towards the
    // answer limit.
    if (const auto latency = window.complete({buf.data(), *received}, Clock::now())) {
      outcome.latencies.push_back(*latency);
    }
  }
  outcome.losses = window.losses();
  outcome.stale = window.stale();
}

}  // namespace

int main(int argc, char** argv) {
  circle::options::OptionSet set(argv[0]);
  std::string& server = set.text("server", "127.0.0.1:6000", "address of the server under load");
  std::uint64_t& clients = set.unsigned64("clients", 1, "number of clients, one thread each");
  std::uint64_t& window = set.unsigned64("window", 8, "requests each client keeps in flight");
  std::string& mode_text =
      set.text("mode", "hit", "hit (repeated requests), miss (new requests) or conn");
  std::uint64_t& duration_ms = set.unsigned64("ms", 2000, "length of the run in milliseconds");
  std::uint64_t& answers =
      set.unsigned64("answers", 0, "stop each client after this many answers (0: no limit)");
  std::uint64_t& timeout_ms =
      set.unsigned64("timeout", 50, "milliseconds without an answer before a re-send");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != circle::options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return outcome.exit_status;
  }
  const auto mode = circle::bench::parse_mode(mode_text);
  if (!mode || clients == 0 || clients > 1024 || window == 0 || window > 1024 || timeout_ms == 0) {
    (void)std::fputs(
        "loadgen: -mode is hit, miss or conn; -clients and -window are 1 to 1024; "
        "-timeout is at least 1\n",
        stderr);
    return 2;
  }
  const auto address = circle::net::resolve(server);
  if (!address) {
    (void)std::fprintf(stderr, "loadgen: %s\n", address.error().description().c_str());
    return 1;
  }
  const Plan plan{*address, *mode,
                  window,   std::chrono::milliseconds(answers != 0 ? 3'600'000 : duration_ms),
                  answers,  std::chrono::milliseconds(timeout_ms)};

  std::vector<Outcome> outcomes(clients);
  std::latch registered(static_cast<std::ptrdiff_t>(clients) + 1);
  Clock::time_point start{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(clients);
    for (auto& client : outcomes) {
      threads.emplace_back(run_client, std::cref(plan), std::ref(registered), std::cref(start),
                           std::ref(client));
    }
    // Every client has registered before the clock starts; they read `start` only after the
    // latch releases them.
    start = Clock::now();
    registered.count_down();
  }
  const Clock::time_point stop = Clock::now();

  circle::bench::Figures figures;
  figures.mode = *mode;
  figures.clients = clients;
  figures.window = window;
  figures.seconds = std::chrono::duration<double>(stop - start).count();
  std::vector<Clock::duration> latencies;
  for (auto& client : outcomes) {
    if (!client.error.empty()) {
      (void)std::fprintf(stderr, "loadgen: %s\n", client.error.c_str());
      return 1;
    }
    figures.peer = client.peer;
    figures.losses += client.losses;
    figures.stale += client.stale;
    figures.failures += client.failures;
    latencies.insert(latencies.end(), client.latencies.begin(), client.latencies.end());
  }
  if (answers == 0) {
    figures.seconds = std::chrono::duration<double>(plan.duration).count();
  }
  (void)std::fputs(circle::bench::final_reports(figures, latencies).c_str(), stdout);
  return 0;
}
