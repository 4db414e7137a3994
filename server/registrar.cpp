#include "server/registrar.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "protocol/datagram.hpp"
#include "result/system_failure.hpp"
#include "server/replies.hpp"
#include "server/state_report.hpp"

namespace circle::server {

Status load_clients(const store::StateFile& file, SharedState& state,
                    std::vector<std::int64_t>& expired) {
  ClientTable& clients = state.clients;
  const auto next = file.next_number();
  if (!next) {
    return next.error();
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t idle_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(ActivityClock::kTick * clients.rules().idle)
          .count();
  std::vector<std::int64_t> gone;
  Status loaded = file.each_client([&](const store::ClientRow& row) -> Status {
    const auto damaged = [&](std::string_view why) {
      return file.failure("client " + std::to_string(row.number) + ": " + std::string(why));
    };
    if (row.number < clients.made() || row.number >= *next) {
      return damaged("its number is not below the next number to give out, " +
                     std::to_string(*next));
    }
    const auto address = net::parse_address(row.address);
    if (!address) {
      return damaged(address.error().description());
    }
    // Idle beyond the idle time while the server was down: forgotten now.
    if (idle_seconds != 0 && now - row.last_active >= idle_seconds) {
      gone.push_back(row.number);
      return {};
    }
    // Every other client stored is taken over, bound or not: they were given out already.
    clients.take_over(row.number, *address, state.activity.stamp_of(row.last_active));
    return {};
  });
  if (!loaded) {
    clients.undo_held();
    return loaded;
  }
  clients.skip_to(*next);
  clients.give_out_held();
  clients.count_forgotten(ForgetReason::idle, gone.size());
  expired.insert(expired.end(), gone.begin(), gone.end());
  return {};
}

Registrar::Registrar(SharedState& state, store::StateFile& file, Port& port, eventlog::Logger& log)
    : state_(state),
      file_(file),
      port_(port),
      log_(log),
      queue_(state.admission),
      texts_(kMostPerCommit),
      sweep_(state),
      replies_(kMostPerCommit) {
  senders_.reserve(kMostPerCommit);
  outcomes_.reserve(kMostPerCommit);
  rows_.reserve(kMostPerCommit);
  activities_.reserve(sweep_.swept().active.capacity());
}

Registrar::~Registrar() {
  stop();
}

void Registrar::remove(const std::vector<std::int64_t>& numbers) {
  std::vector<std::int64_t>& forgotten = sweep_.swept().forgotten;
  forgotten.insert(forgotten.end(), numbers.begin(), numbers.end());
}

bool Registrar::commit_queued(bool wait) {
  senders_.clear();
  // While a pass is under way its next part is due at once.
  const auto longest =
      wait && !sweep_.under_way() ? ActivityClock::kTick : std::chrono::milliseconds::zero();
  if (!queue_.take(senders_, kMostPerCommit, longest)) {
    return false;
  }
  sweep_part();
  hold_back_round();
  // Durable before acknowledged: no registration's number is given out, and no reply
  // leaves, before its commit.
  if (const Status saved = commit_round(); saved) {
    state_.clients.give_out_held();
    sweep_.swept().clear();
  } else {
    undo_round(saved.error());
  }
  for (const Outcome& outcome : outcomes_) {
    counters_.count(outcome);
  }
  send_and_report(port_, replies_, outcomes_, senders_, log_, counters_);
  sweep_.report(log_);
  return true;
}

void Registrar::sweep_part() {
  const ClientTable::Swept& swept = sweep_.swept();
  if (!swept.forgotten.empty() || !swept.active.empty()) {
    // The activity clock moves on all the same, for the registrations of this round.
    (void)state_.activity.advance();
    return;
  }
  (void)sweep_.step();
}

void Registrar::hold_back_round() {
  outcomes_.assign(senders_.size(), Outcome{});
  rows_.clear();
  replies_.clear();
  const std::int64_t registered_at = state_.activity.wall_seconds(state_.activity.now());
  std::array<char, protocol::kMaxInt64Chars> digits{};
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    const net::Address& sender = senders_[i];
    ClientTable::Registration held;
    try {
      held = state_.clients.hold_back(sender, sweep_.swept().forgotten);
      if (held.refusal.kind == Refusal::Kind::too_many_clients &&
          state_.clients.wants_candidates()) {
        // The clients idle the longest that the last pass found are all taken: a pass now
        // finds the next, on this thread, which the workers never wait for.
        sweep_.finish_pass();
        held = state_.clients.hold_back(sender, sweep_.swept().forgotten);
      }
    } catch (const std::bad_alloc&) {
      held.refusal.kind = Refusal::Kind::out_of_memory;
    }
    if (held.refusal) {
      outcomes_[i].refusal = held.refusal;
      state_.admission.registration_undone(sender);
      continue;
    }
    outcomes_[i].reply = {.kind = Reply::Kind::registration, .client_number = *held.number};
    rows_.push_back({*held.number, sender.format_exact(texts_[i]), registered_at});
    // A round holds no more replies than the batch has room for.
    (void)replies_.add(protocol::format_registration_reply(*held.number, digits), sender);
  }
}

Status Registrar::commit_round() {
  const ClientTable::Swept& swept = sweep_.swept();
  if (rows_.empty() && swept.forgotten.empty() && swept.active.empty()) {
    return {};
  }
  activities_.clear();
  for (const ClientActivity& active : swept.active) {
    activities_.push_back({active.number, state_.activity.wall_seconds(active.stamp)});
  }
  Status saved;
  const auto began = std::chrono::steady_clock::now();
  try {
    saved = file_.add(rows_, {activities_, swept.forgotten});
  } catch (const std::bad_alloc&) {
    saved = system_failure("keeping the registrations", ENOMEM);
  }
  counters_.count_commit(std::chrono::steady_clock::now() - began, saved.ok());
  // The server's own upkeep, which no sender names: an I/O error in it makes the file suspect
  // as a group's does, told with the rest below.
  if (saved && !swept.forgotten.empty()) {
    if (const Status reclaimed = file_.reclaim(); !reclaimed) {
      log_.error(eventlog::rate_limited, "shrinking state", "error", reclaimed.error());
    }
  }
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
  if (!told) {
    // A commit of the sweep's rows alone.
    log_.error(eventlog::rate_limited, "saving client", "error", failure);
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
  } else {
    while (commit_queued(false)) {
    }
  }
  if (std::exchange(stopped_, true)) {
    return;
  }
  // The rows of the clients forgotten last, and the activities found last.
  senders_.clear();
  outcomes_.clear();
  rows_.clear();
  if (const Status saved = commit_round(); !saved) {
    undo_round(saved.error());
  }
  sweep_.report(log_, /*now=*/true);
}

}  // namespace circle::server
