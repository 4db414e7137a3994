#include "server/xdp_port.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "protocol/datagram.hpp"

namespace circle::server {
namespace {

// How many batches from the ring go by before a busy worker looks at its socket.
constexpr unsigned kRingBatchesPerSocketLook = 16;
// How long a worker whose ring ran dry watches it before it sleeps: under load the next frames
// come within microseconds, and a sleep costs a wake-up on both sides of the ring.
constexpr std::chrono::microseconds kWatchBeforeSleep{50};

// True when `reply_to` is `sender` byte for byte: the loop copies each datagram's sender into
// its reply, so a reply to it carries the very bytes (cheaper to compare than the addresses'
// meaning, which every reply would pay for).
bool same_bytes(const net::Address& reply_to, const net::Address& sender) noexcept {
  return reply_to.size() == sender.size() &&
         std::memcmp(reply_to.data(), sender.data(), sender.size()) == 0;
}

}  // namespace

void ReturnPaths::learn(const net::Address& sender, const xdp::ReturnPath& path) {
  const std::lock_guard guard(lock_);
  if (paths_.size() >= kMostPaths) {
    paths_.clear();
  }
  paths_.insert_or_assign(net::PackedAddress(sender), path);
}

std::optional<xdp::ReturnPath> ReturnPaths::find(const net::Address& sender) const {
  const std::lock_guard guard(lock_);
  const auto found = paths_.find(net::PackedAddress(sender));
  if (found == paths_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void QueuedAnswers::reserve(std::size_t count) {
  answers.reserve(count);
  replies.reserve(count);
  outcomes.reserve(count);
}

void QueuedAnswers::clear() noexcept {
  answers.clear();
  replies.clear();
}

void QueuedAnswers::send(xdp::QueueSocket& queue, net::ReplyBatch& batch) {
  if (answers.empty()) {
    return;
  }
  outcomes.resize(answers.size());
  queue.send_answers(answers, outcomes);
  for (std::size_t j = 0; j < answers.size(); ++j) {
    batch.set_outcome(replies[j], std::move(outcomes[j]));
  }
}

XdpPort::XdpPort(xdp::QueueSocket& queue, const net::BoundSocket& socket,
                 const net::StopSignals& stop, ReturnPaths* paths, xdp::SenderForm form,
                 std::size_t batch_size)
    : queue_(queue), socket_(socket), stop_(stop), paths_(paths), form_(form) {
  ways_back_.reserve(batch_size);
  answers_.reserve(batch_size);
}

std::uint64_t XdpPort::dropped_frames() const noexcept {
  return dropped_.load(std::memory_order_relaxed);
}

void XdpPort::take_frames(net::DatagramBatch& batch) {
  const std::size_t taken = queue_.take_received(batch.capacity() - batch.size());
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    xdp::ReturnPath& path = ways_back_.emplace_back();
    const auto payload = xdp::read_datagram(queue_.received(i), path);
    if (!payload) {
      ways_back_.pop_back();
      ++dropped;
      continue;
    }
    const net::Address sender = xdp::sender_of(path, form_);
    // Cut to a slot, as the socket cuts a datagram over the receive limit.
    (void)batch.add(*payload, sender);
    if (paths_ != nullptr && protocol::is_registration(*payload)) {
      paths_->learn(sender, path);
    }
  }
  queue_.release_received();
  if (dropped != 0) {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + dropped, std::memory_order_relaxed);
  }
}

bool XdpPort::watch_ring() const noexcept {
  const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
  do {
    for (int i = 0; i < 64; ++i) {
      if (queue_.frames_waiting()) {
        return true;
      }
    }
  } while (std::chrono::steady_clock::now() < until && stop_.received() == 0);
  return false;
}

Result<int> XdpPort::receive(net::DatagramBatch& batch) {
  batch.clear();
  batch_ = &batch;
  ways_back_.clear();
  for (;;) {
    if (!socket_waits_) {
      from_ring_ = true;
      take_frames(batch);
      if (batch.size() != 0) {
        if (++ring_batches_ % kRingBatchesPerSocketLook == 0) {
          const auto ready = queue_.wait(socket_.descriptor(), 0);
          socket_waits_ = ready && ready->other;
        }
        return stop_.received();
      }
      if (watch_ring()) {
        continue;
      }
      const auto ready = queue_.wait(socket_.descriptor(), -1);
      if (!ready) {
        return ready.error();
      }
      socket_waits_ = ready->other;
      if (!socket_waits_) {
        continue;
      }
    }
    // A datagram the kernel took, a stop, or a signal's wake-up: the socket path's receive
    // tells them apart.
    socket_waits_ = false;
    from_ring_ = false;
    return socket_.receive_batch(batch, stop_);
  }
}

void XdpPort::send(net::ReplyBatch& replies) {
  if (!from_ring_) {
    (void)socket_.send_batch(replies);
    return;
  }
  answers_.clear();
  // The loop adds the replies in the order of the batch, each to its datagram's sender, so
  // one pass over the batch finds every reply's way back.
  std::size_t at = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const net::Address& to = replies.destination(i);
    while (at < ways_back_.size() && !same_bytes(to, batch_->sender(at))) {
      ++at;
    }
    if (at == ways_back_.size()) {
      // Not a sender of this batch: the socket knows a way.
      replies.set_outcome(i, socket_.send_to(replies.payload(i), to));
      at = 0;
      continue;
    }
    answers_.answers.push_back({&ways_back_[at], replies.payload(i)});
    answers_.replies.push_back(i);
  }
  answers_.send(queue_, replies);
}

