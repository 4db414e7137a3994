#include "server/loop.hpp"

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
  outcomes_.reserve(batch_size);
}

int Loop::run() {
  for (;;) {
    const auto received = port_.receive(batch_);
    if (!received) {
      log_.error("receiving message from client", "error", received.error());
      continue;
    }
    handle_batch();
    if (*received != 0) {
      return *received;
    }
  }
}

void Loop::handle_batch() {
  outcomes_.clear();
  replies_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Outcome& outcome = outcomes_.emplace_back(handler_.handle(batch_.payload(i), batch_.sender(i)));
    if (outcome.reply) {
      // Every reply fits a slot, and a batch holds no more replies than datagrams.
      (void)replies_.add(outcome.reply.payload, batch_.sender(i));
      outcome.reply.payload = {};
    }
  }
  finish_batch();
}

void Loop::finish_batch() {
  // Durable before acknowledged: no registration's reply leaves before its commit.
  const Status saved = handler_.commit();
  net::ReplyBatch* out = &replies_;
  if (!saved) {
    kept_.clear();
    std::size_t reply = 0;
    for (const Outcome& outcome : outcomes_) {
      if (!outcome.reply) {
        continue;
      }
      if (outcome.reply.kind != Reply::Kind::registration) {
        (void)kept_.add(replies_.payload(reply), replies_.destination(reply));
      }
      ++reply;
    }
    out = &kept_;
  }
  if (!out->empty()) {
    port_.send(*out);
  }
  std::size_t sent = 0;
  bool unsaved_told = false;
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    Outcome& outcome = outcomes_[i];
    if (!saved && outcome.reply.kind == Reply::Kind::registration) {
      // Told once for the group, where its first registration's entries would stand.
      if (!unsaved_told) {
        log_.error(eventlog::rate_limited, "saving client", "error", saved.error());
        unsaved_told = true;
      }
      continue;
    }
    const Status no_send;
    report(log_, outcome, outcome.reply ? out->outcome(sent++) : no_send, batch_.sender(i));
  }
}

}  // namespace circle::server
