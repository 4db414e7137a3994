// The load generator on AF_XDP, for bench/xdp: one thread and one AF_XDP socket on queue 0 of
// its device (its own XDP program hands it the answers), K simulated clients that register
// with "conn" and keep W requests in flight each, as bench/loadgen does over kernel sockets;
// it spends no system call per request, so that one CPU of it can load a server's core. Each
// client is a source address of its own (FIRST-IP, FIRST-IP + 1, ..., all on one port), which
// the device must hold so that a kernel-socket server finds it on the link. Prints the same
// table and "result ..." line as bench/loadgen.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/load.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"
#include "xdp/frame.hpp"
#include "xdp/program.hpp"
#include "xdp/queue_socket.hpp"

namespace {

using circle::bench::Clock;

constexpr std::size_t kMostBatch = 64;

// "02:00:00:00:00:01" as six bytes.
bool parse_link(const std::string& text, std::array<std::uint8_t, 6>& out) {
  unsigned bytes[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                  &bytes[4], &bytes[5]) != 6) {
    return false;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    out[i] = static_cast<std::uint8_t>(bytes[i]);
  }
  return true;
}

struct Client {
  circle::xdp::ReturnPath path;  // from the client to the server
  std::optional<circle::bench::Window> window;
  Clock::time_point registration_sent{};
};

