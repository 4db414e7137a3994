/*
 * Hands senders from the workers to the registrar in arrival order under one lock, each costing a
 * registration token on entry, until the queue is closed and drained.
 */
#include "server/registration_queue.hpp"

#include <absl/cleanup/cleanup.h>

#include <algorithm>
#include <utility>

namespace circle::server {

Refusal RegistrationQueue::push(const net::Address& sender) {
  if (!admission_.may_register(sender)) {
    return {.kind = Refusal::Kind::registration_rate};
  }
  // A registration that is not queued gives its token back.
  absl::Cleanup give_token_back = [&] { admission_.registration_undone(sender); };
  {
    const std::lock_guard lock(lock_);
    if (queued_.size() < kMostQueued) {
      queued_.push_back(sender);
      // Once queued, the sender's token stays spent unless its commit fails.
      std::move(give_token_back).Cancel();
      filled_.notify_one();
      return {};
    }
  }
  return admission_.too_many_clients();
}

bool RegistrationQueue::take(std::vector<net::Address>& into, std::size_t most, bool wait) {
  std::unique_lock lock(lock_);
  if (wait) {
    filled_.wait(lock, [&] { return !queued_.empty() || closed_; });
  }
  // Closing drops nothing queued: false means closed and empty, while true may come with nothing
  // taken.
  if (queued_.empty()) {
    return !closed_;
  }
  // With 1500 queued and `most` 1024, the oldest 1024 leave and 476 stay.
  const std::size_t count = std::min(most, queued_.size());
  into.insert(into.end(), queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

void RegistrationQueue::close() {
  const std::lock_guard lock(lock_);
  closed_ = true;
  filled_.notify_all();
}

}  // namespace circle::server
