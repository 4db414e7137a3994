// One run of the client against a server: the registration, the request loop and the wait for
// each answer with its re-send timers. The program wires it to standard input, standard
// output, a socket connected to the server and a timer queue with a thread of its own; tests
// wire it to temporary files, a fake server on the loopback interface and a timer queue whose
// clock they move by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "client/answer.hpp"
#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/wakeup.hpp"
#include "protocol/datagram.hpp"
#include "result/result.hpp"
#include "timer/timer.hpp"

namespace circle::client {

// The longest request datagram that reaches the server whole.
inline constexpr std::size_t kRequestLimit = protocol::kReceiveLimit;

// How a run behaves: the program uses the default timings and tells whether its output is a
// terminal.
struct Settings {
  // An unanswered request is re-sent this long after its wait began or its last copy left.
  std::chrono::nanoseconds period = std::chrono::seconds(5);
  // How long the registration reply is awaited.
  std::chrono::milliseconds registration_timeout = std::chrono::seconds(5);
  // Registering again, after the server said it does not know this client: "conn" is sent
  // up to `reregistration_copies` times, each copy's reply awaited this long.
  std::chrono::milliseconds reregistration_wait = std::chrono::seconds(1);
  int reregistration_copies = 5;
  // A pass whose copies, this many in all, are still unanswered a period after the last of
  // them registers again, once a pass, before its next copy: a server that has lost this
  // client's state (a forged counter, a lost notice) then costs it one period more.
  int copies_before_registering_again = 3;
  // While an answer is awaited, Warning "still waiting for answer" is logged this long after
  // the request's first copy, and then every `warning_period`.
  std::chrono::nanoseconds first_warning = std::chrono::seconds(30);
  std::chrono::nanoseconds warning_period = std::chrono::seconds(60);
  // The output is a terminal: area texts are written as shown_on_terminal() shows them, so a
  // server cannot control the person's terminal. Off a terminal they are written unchanged.
  bool output_is_terminal = false;
};

// What every copy of one request carries besides the counter and the client number text.
struct Request {
  std::int64_t request_number = 0;  // the pass, from 0
  std::int64_t centre_x = 0;
  std::int64_t centre_y = 0;
  std::int64_t on_circle_x = 0;  // a point that the circle passes through
  std::int64_t on_circle_y = 0;
};

// The wait flag of one answer wait: set while the wait's receive is under way. Shared by the
// wait and every timer of its chain, it lives until the last of them lets it go. Read and
// written only under RunState::lock.
struct WaitFlag {
  bool set = true;
  // A re-send of the wait could not be made (it would not fit in a datagram): the timer that
  // found so has ended the chain and woken the wait, which ends without an answer.
  bool abandoned = false;
  // The request's copies have gone unanswered (Settings::copies_before_registering_again):
  // the timer that found so has sent nothing, ended the chain and woken the wait, which
  // registers again and sends the copy that was due itself.
  bool unanswered = false;
};

// One request whose answer is awaited, across the waits it starts over with: shared by its
// waits and the timers of its re-send and warning chains, it lives until the last of them
// lets it go.
struct AwaitedRequest {
  // Read and written only under RunState::lock:
  bool awaited = true;
  // When the next copy is due: a period after the last copy left, whatever datagrams the
  // waits have passed over since.
  timer::Clock::time_point next_copy_at;
  bool registered_unanswered = false;  // the pass has registered again for want of an answer
  // Written before any timer holds it:
  timer::Clock::time_point first_copy_at;
  std::int64_t first_counter = 0;  // the counter value the first copy carried
};

// A client run. Not copyable; the socket, the wake-up and the logger must outlive it. It owns its
// timer queue, which it destroys first: any re-send timer still pending is dropped at once and a
// callback that is running is waited for, so once the session is gone nothing sends on the
// socket.
class Session {
 public:
  // `wakeup` is the one the re-send timers signal to end a wait that is receiving on
  // `socket`.
  Session(net::ConnectedSocket& socket, net::Wakeup& wakeup, eventlog::Logger& log,
          Settings settings = {},
          std::unique_ptr<timer::Scheduler> timers = std::make_unique<timer::TimerQueue>());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the registration datagram once and keeps the reply, unchanged, as the client number
  // text. A datagram that cannot be a reply (empty, or holding a comma, as answers and
  // notices do) is passed over. No reply within the time-out and a failed receive are logged
  // as Error "receiving answer from server" and returned as failures: the server could not
  // answer this run's requests. A failed send is logged and the reply awaited all the same.
  Status register_client();

