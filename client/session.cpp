#include "client/session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/answer.hpp"
#include "client/terminal.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"

namespace circle::client {
namespace {

// The end of a run that the terminal decided: the end of the input is a normal end.
Status ended(const Result<bool>& asked) {
  if (!asked) {
    return asked.error();
  }
  return {};
}

// True when a receive failed because nothing listens at the server's port.
bool is_refused(const Error& error) {
  return error.kind() == ErrorKind::system && error.system_error() == ECONNREFUSED;
}

// True when `reply` can be a client number text that a server gave: not empty, and without the
// comma of every answer and notice. One rule for the registration at start-up and for every
// registration after: a late answer or notice from the server's address is no client text.
bool is_client_text(std::string_view reply) {
  return !reply.empty() && reply.find(',') == std::string_view::npos;
}

// "5 s" or "300 ms", as the event log shows a time-out.
std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return std::to_string(duration.count() / 1000) + " s";
  }
  return std::to_string(duration.count()) + " ms";
}

// A number beyond the 64-bit range is used as its nearer limit: the person is told why the
// area is what it is. The limit goes as its digits, which a terminal's layout would show in
// exponent form as a number.
void warn_if_out_of_range(eventlog::Logger& log, const NumberRead& read) {
  if (read.out_of_range) {
    log.warn("number out of range", "input", read.typed, "used", std::to_string(read.value));
  }
}

}  // namespace

Session::Session(net::ConnectedSocket& socket, net::Wakeup& wakeup, eventlog::Logger& log,
                 Settings settings, std::unique_ptr<timer::Scheduler> timers)
    : socket_(socket),
      wakeup_(wakeup),
      log_(log),
      settings_(settings),
      timers_(std::move(timers)) {}

Session::~Session() = default;

std::int64_t Session::counter() {
  const std::lock_guard lock(state_.lock);
  return state_.counter;
}

std::string Session::client() {
  const std::lock_guard lock(state_.lock);
  return state_.client;
}

Status Session::register_client() {
  if (const Status sent = socket_.send(protocol::kRegistration); !sent) {
    log_.error("sending request to server", "error", sent.error());
  }
  const Result<std::string_view> reply = receive_registration_reply(
      receive_buffer_, std::chrono::steady_clock::now() + settings_.registration_timeout);
  if (!reply) {
    if (reply.error().kind() == ErrorKind::timeout) {
      const Error late(ErrorKind::timeout,
                       "no registration reply within " + describe(settings_.registration_timeout));
      log_.error("receiving answer from server", "error", late);
      return late;
    }
    log_.error("receiving answer from server", "error", reply.error());
    return reply.error();
  }
  const std::lock_guard lock(state_.lock);
  state_.client.assign(*reply);
  return {};
}

Result<std::string_view> Session::receive_registration_reply(
    std::span<char, protocol::kReceiveLimit> buffer,
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return Error(ErrorKind::timeout, "no registration reply");
    }
    const Result<std::size_t> received = socket_.receive(buffer, left);
    if (!received) {
      return received.error();
    }
    const std::string_view reply(buffer.data(), *received);
    if (is_client_text(reply)) {
      return reply;
    }
  }
}

Status Session::run(std::uint64_t n, std::FILE* in, std::FILE* out) {
  for (std::uint64_t pass = 0; pass < n; ++pass) {
    const std::int64_t pass_draw = draw_(generator_);
    Request request{static_cast<std::int64_t>(pass), 0, 0, 0, 0};
    const Result<bool> centre = ask(kCentrePrompt, request.centre_x, request.centre_y, in, out);
    if (!centre || !*centre) {
      return ended(centre);
    }
    const Result<bool> point = ask(kPointPrompt, request.on_circle_x, request.on_circle_y, in, out);
    if (!point || !*point) {
      return ended(point);
    }
    if (Status written = write_output(out, ""); !written) {
      return written;
    }

    Transmission first;
    {
      const std::lock_guard lock(state_.lock);
      first = transmit_locked(request);
    }
    report(first, pass_draw);
    if (!first.made()) {
      continue;
    }

    const Result<std::optional<std::string>> area_text = await_answer(receive_buffer_, request);
    if (!area_text) {
      return area_text.error();
    }
    if (!area_text->has_value()) {
      continue;  // a re-send could not be made, which its timer logged: no area for this pass
    }
    const std::string_view area = **area_text;
    if (Status written = write_output(
            out, settings_.output_is_terminal ? shown_on_terminal(area) : std::string(area));
        !written) {
      return written;
    }
    log_.info("successful interaction with server", "result", **area_text);
  }
  return {};
}

