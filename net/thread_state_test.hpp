// For the tests that must act only once another thread blocks in a receive: its scheduler
// state as the system reports it, the datagrams queued on a port, and a wait for a condition
// with a hang guard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace circle::net {

// The scheduler state of thread `tid` of this process ('S' while it blocks in a call).
inline char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// The bytes waiting to be received on the IPv4 UDP sockets bound to local port `port`, as the
// system's socket table tells them: more than 0 while a datagram is queued on one of them.
inline std::size_t udp_bytes_queued(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t queued = 0;
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue ...", the numbers in hexadecimal.
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_at = local.find(':');
    const auto receive_at = queues.find(':');
    if (port_at == std::string::npos || receive_at == std::string::npos ||
        std::stoul(local.substr(port_at + 1), nullptr, 16) != port) {
      continue;
    }
    queued += std::stoul(queues.substr(receive_at + 1), nullptr, 16);
  }
  return queued;
}

// Waits (a hang guard, not a measure) until `ready` holds or ten seconds have passed.
template <class Ready>
void wait_until(const Ready& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace circle::net