  // Runs `n` passes: reads a circle from `in` after the prompts on `out`, sends the request,
  // waits for its answer (re-sending it every period) and writes the area text to `out`
  // (escaped on a terminal, see Settings).
  // Unreadable input is logged as Error "reading input" and the same prompt asked again; the
  // end of the input ends the run early, successfully, without sending an incomplete pass. A
  // request too long to reach the server whole is logged and skipped, whether its first copy
  // or a re-send is too long. Fails, after logging, when an answer cannot be received (other
  // than for a refused port, which the wait outlasts) or the streams fail.
  Status run(std::uint64_t n, std::FILE* in, std::FILE* out);

  // The transmission counter: how many request datagrams this run has sent.
  [[nodiscard]] std::int64_t counter();
  // The client number text the last registration received.
  [[nodiscard]] std::string client();

 private:
  // How one send of a request went.
  struct Transmission {
    enum class Kind : std::uint8_t { sent, send_failed, too_long, encode_failed };
    Kind kind = Kind::sent;
    std::size_t bytes = 0;
    std::optional<Error> error;  // for send_failed and encode_failed

    // True when the copy left, or its send was at least tried.
    [[nodiscard]] bool made() const noexcept {
      return kind == Kind::sent || kind == Kind::send_failed;
    }
  };

