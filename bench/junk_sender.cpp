// The junk sender: datagrams the server must reject, at a fixed rate, from one socket, for a
// given time. Kinds: "junk" (32 bytes that are not a request), "unknown" (a request of a
// client number never given out) and "duplicate" (the socket registers, has one request
// accepted, then repeats it). Prints one "result ..." line for scripts.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The request the kinds "unknown" and "duplicate" send, for client `client`.
std::string request_for(std::string_view client) {
  circle::protocol::Request request;
  request.Point2x = 3;
  request.Point2y = 4;
  request.Client = std::string(client);
  std::vector<char> out(circle::protocol::encoded_request_bound(request.Client.size()));
  const auto encoded = circle::protocol::encode_request(request, out);
  return encoded ? std::string(*encoded) : std::string();
}

// The payload to repeat for `kind`; for "duplicate" the socket first registers and has the
// request accepted once. Empty with `error` set when that fails.
std::string payload_for(std::string_view kind, const circle::net::ConnectedSocket& socket,
                        std::string& error) {
  if (kind == "junk") {
    return std::string(32, '#');
  }
  if (kind == "unknown") {
    return request_for("999999999");
  }
  std::array<char, circle::protocol::kReceiveLimit> buf{};
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!socket.send(circle::protocol::kRegistration)) {
      continue;
    }
    const auto number = socket.receive(buf, std::chrono::milliseconds(100));
    if (!number) {
      continue;
    }
    std::string request = request_for(std::string_view(buf.data(), *number));
    if (socket.send(request) && socket.receive(buf, std::chrono::milliseconds(100))) {
      return request;
    }
  }
  error = "no registration and first answer from the server";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  circle::options::OptionSet set(argv[0]);
  std::string& server = set.text("server", "127.0.0.1:6000", "address of the server");
  std::string& kind = set.text("kind", "junk", "junk, unknown or duplicate");
  std::uint64_t& rate = set.unsigned64("rate", 100000, "datagrams per second");
  std::uint64_t& duration_ms = set.unsigned64("ms", 2000, "length of the run in milliseconds");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != circle::options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return outcome.exit_status;
  }
  if ((kind != "junk" && kind != "unknown" && kind != "duplicate") || rate == 0) {
    (void)std::fputs("junk_sender: -kind is junk, unknown or duplicate; -rate is at least 1\n",
                     stderr);
    return 2;
  }
  const auto address = circle::net::resolve(server);
  const auto socket = address ? circle::net::ConnectedSocket::connect(*address)
                              : circle::Result<circle::net::ConnectedSocket>(address.error());
  if (!socket) {
    (void)std::fprintf(stderr, "junk_sender: %s\n", socket.error().description().c_str());
    return 1;
  }
  std::string error;
  const std::string payload = payload_for(kind, *socket, error);
  if (payload.empty()) {
    (void)std::fprintf(stderr, "junk_sender: %s\n", error.c_str());
    return 1;
  }

  // Datagrams leave in ticks of a millisecond, each catching up with the rate, until the end
  // of the run. A rate above what the socket takes leaves the sender behind for good, with
  // more due at every tick: the clock, not the ticks, ends the run, and a tick that is still
  // catching up stops at the end too.
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(duration_ms);
  constexpr std::uint64_t kSendsBetweenClockReads = 256;
  std::uint64_t sent = 0;
  std::uint64_t failures = 0;
  for (Clock::time_point tick = start;; tick += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(tick);
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      break;
    }
    const auto elapsed = std::chrono::duration<double>(now - start).count();
    const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate));
    for (; sent < due; ++sent) {
      if (sent % kSendsBetweenClockReads == 0 && Clock::now() >= end) {
        break;
      }
      if (!socket->send(payload)) {
        ++failures;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)std::printf("result kind=%s rate=%llu sent=%llu failures=%llu seconds=%.3f\n", kind.c_str(),
                    static_cast<unsigned long long>(rate), static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(failures), seconds);
  return 0;
}