Status Session::write_output(std::FILE* out, std::string_view line) {
  Status written = write_line(out, line);
  if (!written) {
    log_.error("writing output", "error", written.error());
  }
  return written;
}

Result<bool> Session::ask(std::string_view prompt, std::int64_t& a, std::int64_t& b, std::FILE* in,
                          std::FILE* out) {
  for (;;) {
    if (const Status written = write_output(out, prompt); !written) {
      return written.error();
    }
    Result<NumberRead> number = read_number(in);
    if (number && number->kind == NumberRead::Kind::number) {
      a = number->value;
      warn_if_out_of_range(log_, *number);
      number = read_number(in);
    }
    if (!number) {
      log_.error("reading input", "error", number.error());
      return number.error();
    }
    if (number->kind == NumberRead::Kind::number) {
      b = number->value;
      warn_if_out_of_range(log_, *number);
      return true;
    }
    if (number->kind == NumberRead::Kind::end) {
      return false;
    }
    log_.error("reading input", "error", eventlog::Failure{number->junk});
  }
}

Result<std::optional<std::string>> Session::await_answer(
    std::span<char, protocol::kReceiveLimit> buffer, const Request& request) {
  auto awaited = std::make_shared<AwaitedRequest>();
  awaited->first_copy_at = timers_->now();
  awaited->first_counter = counter() - 1;  // the first copy has been counted
  awaited->next_copy_at = awaited->first_copy_at + settings_.period;
  timer::Timer warning = arm_warning_timer(awaited, settings_.first_warning);
  Result<std::optional<std::string>> outcome = receive_answer(buffer, request, awaited);
  {
    const std::lock_guard lock(state_.lock);
    awaited->awaited = false;  // from here on no warning of this request is logged
  }
  // Outside the lock, as for the re-send timers; a later warning timer finds the flag clear.
  warning.stop();
  return outcome;
}

Result<std::optional<std::string>> Session::receive_answer(
    std::span<char, protocol::kReceiveLimit> buffer, const Request& request,
    const std::shared_ptr<AwaitedRequest>& awaited) {
  bool refusal_told = false;
  // A loop, not recursion: a stream of answers to other requests must not deepen the stack.
  for (;;) {
    auto wait_flag = std::make_shared<WaitFlag>();
    timer::Timer timer = arm_resend_timer(wait_flag, awaited, request, until_next_copy(*awaited));
    const Result<std::optional<std::size_t>> received = socket_.receive_or_wake(buffer, wakeup_);
    bool abandoned = false;
    bool unanswered = false;
    {
      const std::lock_guard lock(state_.lock);
      wait_flag->set = false;  // from here on no callback of this wait sends
      abandoned = wait_flag->abandoned;
      unanswered = wait_flag->unanswered;
    }
    // Outside the lock: a callback of this chain may be waiting for it. Later timers of the
    // chain are left to fire; they find the flag clear and end the chain.
    timer.stop();
    // Registering again, and why: the server's notice, or copies gone unanswered.
    std::optional<std::string> reason;
    if (unanswered) {
      reason = "no answer";
    }
    if (!received) {
      // A refused port: nothing listens there now; a restarted server answers a later copy.
      if (!report_receive_failure(received.error(), refusal_told)) {
        return received.error();
      }
    } else if (received->has_value()) {
      const std::optional<Answer> answer =
          split_answer(std::string_view(buffer.data(), **received), log_);
      if (answer && answer->request_number == request.request_number) {
        return std::optional<std::string>(answer->area_text);  // even when it came at the end
      }
      if (answer && may_register_again(*answer)) {
        reason = std::string(answer->area_text);
      }
    }
    if (abandoned) {
      return std::optional<std::string>();
    }
    if (reason) {
      const Result<bool> resent =
          register_again_and_resend(buffer, request, *awaited, *reason, unanswered, refusal_told);
      if (!resent) {
        return resent.error();
      }
      if (!*resent) {
        return std::optional<std::string>();  // the new client text made it too long
      }
    }
    // Another request's answer, a datagram that is none, or a wake-up that came too late for
    // an earlier wait, which had ended by then: a new wait begins, its re-send due when the
    // last copy's period ends.
  }
}

