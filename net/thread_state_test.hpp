// For the tests that must act only once another thread blocks in a receive: its scheduler
// state as the system reports it, and a wait for a condition with a hang guard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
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

// Waits (a hang guard, not a measure) until `ready` holds or ten seconds have passed.
template <class Ready>
void wait_until(const Ready& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace circle::net
