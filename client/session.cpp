#include "client/session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/answer.hpp"
#include "client/terminal.hpp"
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

// "5 s" or "300 ms", as the event log shows a time-out.
std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return std::to_string(duration.count() / 1000) + " s";
  }
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

Session::Session(net::Socket& conn, eventlog::Logger& log, Settings settings)
    : conn_(conn), log_(log), settings_(settings) {}

Session::~Session() = default;

std::int64_t Session::globalpackage() {
  const std::lock_guard lock(state_.lock);
  return state_.globalpackage;
}

Status Session::register_client() {
  if (const Status sent = conn_.send(protocol::kRegistration); !sent) {
    log_.error("sending request to server", "error", sent.error());
  }
  const Result<std::size_t> received = conn_.receive(buf_, settings_.registration_timeout);
  if (!received) {
    if (received.error().kind() == ErrorKind::timeout) {
      const Error late(ErrorKind::timeout,
                       "no registration reply within " + describe(settings_.registration_timeout));
      log_.error("receiving answer from server", "error", late);
      return late;
    }
    log_.error("receiving answer from server", "error", received.error());
    return received.error();
  }
  if (*received == 0) {
    const Error empty(ErrorKind::protocol, "the registration reply was empty");
    log_.error("receiving answer from server", "error", empty);
    return empty;
  }
  state_.client.assign(buf_.data(), *received);
  return {};
}

Status Session::run(std::uint64_t n, std::FILE* in, std::FILE* out) {
  for (std::uint64_t pass = 0; pass < n; ++pass) {
    const std::int64_t x = draw_(generator_);
    Request request{static_cast<std::int64_t>(pass), 0, 0, 0, 0};
    const Result<bool> centre = ask(kCentrePrompt, request.point1x, request.point1y, in, out);
    if (!centre || !*centre) {
      return ended(centre);
    }
    const Result<bool> point = ask(kPointPrompt, request.point2x, request.point2y, in, out);
    if (!point || !*point) {
      return ended(point);
    }
    if (Status written = write_line(out, ""); !written) {
      log_.error("writing output", "error", written.error());
      return written;
    }

    Transmission first;
    {
      const std::lock_guard lock(state_.lock);
      first = transmit_locked(request);
    }
    if (!report(first, &x)) {
      continue;
    }

    Result<std::string> result = read(buf_, request);
    if (!result) {
      return result.error();
    }
    if (Status written = write_line(out, *result); !written) {
      log_.error("writing output", "error", written.error());
      return written;
    }
    log_.info("successful interaction with server", "result", *result);
  }
  return {};
}

Result<bool> Session::ask(std::string_view prompt, std::int64_t& a, std::int64_t& b, std::FILE* in,
                          std::FILE* out) {
  for (;;) {
    if (const Status written = write_line(out, prompt); !written) {
      log_.error("writing output", "error", written.error());
      return written.error();
    }
    NumberRead number = read_number(in);
    if (number.kind == NumberRead::Kind::number) {
      a = number.value;
      number = read_number(in);
    }
    if (number.kind == NumberRead::Kind::number) {
      b = number.value;
      return true;
    }
    if (number.kind == NumberRead::Kind::end) {
      return false;
    }
    log_.error("reading input", "error", eventlog::Failure{number.error});
    if (number.kind == NumberRead::Kind::failed) {
      return Error(ErrorKind::system, number.error);
    }
  }
}

Result<std::string> Session::read(std::span<char, protocol::kReceiveLimit> buf,
                                  const Request& request) {
  // A loop, not recursion: a stream of answers to other requests must not deepen the stack.
  for (;;) {
    auto cond = std::make_shared<WaitFlag>();
    timer::Timer timer = get(cond, request);
    const Result<std::size_t> received = conn_.receive(buf);
    {
      const std::lock_guard lock(state_.lock);
      cond->set = false;  // from here on no callback of this wait sends
    }
    // Outside the lock: a callback of this chain may be waiting for it. Later timers of the
    // chain are left to fire; they find the flag clear and end the chain.
    timer.stop();
    if (!received) {
      log_.error("receiving answer from server", "error", received.error());
      return received.error();
    }
    const std::optional<Answer> answer =
        parserequest(std::string_view(buf.data(), *received), log_);
    if (answer && answer->packagenum == request.numpackage) {
      return std::string(answer->yStr);
    }
  }
}

timer::Timer Session::get(std::shared_ptr<WaitFlag> cond, const Request& request) {
  return timers_.arm(settings_.period,
                     [this, cond = std::move(cond), request] { retransmit(cond, request); });
}

void Session::retransmit(const std::shared_ptr<WaitFlag>& cond, const Request& request) {
  Transmission copy;
  {
    const std::lock_guard lock(state_.lock);
    if (!cond->set) {
      return;
    }
    copy = transmit_locked(request);
  }
  if (report(copy, nullptr)) {
    get(cond, request);
  }
}

Session::Transmission Session::transmit_locked(const Request& request) {
  const protocol::Request tojson{request.numpackage, state_.globalpackage, request.point1x,
                                 request.point1y,    request.point2x,      request.point2y,
                                 state_.client};
  std::array<char, protocol::encoded_request_bound(protocol::kReceiveLimit)> out{};
  const Result<std::string_view> encoded = protocol::encode_request(tojson, out);
  if (!encoded) {
    return {Transmission::Kind::encode_failed, 0, encoded.error().description()};
  }
  if (encoded->size() > kRequestLimit) {
    return {Transmission::Kind::too_long, encoded->size(), {}};
  }
  const Status sent = conn_.send(*encoded);
  ++state_.globalpackage;
  if (!sent) {
    return {Transmission::Kind::send_failed, encoded->size(), sent.error().description()};
  }
  return {Transmission::Kind::sent, encoded->size(), {}};
}

bool Session::report(const Transmission& transmission, const std::int64_t* x) {
  switch (transmission.kind) {
    case Transmission::Kind::sent:
      return true;
    case Transmission::Kind::send_failed:
      if (x != nullptr) {
        log_.error("sending request to server", "error", eventlog::Failure{transmission.error}, "x",
                   *x);
      } else {
        log_.error("sending request to server", "error", eventlog::Failure{transmission.error});
      }
      return true;
    case Transmission::Kind::too_long:
      log_.error("request too long", "bytes", transmission.bytes, "limit", kRequestLimit);
      return false;
    case Transmission::Kind::encode_failed:
      log_.error("sending request to server", "error", eventlog::Failure{transmission.error});
      return false;
  }
  return false;
}

}  // namespace circle::client