std::chrono::nanoseconds Session::until_next_copy(const AwaitedRequest& awaited) {
  const timer::Clock::time_point now = timers_->now();
  timer::Clock::time_point due;
  {
    const std::lock_guard lock(state_.lock);
    due = awaited.next_copy_at;
  }
  return std::max(std::chrono::nanoseconds::zero(), due - now);
}

bool Session::report_receive_failure(const Error& error, bool& refusal_told) {
  const bool refused = is_refused(error);
  if (!refused || !refusal_told) {
    log_.error("receiving answer from server", "error", error);
  }
  refusal_told = refusal_told || refused;
  return refused;
}

bool Session::may_register_again(const Answer& answer) {
  const std::optional<std::string_view> named =
      protocol::unknown_client_named(answer.request_number, answer.area_text);
  if (!named || *named != client()) {
    return false;
  }
  // Every copy in flight may bring a notice: one registration a period answers them all.
  return !registered_again_at_ || timers_->now() - *registered_again_at_ >= settings_.period;
}

Result<bool> Session::register_again(std::span<char, protocol::kReceiveLimit> buffer,
                                     std::string_view reason, bool& refusal_told) {
  registered_again_at_ = timers_->now();
  log_.warn("registering again", "client", client(), "reason", reason);
  for (int copy = 0; copy < settings_.reregistration_copies; ++copy) {
    if (const Status sent = socket_.send(protocol::kRegistration); !sent) {
      log_.error("sending request to server", "error", sent.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + settings_.reregistration_wait;
    for (;;) {
      // Answers and notices to copies still in flight are passed over.
      const Result<std::string_view> reply = receive_registration_reply(buffer, deadline);
      if (reply) {
        const std::lock_guard lock(state_.lock);
        state_.client.assign(*reply);
        return true;
      }
      if (reply.error().kind() == ErrorKind::timeout) {
        break;
      }
      if (!report_receive_failure(reply.error(), refusal_told)) {
        return reply.error();
      }
    }
  }
  const Error late(ErrorKind::timeout,
                   "no registration reply to " + std::to_string(settings_.reregistration_copies) +
                       " copies, " + describe(settings_.reregistration_wait) + " apart");
  log_.error("receiving answer from server", "error", late);
  return false;
}

Result<bool> Session::register_again_and_resend(std::span<char, protocol::kReceiveLimit> buffer,
                                                const Request& request, AwaitedRequest& awaited,
                                                std::string_view reason, bool copy_due,
                                                bool& refusal_told) {
  const Result<bool> registered = register_again(buffer, reason, refusal_told);
  if (!registered) {
    return registered.error();
  }
  if (!*registered && !copy_due) {
    return true;
  }
  const timer::Clock::time_point now = timers_->now();
  Transmission copy;
  {
    const std::lock_guard lock(state_.lock);
    copy = transmit_locked(request);
    awaited.next_copy_at = now + settings_.period;
  }
  report(copy, std::nullopt);
  return copy.made();
}

timer::Timer Session::arm_resend_timer(std::shared_ptr<WaitFlag> wait_flag,
                                       std::shared_ptr<AwaitedRequest> awaited,
                                       const Request& request, std::chrono::nanoseconds delay) {
  return timers_->arm(delay, [this, wait_flag = std::move(wait_flag), awaited = std::move(awaited),
                              request] { resend(wait_flag, awaited, request); });
}

void Session::resend(const std::shared_ptr<WaitFlag>& wait_flag,
                     const std::shared_ptr<AwaitedRequest>& awaited, const Request& request) {
  const timer::Clock::time_point now = timers_->now();
  Transmission copy;
  bool unanswered = false;
  {
    const std::lock_guard lock(state_.lock);
    if (!wait_flag->set) {
      return;
    }
    // While a request is awaited, only its own copies move the counter. Registering takes
    // receives, which are the main thread's: it is woken to register and send this copy.
    unanswered = !awaited->registered_unanswered && state_.counter - awaited->first_counter >=
                                                        settings_.copies_before_registering_again;
    if (unanswered) {
      awaited->registered_unanswered = true;
      wait_flag->unanswered = true;
    } else {
      copy = transmit_locked(request);
      awaited->next_copy_at = now + settings_.period;
      // A copy that cannot be made now cannot be made later either, and without a chain the
      // wait would receive for ever when the first copy or its answer was lost.
      wait_flag->abandoned = !copy.made();
    }
  }
  if (!unanswered) {
    report(copy, std::nullopt);
    if (copy.made()) {
      arm_resend_timer(wait_flag, awaited, request, settings_.period);
      return;
    }
  }
  if (const Status woken = wakeup_.signal(); !woken) {
    log_.error("waking the answer wait", "error", woken.error());
  }
}

timer::Timer Session::arm_warning_timer(std::shared_ptr<AwaitedRequest> awaited,
                                        std::chrono::nanoseconds delay) {
  return timers_->arm(delay, [this, awaited = std::move(awaited)] { warn_still_waiting(awaited); });
}

void Session::warn_still_waiting(const std::shared_ptr<AwaitedRequest>& awaited) {
  std::int64_t copies = 0;
  {
    const std::lock_guard lock(state_.lock);
    if (!awaited->awaited) {
      return;
    }
    // While a request is awaited, only its own copies move the counter.
    copies = state_.counter - awaited->first_counter;
  }
  // The entry is written outside the lock, so a slow terminal never holds up a re-send.
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(timers_->now() - awaited->first_copy_at);
  log_.warn("still waiting for answer", "seconds", waited.count(), "copies", copies);
  arm_warning_timer(awaited, settings_.warning_period);
}

Session::Transmission Session::transmit_locked(const Request& request) {
  const protocol::Request record{request.request_number, state_.counter,      request.centre_x,
                                 request.centre_y,       request.on_circle_x, request.on_circle_y,
                                 state_.client};
  std::array<char, protocol::encoded_request_bound(protocol::kReceiveLimit)> datagram{};
  const Result<std::string_view> encoded = protocol::encode_request(record, datagram);
  if (!encoded) {
    return {Transmission::Kind::encode_failed, 0, encoded.error()};
  }
  if (encoded->size() > kRequestLimit) {
    return {Transmission::Kind::too_long, encoded->size(), std::nullopt};
  }
  const Status sent = socket_.send(*encoded);
  ++state_.counter;
  if (!sent) {
    return {Transmission::Kind::send_failed, encoded->size(), sent.error()};
  }
  return {Transmission::Kind::sent, encoded->size(), std::nullopt};
}

void Session::report(const Transmission& transmission, std::optional<std::int64_t> pass_draw) {
  switch (transmission.kind) {
    case Transmission::Kind::sent:
      return;
    case Transmission::Kind::send_failed:
      if (pass_draw) {
        log_.error("sending request to server", "error", *transmission.error, "x", *pass_draw);
      } else {
        log_.error("sending request to server", "error", *transmission.error);
      }
      return;
    case Transmission::Kind::too_long:
      log_.error("request too long", "bytes", transmission.bytes, "limit", kRequestLimit);
      return;
    case Transmission::Kind::encode_failed:
      log_.error("sending request to server", "error", *transmission.error);
      return;
  }
}

}  // namespace circle::client
