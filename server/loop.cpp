#include "server/loop.hpp"

#include <chrono>

#include "protocol/datagram.hpp"

namespace circle::server {

static_assert(protocol::kMaxAnswerChars <= net::kDatagramSlot, "every reply fits a send slot");

Result<int> SocketPort::receive(net::DatagramBatch& batch) {
  return socket_.receive_batch(batch, stop_);
}

void SocketPort::send(net::ReplyBatch& replies) {
  // Each failure is in the outcome of its datagram, which the loop reports.
  (void)socket_.send_batch(replies);
}

Loop::Loop(Handler& handler, Port& port, eventlog::Logger& log, std::size_t batch_size)
    : handler_(handler),
      port_(port),
      log_(log),
      batch_(batch_size),
      replies_(batch_size),
      kept_(batch_size) {
  gathered_.reserve(batch_size);
}

int Loop::run() {
  log_.set_before_write([this] { flush(); });
  for (;;) {
    const auto received = port_.receive(batch_);
    if (!received) {
      log_.error("receiving message from client", "error", received.error());
      continue;
    }
    handle_batch();
    if (*received != 0) {
      log_.set_before_write({});
      return *received;
    }
  }
}

void Loop::handle_batch() {
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Reply reply = handler_.handle(batch_.payload(i), batch_.sender(i));
    counters_.count(reply.outcome);
    if (!reply) {
      continue;
    }
    // Every reply fits a slot, and a batch holds no more replies than datagrams.
    (void)replies_.add(reply.payload, batch_.sender(i));
    reply.payload = {};
    gathered_.push_back({reply, i});
  }
  flush();
  counters_.clients.set(static_cast<std::uint64_t>(handler_.registered()));
  counters_.cached_answers.set(handler_.cached_answers());
  counters_.memory_bytes.set(handler_.memory().used());
}

void Loop::flush() {
  if (flushing_ || gathered_.empty()) {
    return;
  }
  flushing_ = true;
  // Durable before acknowledged: no registration's reply leaves before its commit.
  const bool committing = handler_.commit_pending();
  const auto commit_began =
      committing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const Status saved = handler_.commit();
  if (committing) {
    counters_.count_commit(std::chrono::steady_clock::now() - commit_began, saved.ok());
  }
  net::ReplyBatch* out = &replies_;
  if (!saved) {
    kept_.clear();
    for (std::size_t i = 0; i < gathered_.size(); ++i) {
      if (gathered_[i].reply.kind != Reply::Kind::registration) {
        (void)kept_.add(replies_.payload(i), replies_.destination(i));
      }
    }
    out = &kept_;
  }
  if (!out->empty()) {
    port_.send(*out);
  }
  std::size_t sent = 0;
  bool unsaved_told = false;
  for (const Gathered& gathered : gathered_) {
    if (!saved && gathered.reply.kind == Reply::Kind::registration) {
      // Told once for the group, where its first registration's entries would stand.
      if (!unsaved_told) {
        log_.error(eventlog::rate_limited, "saving client", "error", saved.error());
        unsaved_told = true;
      }
      continue;
    }
    const Status& outcome = out->outcome(sent++);
    (outcome.ok() ? counters_.replies_sent : counters_.send_failures).add();
    handler_.report(gathered.reply, outcome, batch_.sender(gathered.datagram));
  }
  gathered_.clear();
  replies_.clear();
  flushing_ = false;
}

}  // namespace circle::server