int fail(const std::string& why) {
  (void)std::fprintf(stderr, "xdp_loadgen: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  circle::options::OptionSet set(argv[0]);
  std::string& device_name = set.text("device", "", "the device to send and receive on");
  std::string& own_link_text = set.text("mac", "", "the device's link-layer address");
  std::string& server_link_text = set.text("server-mac", "", "the server's link-layer address");
  std::string& server_text = set.text("server", "", "address and port of the server (IPv4)");
  std::string& first_text = set.text("first-ip", "", "the first client's address (IPv4)");
  std::uint64_t& port = set.unsigned64("port", 7000, "the clients' port");
  std::uint64_t& clients_count = set.unsigned64("clients", 64, "number of clients");
  std::uint64_t& width = set.unsigned64("window", 4, "requests each client keeps in flight");
  std::string& mode_text = set.text("mode", "hit", "hit (repeated requests) or miss");
  std::uint64_t& duration_ms = set.unsigned64("ms", 2000, "length of the run in milliseconds");
  std::uint64_t& timeout_ms =
      set.unsigned64("timeout", 50, "milliseconds without an answer before a re-send");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != circle::options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return outcome.exit_status;
  }
  const auto mode = circle::bench::parse_mode(mode_text);
  std::array<std::uint8_t, 6> own_link{};
  std::array<std::uint8_t, 6> server_link{};
  const auto server = circle::net::parse_address(server_text);
  in_addr first{};
  if (!mode || *mode == circle::bench::Mode::registration || clients_count == 0 ||
      clients_count > 250 || width == 0 || width > 1024 || timeout_ms == 0 || port == 0 ||
      port > 65535 || !parse_link(own_link_text, own_link) ||
      !parse_link(server_link_text, server_link) || !server || server->family() != AF_INET ||
      inet_pton(AF_INET, first_text.c_str(), &first) != 1) {
    return fail(
        "-device, -mac, -server-mac, -server (IPv4) and -first-ip are needed; -mode is hit or "
        "miss; -clients is 1 to 250, -window 1 to 1024, -timeout at least 1");
  }

  const auto device = circle::xdp::find_device(device_name);
  if (!device) {
    return fail(device.error().description());
  }
  // Every address of the clients' port: the clients are many addresses on it.
  const auto any = circle::net::parse_address("0.0.0.0:" + std::to_string(port));
  if (!any) {
    return fail(any.error().description());
  }
  auto program = circle::xdp::Program::attach(*device, *any, circle::xdp::kMostReceivedFrameBytes);
  if (!program) {
    return fail(program.error().description());
  }
  auto queue = circle::xdp::QueueSocket::open(*device, 0, program->mode());
  if (!queue) {
    return fail(queue.error().description());
  }
  if (const auto handed = program->hand_queue(0, (*queue)->descriptor()); !handed) {
    return fail(handed.error().description());
  }

  const auto* server_ipv4 = reinterpret_cast<const sockaddr_in*>(server->data());
  std::vector<Client> clients(clients_count);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    circle::xdp::ReturnPath& path = clients[i].path;
    path.peer_link = server_link;
    path.own_link = own_link;
    const std::uint32_t own = ntohl(first.s_addr) + static_cast<std::uint32_t>(i);
    const std::uint32_t own_network = htonl(own);
    std::memcpy(path.own_ip.data(), &own_network, 4);
    std::memcpy(path.peer_ip.data(), &server_ipv4->sin_addr, 4);
    path.own_port = static_cast<std::uint16_t>(port);
    path.peer_port = server->port();
  }
  // The client a frame is for, by its destination address, with the datagram's payload.
  circle::xdp::ReturnPath path_seen;
  const auto client_of = [&](std::span<const std::uint8_t> frame,
                             std::string_view& payload) -> Client* {
    const auto read = circle::xdp::read_datagram(frame, path_seen);
    if (!read) {
      return nullptr;
    }
    payload = *read;
    std::uint32_t to = 0;
    std::memcpy(&to, path_seen.own_ip.data(), 4);
    const std::uint32_t index = ntohl(to) - ntohl(first.s_addr);
    return index < clients.size() && path_seen.own_port == port ? &clients[index] : nullptr;
  };

  std::vector<circle::xdp::Answer> sends;
  std::vector<circle::Status> outcomes(kMostBatch);
  std::vector<std::string_view> due;
  std::vector<Clock::duration> latencies;
  latencies.reserve(std::size_t{1} << 24U);
  std::uint64_t failures = 0;
  const auto send_all = [&] {
    for (std::size_t at = 0; at < sends.size(); at += kMostBatch) {
      const std::size_t count = std::min(kMostBatch, sends.size() - at);
      (*queue)->send_answers(std::span(sends).subspan(at, count), std::span(outcomes).first(count));
      for (std::size_t i = 0; i < count; ++i) {
        failures += outcomes[i] ? 0 : 1;
      }
    }
    sends.clear();
  };
  const std::chrono::milliseconds timeout(timeout_ms);

  // Registration: "conn" from every client, again after each time-out, until all have a reply.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  std::size_t registered = 0;
  circle::bench::Peer peer = circle::bench::Peer::server;
  while (registered < clients.size()) {
    const Clock::time_point now = Clock::now();
    if (now > give_up) {
      return fail("the server did not answer every registration within 10 s");
    }
    for (Client& client : clients) {
      if (!client.window && now - client.registration_sent >= timeout) {
        client.registration_sent = now;
        sends.push_back({&client.path, circle::protocol::kRegistration});
      }
    }
    send_all();
    const std::size_t taken = (*queue)->take_received(kMostBatch);
    for (std::size_t i = 0; i < taken; ++i) {
      std::string_view payload;
      Client* client = client_of((*queue)->received(i), payload);
      if (client != nullptr && !client->window) {
        const circle::bench::Identity identity = circle::bench::identify(payload);
        peer = identity.peer;
        client->window.emplace(*mode, width, identity);
        ++registered;
      }
    }
    (*queue)->release_received();
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(duration_ms);
  circle::bench::Figures figures;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      break;
    }
    for (Client& client : clients) {
      due.clear();
      client.window->due(now, now - timeout, due);
      for (const std::string_view payload : due) {
        sends.push_back({&client.path, payload});
      }
    }
    send_all();
    const std::size_t taken = (*queue)->take_received(kMostBatch);
    const Clock::time_point received_at = Clock::now();
    for (std::size_t i = 0; i < taken; ++i) {
      std::string_view payload;
      Client* client = client_of((*queue)->received(i), payload);
      if (client == nullptr) {
        continue;
      }
      if (const auto latency = client->window->complete(payload, received_at)) {
        latencies.push_back(*latency);
      }
    }
    (*queue)->release_received();
  }

  figures.peer = peer;
  figures.mode = *mode;
  figures.clients = clients.size();
  figures.window = width;
  figures.seconds = std::chrono::duration<double>(std::chrono::milliseconds(duration_ms)).count();
  for (const Client& client : clients) {
    figures.losses += client.window->losses();
    figures.stale += client.window->stale();
  }
  figures.failures = failures;
  (void)std::fputs(circle::bench::final_reports(figures, latencies).c_str(), stdout);
  return 0;
}
