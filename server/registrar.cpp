#include "server/registrar.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "protocol/datagram.hpp"
#include "result/system_failure.hpp"
#include "server/replies.hpp"
#include "server/state_report.hpp"

namespace circle::server {

Status load_clients(const store::StateFile& file, ClientTable& clients) {
  Status loaded = file.each_client([&](const store::ClientRow& row) -> Status {
    const auto damaged = [&](std::string_view why) {
      return file.failure("client " + std::to_string(row.number) + ": " + std::string(why));
    };
    if (row.number != clients.made()) {
      return damaged("the numbers stored are not 0, 1, 2, ... without a gap");
    }
    const auto address = net::parse_address(row.address);
    if (!address) {
      return damaged(address.error().description());
    }
    // Every client stored is taken over, bound or not: they were given out already.
    clients.take_over(*address);
    return {};
  });
  if (!loaded) {
    clients.undo_held();
    return loaded;
  }
  clients.give_out_held();
  return {};
}

Registrar::Registrar(SharedState& state, store::StateFile& file, Port& port, eventlog::Logger& log)
    : state_(state),
      file_(file),
      port_(port),
      log_(log),
      queue_(state.admission),
      texts_(kMostPerCommit),
      replies_(kMostPerCommit) {
  senders_.reserve(kMostPerCommit);
  outcomes_.reserve(kMostPerCommit);
  rows_.reserve(kMostPerCommit);
}

Registrar::~Registrar() {
  stop();
}

bool Registrar::commit_queued(bool wait) {
  senders_.clear();
  if (!queue_.take(senders_, kMostPerCommit, wait)) {
    return false;
  }
  hold_back_round();
  // Durable before acknowledged: no registration's number is given out, and no reply
  // leaves, before its commit.
  if (const Status saved = commit_round(); saved) {
    state_.clients.give_out_held();
  } else {
    undo_round(saved.error());
  }
  for (const Outcome& outcome : outcomes_) {
    counters_.count(outcome);
  }
  send_and_report(port_, replies_, outcomes_, senders_, log_, counters_);
  return true;
}

void Registrar::hold_back_round() {
  outcomes_.assign(senders_.size(), Outcome{});
  rows_.clear();
  replies_.clear();
  std::array<char, protocol::kMaxInt64Chars> digits{};
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    const net::Address& sender = senders_[i];
    ClientTable::Registration held;
    try {
      held = state_.clients.hold_back(sender);
    } catch (const std::bad_alloc&) {
      held.refusal.kind = Refusal::Kind::out_of_memory;
    }
    if (held.refusal) {
      outcomes_[i].refusal = held.refusal;
      state_.admission.registration_undone(sender);
      continue;
    }
    outcomes_[i].reply = {.kind = Reply::Kind::registration, .client_number = *held.number};
    rows_.push_back({*held.number, sender.format_exact(texts_[i])});
    // A round holds no more replies than the batch has room for.
    (void)replies_.add(protocol::format_registration_reply(*held.number, digits), sender);
  }
}

Status Registrar::commit_round() {
  if (rows_.empty()) {
    return {};
  }
  Status saved;
  const auto began = std::chrono::steady_clock::now();
  try {
    saved = file_.add(rows_);
  } catch (const std::bad_alloc&) {
    saved = system_failure("keeping the registrations", ENOMEM);
  }
  counters_.count_commit(std::chrono::steady_clock::now() - began, saved.ok());
  // Told before this round's entries: a commit that found its file gone wrote it again
  // before these registrations were stored, or could not, and then "saving client" follows.
  report_state_file(log_, file_);
  return saved;
}

void Registrar::undo_round(const Error& failure) {
  state_.clients.undo_held();
  replies_.clear();
  bool told = false;
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    Outcome& outcome = outcomes_[i];
    if (outcome.refusal) {
      continue;
    }
    state_.admission.registration_undone(senders_[i]);
    // Told once for the group, where its first registration's entries would stand.
    outcome = {.refusal = {.kind = Refusal::Kind::not_saved}};
    if (!told) {
      outcome.refusal.failure = failure;
      told = true;
    }
  }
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
  queue_.close();
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  while (commit_queued(false)) {
  }
}

}  // namespace circle::server
