// The registrations that wait for the registrar (server/registrar.hpp), which owns the queue:
// with a state file, a worker does not register a "conn" itself but queues its sender here,
// once the sender's registration rate lets it through, and the registrar takes them in
// groups, stores each group in one transaction and only then gives their numbers out.
//
// Who touches it: the workers push from their threads, the registrar takes on its own; the
// queue is under a mutex of its own, which only registrations take, and the registrar waits
// on its condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "net/net.hpp"
#include "server/admission.hpp"
#include "server/outcome.hpp"

namespace circle::server {

class RegistrationQueue {
 public:
  // The registrations that may wait at once: while a commit stalls, a flood of "conn" must
  // not grow the queue without end. Far above what arrives in one commit's time at the
  // registration rate.
  static constexpr std::size_t kMostQueued = 4096;

  // Takes registration tokens from `admission`, which must outlive the queue.
  explicit RegistrationQueue(Admission& admission) noexcept : admission_(admission) {}
  RegistrationQueue(const RegistrationQueue&) = delete;
  RegistrationQueue& operator=(const RegistrationQueue&) = delete;
  ~RegistrationQueue() = default;

  // Queues a registration from `sender` once its address's registration rate lets it
  // through: no refusal then, and the registrar answers it; otherwise "registration rate
  // exceeded", or "too many clients" while the queue is full. Throws std::bad_alloc, queuing
  // nothing and taking no token, when memory runs out.
  [[nodiscard]] Refusal push(const net::Address& sender);

  // Waits until a registration is queued (when `wait`) or the queue is closed, then moves up
  // to `most` of the queued senders into `into`: false when the queue is closed and empty.
  [[nodiscard]] bool take(std::vector<net::Address>& into, std::size_t most, bool wait);
  // Closes the queue: take() hands out what is left, then returns false.
  void close();

 private:
  Admission& admission_;
  std::mutex lock_;
  std::condition_variable filled_;
  std::vector<net::Address> queued_;
  bool closed_ = false;
};

}  // namespace circle::server
