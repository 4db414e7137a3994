// The churn load: client runs that come and go as on a public server, at a paced rate, to
// show that a server which forgets its idle clients holds the clients of now and not every
// one it ever had. Each of -threads threads runs short client runs one after another over its
// own socket: a registration, one request under the number it got (its answer awaited), and
// the run is over, its number never used again. Beside them, -steady clients register once
// and ask every half second for the whole run, in order, as a person at work would: none of
// them may ever be told that it is unknown. Prints a "progress ..." line every second and a
// "result ..." line at the end, for bench/churn.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/load.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTimeout{200};
constexpr std::chrono::milliseconds kSteadyPeriod{500};
constexpr std::string_view kArea = "78.539816";  // the circle every run asks for

// What the runs counted, read once a second by the main thread.
struct Counts {
  std::atomic<std::uint64_t> registered{0};  // registration replies
  std::atomic<std::uint64_t> answered{0};    // runs whose request got its area
  std::atomic<std::uint64_t> told_unknown{0};
  std::atomic<std::uint64_t> steady_answered{0};
  std::atomic<std::uint64_t> steady_told_unknown{0};
  std::atomic<std::uint64_t> resent{0};  // datagrams sent again after a time-out
  std::atomic<std::uint64_t> failures{0};
};

// Sends the datagram that `next` makes and waits for a reply that `fits`, sending the next one
// `next` makes after each time-out; the reply, or nothing once `give_up` is reached.
template <class Next, class Fits>
std::optional<std::string> ask(const circle::net::ConnectedSocket& socket, Next next, Fits fits,
                               Counts& counts, Clock::time_point give_up) {
  std::array<char, circle::protocol::kReceiveLimit> buffer{};
  while (Clock::now() < give_up) {
    if (!socket.send(next())) {
      counts.failures.fetch_add(1, std::memory_order_relaxed);
    }
    for (;;) {
      const auto received = socket.receive(buffer, kTimeout);
      if (!received) {
        if (received.error().kind() != circle::ErrorKind::timeout) {
          counts.failures.fetch_add(1, std::memory_order_relaxed);
        }
        counts.resent.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      const std::string_view reply(buffer.data(), *received);
      if (fits(reply)) {
        return std::string(reply);
      }
    }
  }
  return std::nullopt;
}

std::string request_text(std::int64_t request_number, std::int64_t counter,
                         const std::string& client) {
  const circle::protocol::Request data{request_number, counter, 0, 0, 3, 4, client};
  std::vector<char> out(circle::protocol::encoded_request_bound(client.size()));
  return std::string(*circle::protocol::encode_request(data, out));
}

// A socket connected to `server`, or nothing (counted as a failure).
std::optional<circle::net::ConnectedSocket> connect(const circle::net::Address& server,
                                                    Counts& counts) {
  auto socket = circle::net::ConnectedSocket::connect(server);
  if (!socket) {
    counts.failures.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return std::move(*socket);
}

// Registers over `socket`: the client number the server gave, or nothing by `end`.
std::optional<std::string> register_client(const circle::net::ConnectedSocket& socket,
                                           Counts& counts, Clock::time_point end) {
  return ask(
      socket, [] { return std::string(circle::protocol::kRegistration); },
      [](std::string_view reply) {
        return circle::bench::identify(reply).peer == circle::bench::Peer::server;
      },
      counts, end);
}

// Asks for the circle under `request_number` as client `number`, re-sent with the next of
// `counter` should a copy be lost, and counts the reply in `answered` or `told_unknown`; false
// when neither came by `end`.
bool ask_area(const circle::net::ConnectedSocket& socket, const std::string& number,
              std::int64_t request_number, std::int64_t& counter,
              std::atomic<std::uint64_t>& answered, std::atomic<std::uint64_t>& told_unknown,
              Counts& counts, Clock::time_point end) {
  const std::string expected = std::to_string(request_number) + "," + std::string(kArea);
  const auto answer = ask(
      socket, [&] { return request_text(request_number, counter++, number); },
      [&](std::string_view reply) { return reply == expected || reply.starts_with("-1,"); }, counts,
      end);
  if (!answer) {
    return false;
  }
  (answer->starts_with("-1,") ? told_unknown : answered).fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Client runs one after another, each started `spacing` after the one before, until `runs`
// have registered or `end`.
void churn(const circle::net::Address& server, std::uint64_t runs, Clock::duration spacing,
           Clock::time_point end, Counts& counts) {
  const auto socket = connect(server, counts);
  if (!socket) {
    return;
  }
  Clock::time_point next = Clock::now();
  for (std::uint64_t run = 0; run < runs && Clock::now() < end; ++run) {
    std::this_thread::sleep_until(next);
    next += spacing;
    const auto number = register_client(*socket, counts, end);
    if (!number) {
      return;
    }
    counts.registered.fetch_add(1, std::memory_order_relaxed);
    // Its one request, under the counters of a new client.
    std::int64_t counter = 0;
    if (!ask_area(*socket, *number, 0, counter, counts.answered, counts.told_unknown, counts,
                  end)) {
      return;
    }
  }
}

// One client that stays: registered once, then a request every half second until `done` or
// `end`.
void steady(const circle::net::Address& server, const std::atomic<bool>& done,
            Clock::time_point end, Counts& counts) {
  const auto socket = connect(server, counts);
  if (!socket) {
    return;
  }
  const auto number = register_client(*socket, counts, end);
  if (!number) {
    return;
  }
  std::int64_t counter = 0;
  for (std::int64_t request_number = 0; !done.load() && Clock::now() < end; ++request_number) {
    std::this_thread::sleep_for(kSteadyPeriod);
    if (!ask_area(*socket, *number, request_number, counter, counts.steady_answered,
                  counts.steady_told_unknown, counts, end)) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  circle::options::OptionSet set(argv[0]);
  std::string& server = set.text("server", "127.0.0.1:6000", "address of the server under load");
  std::uint64_t& registrations = set.unsigned64("registrations", 1'000'000, "client runs in all");
  std::uint64_t& rate = set.unsigned64("rate", 20'000, "client runs started a second, in all");
  std::uint64_t& threads = set.unsigned64("threads", 32, "threads running client runs");
  std::uint64_t& steady_clients = set.unsigned64("steady", 16, "clients that stay and ask");
  std::uint64_t& longest_s = set.unsigned64("seconds", 3600, "the longest the load may run");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != circle::options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return outcome.exit_status;
  }
  if (rate == 0 || threads == 0 || threads > 1024 || steady_clients > 1024) {
    (void)std::fputs("churn_load: -rate at least 1; -threads 1 to 1024; -steady at most 1024\n",
                     stderr);
    return 2;
  }
  const auto address = circle::net::resolve(server);
  if (!address) {
    (void)std::fprintf(stderr, "churn_load: %s\n", address.error().description().c_str());
    return 1;
  }
  Counts counts;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(longest_s);
  const auto spacing = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(threads) / static_cast<double>(rate)));
  std::atomic<bool> churned{false};
  std::vector<std::thread> workers;
  for (std::uint64_t i = 0; i < threads; ++i) {
    const std::uint64_t runs = registrations / threads + (i < registrations % threads ? 1 : 0);
    workers.emplace_back(churn, *address, runs, spacing, end, std::ref(counts));
  }
  std::vector<std::thread> stayers;
  for (std::uint64_t i = 0; i < steady_clients; ++i) {
    stayers.emplace_back(steady, *address, std::cref(churned), end, std::ref(counts));
  }
  std::thread reporter([&] {
    for (std::uint64_t second = 1; !churned.load(); ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      (void)std::printf(
          "progress seconds=%llu registrations=%llu answered=%llu told_unknown=%llu\n",
          static_cast<unsigned long long>(second),
          static_cast<unsigned long long>(counts.registered.load()),
          static_cast<unsigned long long>(counts.answered.load()),
          static_cast<unsigned long long>(counts.told_unknown.load()));
      (void)std::fflush(stdout);
    }
  });
  for (std::thread& worker : workers) {
    worker.join();
  }
  churned = true;
  for (std::thread& stayer : stayers) {
    stayer.join();
  }
  reporter.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)std::printf(
      "result registrations=%llu answered=%llu told_unknown=%llu steady_answered=%llu "
      "steady_told_unknown=%llu resent=%llu failures=%llu seconds=%.1f\n",
      static_cast<unsigned long long>(counts.registered.load()),
      static_cast<unsigned long long>(counts.answered.load()),
      static_cast<unsigned long long>(counts.told_unknown.load()),
      static_cast<unsigned long long>(counts.steady_answered.load()),
      static_cast<unsigned long long>(counts.steady_told_unknown.load()),
      static_cast<unsigned long long>(counts.resent.load()),
      static_cast<unsigned long long>(counts.failures.load()), seconds);
  return 0;
}