  // Waits for the answer to `request`, whose first copy has just been sent and counted, and
  // returns its area text. Arms a re-send timer per wait, for when the next copy is due (a
  // period after the last one); a datagram that is not the answer (another request number,
  // one that does not read, no comma) starts a new wait. Returns nothing when a re-send could not
  // be made (logged by the timer): the request cannot be answered. A receive refused because
  // nothing listens at the server's port is logged once per call (Error "receiving answer
  // from server") and waited through, re-sending every period as for a lost datagram: the
  // server may be restarting. Any other failed receive is logged and returned.
  // A re-registration notice for this run's client text (the server does not know it, for
  // instance after a new address from a NAT or a restart without its state) makes it
  // register again, at most once a period: Warning "registering again" with "client" (the
  // old text) and "reason"; "conn" is sent as Settings says, and on a reply the request is
  // re-sent at once under the new client text, which later passes keep. Without a reply it
  // logs Error "receiving answer from server" and goes on waiting and re-sending as before.
  // A pass whose copies go unanswered (Settings::copies_before_registering_again) registers
  // again the same way, once, with "reason" "no answer", and sends its next copy under the new
  // text, or the old one without a reply. While it waits, a warning chain logs Warning "still
  // waiting for answer" with "seconds" (since the first copy) and "copies" (sent so far) after
  // `first_warning` and then every `warning_period`.
  Result<std::optional<std::string>> await_answer(std::span<char, protocol::kReceiveLimit> buffer,
                                                  const Request& request);
  // Arms one re-send timer for the wait of `wait_flag`: `delay` from now it re-sends `request`
  // with the counter's value at that moment, unless the flag is clear by then, and arms the
  // next timer of the chain a period later. When the copy cannot be made (too long, or not
  // encodable) it logs so, marks the wait abandoned and wakes it instead; when the request's
  // copies have gone unanswered it marks the wait so and wakes it.
  timer::Timer arm_resend_timer(std::shared_ptr<WaitFlag> wait_flag,
                                std::shared_ptr<AwaitedRequest> awaited, const Request& request,
                                std::chrono::nanoseconds delay);
  // How long until the next copy of `awaited` is due; zero when it is due already.
  std::chrono::nanoseconds until_next_copy(const AwaitedRequest& awaited);
  // Fills in the counter and the client number text, encodes, sends and increments the
  // counter. The caller holds state_.lock. Nothing is sent or counted when the request does
  // not fit.
  Transmission transmit_locked(const Request& request);
  // Logs a transmission's failure, with "x" `pass_draw` when a first send failed.
  void report(const Transmission& transmission, std::optional<std::int64_t> pass_draw);
  // The body of every re-send timer.
  void resend(const std::shared_ptr<WaitFlag>& wait_flag,
              const std::shared_ptr<AwaitedRequest>& awaited, const Request& request);
  // The waits of await_answer, one after the other, until one ends it.
  Result<std::optional<std::string>> receive_answer(std::span<char, protocol::kReceiveLimit> buffer,
                                                    const Request& request,
                                                    const std::shared_ptr<AwaitedRequest>& awaited);
  // Logs a failed receive while an answer is awaited, a refused port only while
  // `refusal_told` is false, which it then sets: true for a refused port, which the wait
  // outlasts, false for a failure that ends it.
  bool report_receive_failure(const Error& error, bool& refusal_told);
  // True when `answer` is a re-registration notice for this run's client text and no
  // registering again began within the last period.
  bool may_register_again(const Answer& answer);
  // Registers again for `reason`: true when a new client text was taken. A refused receive is
  // logged only while `refusal_told` is false, which it then sets. Fails on any other failed
  // receive.
  Result<bool> register_again(std::span<char, protocol::kReceiveLimit> buffer,
                              std::string_view reason, bool& refusal_told);
  // Registers again for `reason` and then sends a copy of `request` at once: under the new
  // client text, or, without a reply, only when `copy_due`. False when that copy cannot be
  // made (the pass ends); fails as register_again() does.
  Result<bool> register_again_and_resend(std::span<char, protocol::kReceiveLimit> buffer,
                                         const Request& request, AwaitedRequest& awaited,
                                         std::string_view reason, bool copy_due,
                                         bool& refusal_told);
  // Receives until `deadline` for a registration reply, passing over every datagram that
  // cannot be one: the reply, or the failed receive (ErrorKind::timeout at the deadline).
  Result<std::string_view> receive_registration_reply(
      std::span<char, protocol::kReceiveLimit> buffer,
      std::chrono::steady_clock::time_point deadline);
  // Arms the next timer of the warning chain of `awaited`, `delay` from now.
  timer::Timer arm_warning_timer(std::shared_ptr<AwaitedRequest> awaited,
                                 std::chrono::nanoseconds delay);
  // The body of every warning timer.
  void warn_still_waiting(const std::shared_ptr<AwaitedRequest>& awaited);
  // Writes `line` and a line end to `out`; a failure is logged as Error "writing output".
  Status write_output(std::FILE* out, std::string_view line);
  // Writes `prompt` and reads two numbers into `a` and `b`, asking again after unreadable
  // input; false at the end of the input, a failure when a stream fails.
  Result<bool> ask(std::string_view prompt, std::int64_t& a, std::int64_t& b, std::FILE* in,
                   std::FILE* out);

  // The values the main thread and the timers' callbacks share.
  struct RunState {
    std::mutex lock;           // covers the counter, the client text, every wait flag and
                               // AwaitedRequest::awaited
    std::int64_t counter = 0;  // the transmission counter: the next copy carries it
    std::string client;        // written by each registration, read by every copy
  };

  net::ConnectedSocket& socket_;
  net::Wakeup& wakeup_;
  eventlog::Logger& log_;
  Settings settings_;
  RunState state_;
  std::array<char, protocol::kReceiveLimit> receive_buffer_{};
  // When the last registering again began, on the timers' clock; none before the first.
  std::optional<timer::Clock::time_point> registered_again_at_;
  std::mt19937 generator_;  // never seeded: every run draws the same values
  std::uniform_int_distribution<std::int64_t> draw_{0, 999};
  // Last, so it is destroyed first: no callback outlives the members it uses.
  std::unique_ptr<timer::Scheduler> timers_;
};

}  // namespace circle::client
