#include "server/registrar.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <system_error>

#include "protocol/datagram.hpp"
#include "result/system_failure.hpp"
#include "server/state_report.hpp"

namespace circle::server {

Registrar::Registrar(Clients& clients, store::StateFile& state, Port& port, eventlog::Logger& log)
    : clients_(clients),
      state_(state),
      port_(port),
      log_(log),
      texts_(kMostPerCommit),
      replies_(kMostPerCommit) {
  senders_.reserve(kMostPerCommit);
  refusals_.reserve(kMostPerCommit);
  numbers_.reserve(kMostPerCommit);
  rows_.reserve(kMostPerCommit);
}

Registrar::~Registrar() {
  stop();
}

bool Registrar::commit_queued(bool wait) {
  senders_.clear();
  if (!clients_.take_queued(senders_, kMostPerCommit, wait)) {
    return false;
  }
  refusals_.assign(senders_.size(), Refusal{});
  numbers_.assign(senders_.size(), 0);
  rows_.clear();
  replies_.clear();
  std::array<char, protocol::kMaxInt64Chars> digits{};
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    const net::Address& sender = senders_[i];
    Clients::Registration held;
    try {
      held = clients_.hold_back(sender);
    } catch (const std::bad_alloc&) {
      held.refusal.kind = Refusal::Kind::out_of_memory;
    }
    if (held.refusal) {
      refusals_[i] = held.refusal;
      clients_.registration_undone(sender);
      continue;
    }
    numbers_[i] = *held.number;
    rows_.push_back({*held.number, sender.format_exact(texts_[i])});
    // A round holds no more replies than the batch has room for.
    (void)replies_.add(protocol::format_registration_reply(*held.number, digits), sender);
  }
  Status saved;
  if (!rows_.empty()) {
    const auto began = std::chrono::steady_clock::now();
    try {
      saved = state_.add(rows_);
    } catch (const std::bad_alloc&) {
      saved = system_failure("keeping the registrations", ENOMEM);
    }
    counters_.count_commit(std::chrono::steady_clock::now() - began, saved.ok());
    // Told before this round's entries: a commit that found its file gone wrote it again
    // before these registrations were stored, or could not, and then "saving client" follows.
    report_state_file(log_, state_);
  }
  // Durable before acknowledged: no registration's number is given out, and no reply
  // leaves, before its commit.
  if (saved) {
    clients_.give_out_held();
    if (!replies_.empty()) {
      port_.send(replies_);
    }
  } else {
    clients_.undo_held();
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      if (!refusals_[i]) {
        clients_.registration_undone(senders_[i]);
      }
    }
  }
  std::size_t reply = 0;
  bool unsaved_told = false;
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    Outcome outcome;
    outcome.refusal = refusals_[i];
    if (!outcome.refusal) {
      if (!saved) {
        // Told once for the group, where its first registration's entries would stand.
        if (!unsaved_told) {
          log_.error(eventlog::rate_limited, "saving client", "error", saved.error());
          unsaved_told = true;
        }
        counters_.count(Fate::not_saved);
        continue;
      }
      outcome.reply = {Reply::Kind::registration, {}, 0, numbers_[i]};
    }
    counters_.count(outcome);
    if (!outcome.reply) {
      report(log_, outcome, Status(), senders_[i]);
      continue;
    }
    const Status& sent = replies_.outcome(reply++);
    counters_.count_send(sent.ok(), false);
    report(log_, outcome, sent, senders_[i]);
  }
  return true;
}

Status Registrar::start() {
  try {
    thread_ = std::thread([this] {
      while (commit_queued(true)) {
      }
    });
  } catch (const std::system_error& failed) {
    return system_failure("start the thread that stores registrations", failed.code().value());
  }
  return {};
}

void Registrar::stop() {
  clients_.close_queue();
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  while (commit_queued(false)) {
  }
}

}  // namespace circle::server