Result<int> XdpReplyPort::receive(net::DatagramBatch& batch) {
  batch.clear();
  return Error(ErrorKind::closed, "the registrar's door only sends");
}

void XdpReplyPort::send(net::ReplyBatch& replies) {
  paths_kept_.clear();
  answers_.clear();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto path = paths_.find(replies.destination(i));
    if (!path) {
      replies.set_outcome(i, socket_.send_to(replies.payload(i), replies.destination(i)));
      continue;
    }
    paths_kept_.push_back(*path);
    answers_.replies.push_back(i);
  }
  // The paths are all in place now, so their addresses hold.
  for (std::size_t j = 0; j < answers_.replies.size(); ++j) {
    answers_.answers.push_back({&paths_kept_[j], replies.payload(answers_.replies[j])});
  }
  answers_.send(queue_, replies);
}

Result<xdp::Device> find_xdp_device(const Settings& settings) {
  auto device = xdp::find_device(settings.xdp_device);
  if (device && settings.workers_given && device->queues != settings.workers) {
    return Error(ErrorKind::setting,
                 settings.xdp_device + " has " + std::to_string(device->queues) +
                     " receive queues, a worker each, and CIRCLE_SERVER_WORKERS asks for " +
                     std::to_string(settings.workers));
  }
  return device;
}

Result<std::unique_ptr<XdpDoor>> XdpDoor::open(const xdp::Device& device,
                                               const net::Address& listening,
                                               std::span<const net::BoundSocket> sockets,
                                               const net::StopSignals& stop,
                                               bool registrar_answers) {
  auto program = xdp::Program::attach(device, listening, xdp::kMostReceivedFrameBytes);
  if (!program) {
    return program.error();
  }
  std::unique_ptr<XdpDoor> door(new XdpDoor(device, std::move(*program)));
  const xdp::SenderForm form{.map_ipv4 = listening.family() == AF_INET6, .interface = device.index};
  ReturnPaths* const paths = registrar_answers ? &door->paths_ : nullptr;
  for (unsigned queue = 0; queue < sockets.size(); ++queue) {
    auto socket = xdp::QueueSocket::open(device, queue, door->program_.mode());
    if (!socket) {
      return socket.error();
    }
    door->queues_.push_back(std::move(*socket));
    door->ports_.push_back(
        std::make_unique<XdpPort>(*door->queues_.back(), sockets[queue], stop, paths, form));
  }
  if (registrar_answers) {
    door->registrar_port_ =
        std::make_unique<XdpReplyPort>(*door->queues_.front(), sockets.front(), door->paths_);
  }
  // Only once every port is ready does the program hand frames over: until then the server's
  // datagrams reach its sockets.
  for (unsigned queue = 0; queue < sockets.size(); ++queue) {
    if (const Status handed = door->program_.hand_queue(queue, door->queues_[queue]->descriptor());
        !handed) {
      return handed.error();
    }
  }
  return door;
}

std::uint64_t XdpDoor::dropped_frames() const noexcept {
  std::uint64_t dropped = 0;
  for (const auto& port : ports_) {
    dropped += port->dropped_frames();
  }
  return dropped;
}

void XdpDoor::report_attached(eventlog::Logger& log) const {
  const std::string_view frames = queues_.front()->zero_copy() ? "zero-copy" : "copied";
  const auto queues = static_cast<std::uint64_t>(queues_.size());
  if (program_.mode() == xdp::Mode::native) {
    log.info("XDP path attached", "device", device_.name, "mode", "native", "frames", frames,
             "queues", queues);
  } else {
    log.warn("XDP path attached", "device", device_.name, "mode", "generic", "frames", frames,
             "queues", queues);
  }
}

void XdpDoor::report_detached(eventlog::Logger& log) const {
  const auto passed = program_.passed();
  if (!passed) {
    log.error("XDP path detached", "device", device_.name, "error", passed.error());
    return;
  }
  log.info("XDP path detached", "device", device_.name, "passed fragments", passed->fragments,
           "passed with options", passed->options, "passed oversize", passed->oversize,
           "dropped frames", dropped_frames());
}

}  // namespace circle::server
