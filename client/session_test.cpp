#include "client/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/terminal.hpp"
#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/wakeup.hpp"
#include "protocol/request.hpp"
#include "timer/timer.hpp"

namespace circle::client {
namespace {

using namespace std::chrono_literals;

// The re-send period, as the program has it: the tests' clock only moves when they move it.
constexpr std::chrono::nanoseconds kPeriod = Settings{}.period;
// How long the fake server waits for a datagram it expects before the test fails.
constexpr auto kPatience = 5s;
// How long a run may take to end once the test has played its part.
constexpr auto kRunPatience = 30s;
// How long the fake server listens to make sure that nothing was sent. A send on the loopback
// interface is delivered by the time it returns, and a timer's callback has returned by the
// time the clock's advance does, so this only covers a delivery the system put off.
constexpr auto kQuiet = 50ms;

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { static_cast<void>(std::fclose(file)); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A server socket on the loopback interface that the test drives by hand.
class FakeServer {
 public:
  FakeServer() : socket_(bind()) {}

  [[nodiscard]] net::Address address() const { return *socket_.local_address(); }

  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kPatience) {
    std::string payload(512, '\0');
    const Result<std::size_t> received = socket_.receive(payload, timeout);
    if (!received) {
      return std::nullopt;
    }
    payload.resize(*received);
    return payload;
  }

  // The next datagram as a request record; fails the test when none comes or it is no request.
  protocol::Request receive_request() {
    const std::optional<std::string> payload = receive();
    EXPECT_TRUE(payload.has_value()) << "no request came";
    if (!payload) {
      return {};
    }
    protocol::RequestDecoder decoder;
    Result<protocol::Request> request = decoder.decode(*payload);
    EXPECT_TRUE(request.ok()) << *payload;
    return request.ok() ? *request : protocol::Request{};
  }

  void reply(std::string_view payload) { ASSERT_TRUE(socket_.send_to(payload, client_)); }

  // Plays a server that knows every client: registers "conn" as client 0 and answers every
  // request with the area 0, until no datagram comes within `quiet`.
  void answer_everything(std::chrono::milliseconds quiet) {
    while (const std::optional<std::string> payload = receive(quiet)) {
      if (*payload == "conn") {
        reply("0");
        continue;
      }
      protocol::RequestDecoder decoder;
      if (const Result<protocol::Request> request = decoder.decode(*payload)) {
        reply(std::to_string(request->Numpackage) + ",0.000000");
      }
    }
  }

  void set_client(const net::Address& client) { client_ = client; }

  // After this, the client's next send is refused, which fails its pending receive.
  void close() {
    static_cast<void>(socket_.close());
    closed_ = true;
  }
  // A server started again on the same port, knowing nothing of the one before.
  void reopen() {
    if (closed_) {
      socket_ = bind(address_);
      closed_ = false;
    }
  }

 private:
  static net::BoundSocket bind(const net::Address& address) {
    Result<net::BoundSocket> socket = net::BoundSocket::bind(address);
    EXPECT_TRUE(socket.ok());
    return std::move(*socket);
  }
  static net::BoundSocket bind() {
    Result<net::Address> loopback = net::resolve("127.0.0.1:0");
    EXPECT_TRUE(loopback.ok());
    return bind(*loopback);
  }

  net::BoundSocket socket_;
  net::Address address_ = *socket_.local_address();
  net::Address client_;
  bool closed_ = false;
};

// A session connected to a fake server, with streams in temporary files and timers on a clock
// that the test moves. The session runs on a thread of its own while the test plays the
// server; re-sends happen on the test's thread, inside advance().
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : SessionTest(Settings{}) {}
  // The registration time-out is always short, so a test of a missing reply is quick.
  explicit SessionTest(Settings settings)
      : socket_(connect(server_.address())),
        session_(socket_, wakeup_, log_, with_short_registration(settings), manual_clock()) {
    server_.set_client(*socket_.local_address());
  }

  void TearDown() override {
    if (!running_.valid()) {
      return;
    }
    // A test that failed half-way may leave the client waiting for an answer: a server that
    // answers everything ends each wait.
    server_.reopen();
    while (running_.wait_for(10ms) != std::future_status::ready) {
      timers_->advance(kPeriod);
      server_.answer_everything(10ms);
    }
  }

  // Waits until the session's wait has armed its first re-send timer, one period from now,
  // then moves the clock `by`. `due_already` counts the timers due at that moment before the
  // wait began: a chain whose last re-send left just as its answer came still has one.
  void advance_once_armed(std::chrono::nanoseconds by, std::size_t due_already = 0) {
    ASSERT_TRUE(timers_->await_pending_at(timers_->now() + kPeriod, due_already + 1))
        << "no re-send timer";
    timers_->advance(by);
  }

  // True when no datagram comes.
  bool nothing_sent() { return !server_.receive(kQuiet).has_value(); }

  // Registers as client `number` on the session's thread, answering the registration here.
  void register_as(std::string_view number) {
    std::future<Status> registered =
        std::async(std::launch::async, [this] { return session_.register_client(); });
    ASSERT_EQ(server_.receive(), "conn");
    server_.reply(number);
    ASSERT_TRUE(registered.get());
  }

  // Starts `n` passes over `typed` on the session's thread.
  void start(std::uint64_t n, const std::string& typed) {
    in_.reset(std::tmpfile());
    out_.reset(std::tmpfile());
    ASSERT_EQ(std::fwrite(typed.data(), 1, typed.size(), in_.get()), typed.size());
    std::rewind(in_.get());
    running_ = std::async(std::launch::async,
                          [this, n] { return session_.run(n, in_.get(), out_.get()); });
  }

  // Waits for the run to end; returns how it ended. A run that does not end fails the test
  // and, as nothing can stop its thread, ends the test program rather than hang it.
  Status finish() {
    if (running_.wait_for(kRunPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      std::abort();
    }
    return running_.get();
  }

  // What the run wrote to its output.
  std::string output() {
    std::rewind(out_.get());
    std::string text(std::size_t{64} * 1024, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out_.get()));
    return text;
  }

  // The messages of the event log entries so far, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const std::string& entry : sink_.entries()) {
      const std::size_t start = entry.find(R"("_m":")") + 6;
      found.push_back(entry.substr(start, entry.find('"', start) - start));
    }
    return found;
  }
  std::vector<std::string> entries() const { return sink_.entries(); }
  // True when an entry holds `text`.
  bool logged(std::string_view text) const {
    const std::vector<std::string> all = entries();
    return std::any_of(all.begin(), all.end(), [&](const std::string& entry) {
      return entry.find(text) != std::string::npos;
    });
  }

  FakeServer server_;
  eventlog::MemorySink sink_;
  // Warnings are written, as on a terminal.
  eventlog::Logger log_{"~", eventlog::Config{.level = eventlog::Level::warn}, sink_};
  net::ConnectedSocket socket_;
  net::Wakeup wakeup_ = net::Wakeup::create().value();
  timer::ManualTimerQueue* timers_ = nullptr;  // owned by the session
  Session session_;

 private:
  static Settings with_short_registration(Settings settings) {
    settings.registration_timeout = 300ms;
    settings.reregistration_wait = 50ms;
    return settings;
  }

  std::unique_ptr<timer::Scheduler> manual_clock() {
    auto timers = std::make_unique<timer::ManualTimerQueue>();
    timers_ = timers.get();
    return timers;
  }

  static net::ConnectedSocket connect(const net::Address& server) {
    Result<net::ConnectedSocket> socket = net::ConnectedSocket::connect(server);
    EXPECT_TRUE(socket.ok());
    return std::move(*socket);
  }

  File in_;
  File out_;
  std::future<Status> running_;
};

// The output of one pass that got `area`.
std::string pass(std::string_view area) {
  return std::string(kCentrePrompt) + "\n" + std::string(kPointPrompt) + "\n\n" +
         std::string(area) + "\n";
}

const std::string kCentre = std::string(kCentrePrompt) + "\n";
const std::string kPoint = std::string(kPointPrompt) + "\n";

// --- Registration ---------------------------------------------------------------------------

TEST_F(SessionTest, KeepsTheRegistrationReplyUnchanged) {
  for (const std::string& reply : {std::string("0"), std::string("7"), std::string("abc"),
                                   std::string("12 "), std::string(200, '9')}) {
    SCOPED_TRACE(reply);
    register_as(reply);
    EXPECT_EQ(session_.client(), reply.substr(0, 128));
  }
  EXPECT_TRUE(messages().empty());
}

// What cannot be a client text (empty, or with the comma of an answer or a notice) is passed
// over at start-up as when registering again; without a reply in time the run fails.
TEST_F(SessionTest, RegistrationPassesOverWhatCannotBeAClientText) {
  const char* const not_replies[] = {"", "0,78.539816", "-1,unknown client 0", ","};
  std::future<Status> registered =
      std::async(std::launch::async, [this] { return session_.register_client(); });
  ASSERT_EQ(server_.receive(), "conn");
  for (const char* reply : not_replies) {
    server_.reply(reply);
  }
  const Status silent = registered.get();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(silent.error().description(), "no registration reply within 300 ms");
  EXPECT_TRUE(nothing_sent()) << "the registration is sent once";
  EXPECT_EQ(messages(), std::vector<std::string>{"receiving answer from server"});
  EXPECT_EQ(session_.client(), "");

  registered = std::async(std::launch::async, [this] { return session_.register_client(); });
  ASSERT_EQ(server_.receive(), "conn");
  for (const char* reply : not_replies) {
    server_.reply(reply);
  }
  server_.reply("7");
  ASSERT_TRUE(registered.get());
  EXPECT_EQ(session_.client(), "7");
}

TEST_F(SessionTest, RegistrationWithNobodyListeningFails) {
  server_.close();
  const Status refused = session_.register_client();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::system);
  EXPECT_EQ(refused.error().system_error(), ECONNREFUSED) << refused.error().description();
  EXPECT_EQ(messages(), std::vector<std::string>{"receiving answer from server"});
}

// --- Request loop and answer wait -----------------------------------------------------------

TEST_F(SessionTest, PassesAnsweredAtOnceCountOneDatagramEach) {
  register_as("0");
  start(3, "0 0\n3 4\n1 1 1 1\n0 0 1 0\n");
  const std::optional<std::string> first = server_.receive();
  EXPECT_EQ(first, R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,)"
                   R"("Point2x":3,"Point2y":4,"Client":"0"})");
  server_.reply("0,78.539816");
  for (std::int64_t k : {1, 2}) {
    const protocol::Request request = server_.receive_request();
    EXPECT_EQ(request.Numpackage, k);
    EXPECT_EQ(request.Globalpackage, k);
    server_.reply(std::to_string(k) + (k == 1 ? ",0.000000" : ",3.141593"));
  }
  ASSERT_TRUE(finish());
  EXPECT_EQ(timers_->pending(), 0U) << "each wait stops its first timer";
  EXPECT_EQ(output(), pass("78.539816") + pass("0.000000") + pass("3.141593"));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(session_.counter(), 3);
}

TEST_F(SessionTest, WithheldAnswerIsResentEveryPeriodWithTheNextCounterValues) {
  register_as("5");
  start(2, "-1 2 3 -4\n0 0 0 1\n");
  const protocol::Request first = server_.receive_request();
  advance_once_armed(kPeriod - 1ns);
  EXPECT_TRUE(nothing_sent()) << "a copy before the period";
  timers_->advance(1ns);
  const protocol::Request second = server_.receive_request();
  timers_->advance(kPeriod);
  const protocol::Request third = server_.receive_request();
  server_.reply("0,78.539816");
  const protocol::Request next = server_.receive_request();
  server_.reply("1,3.141593");
  ASSERT_TRUE(finish());

  EXPECT_EQ(first, (protocol::Request{0, 0, -1, 2, 3, -4, "5"}));
  protocol::Request copy = first;
  copy.Globalpackage = 1;
  EXPECT_EQ(second, copy);
  copy.Globalpackage = 2;
  EXPECT_EQ(third, copy);
  EXPECT_EQ(next, (protocol::Request{1, 3, 0, 0, 0, 1, "5"}));
  EXPECT_EQ(output(), pass("78.539816") + pass("3.141593"));
}

// A session that goes on re-sending an unanswered request without registering again.
class NeverRegisteringAgainTest : public SessionTest {
 protected:
  NeverRegisteringAgainTest()
      : SessionTest(Settings{.copies_before_registering_again = std::numeric_limits<int>::max()}) {}
};

// A person whose server has gone quiet hears of it after 30 seconds and then every minute,
// without the warnings moving the counter or the re-sends.
TEST_F(NeverRegisteringAgainTest, AnAnswerAwaitedLongIsWarnedAbout) {
  register_as("0");
  start(1, "0 0 3 4\n");
  server_.receive_request();
  advance_once_armed(30s - 1ns);
  EXPECT_TRUE(messages().empty());
  timers_->advance(1ns);
  timers_->advance(2min);
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  timers_->advance(std::chrono::hours(1));

  // At 30 s the warning comes before the re-send due at the same moment: six copies so far.
  const std::vector<std::string> warnings = entries();
  ASSERT_EQ(warnings.size(), 3U);
  const char* const expected[] = {R"("seconds":30, "copies":6)", R"("seconds":90, "copies":18)",
                                  R"("seconds":150, "copies":30)"};
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_NE(warnings[i].find(std::string(R"("_l":"WRN", "_n":"~", )") +
                               R"("_m":"still waiting for answer", )" + expected[i]),
              std::string::npos)
        << warnings[i];
  }
  for (std::int64_t counter = 1; counter <= 30; ++counter) {
    EXPECT_EQ(server_.receive_request().Globalpackage, counter) << "a copy lost or out of turn";
  }
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(session_.counter(), 31);
  EXPECT_EQ(output(), pass("78.539816")) << "warnings go to the log, never to the output";
  EXPECT_EQ(timers_->pending(), 0U);
}

TEST_F(SessionTest, ClearedFlagStopsTheRestOfTheChain) {
  register_as("0");
  start(1, "0 0 3 4");
  server_.receive_request();
  advance_once_armed(kPeriod);
  EXPECT_EQ(server_.receive_request().Globalpackage, 1);
  // The copy's callback has armed the chain's next timer, which the wait does not stop.
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(timers_->pending(), 1U);
  timers_->advance(4 * kPeriod);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(session_.counter(), 2);
  EXPECT_EQ(timers_->pending(), 0U) << "the last timer fired and armed nothing";
}

// The datagrams a wait passes over, each followed by the wait's real answer.
TEST_F(SessionTest, PassesOverDatagramsThatAreNotItsAnswer) {
  const std::string passed_over[] = {"1,78.539816", "no comma", "", "-1,unknown client 9",
                                     "-1,unknown client 0 "};
  register_as("0");
  start(5, "0 0 3 4\n0 0 3 4\n0 0 3 4\n0 0 3 4\n0 0 3 4\n");
  for (std::int64_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(passed_over[k]);
    server_.receive_request();
    server_.reply(passed_over[k]);
    server_.reply(std::to_string(k) + ",78.539816");
  }
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816") + pass("78.539816") + pass("78.539816") +
                          pass("78.539816") + pass("78.539816"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(SessionTest, AnswerTextIsEverythingAfterTheFirstComma) {
  register_as("0");
  start(5, "0 0 3 4\n0 0 3 4\n0 0 3 4\n0 0 3 4\n0 0 3 4\n");
  server_.receive_request();
  // A request number that does not read is no request's: logged and passed over, not
  // printed as the area of request 0.
  server_.reply(",5.000000");
  server_.reply("zz,\x01garbage");
  server_.reply("0,5.000000");
  server_.receive_request();
  server_.reply("x,5.000000");
  server_.reply("+1,1,2");
  server_.receive_request();
  server_.reply("2," + std::string(198, '7'));  // cut to 128 bytes on receipt
  server_.receive_request();
  server_.reply("3,");
  server_.receive_request();
  server_.reply("4,\x1b[2J\xff");  // off a terminal, control bytes too are written unchanged
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("5.000000") + pass("1,2") + pass(std::string(126, '7')) + pass("") +
                          pass("\x1b[2J\xff"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"decode message", "decode message", "decode message"}));
}

// The server stops while a request is awaited and comes back without its state: the refused
// copies are logged once and waited through, and the third copy gone unanswered brings the
// client back, registered with the new server and its pending request re-sent at once under
// the new number.
TEST_F(SessionTest, ARefusedPortIsWaitedThroughAndARestartedServerIsRegisteredWith) {
  register_as("0");
  start(2, "0 0 3 4\n1 1 1 1\n");
  server_.receive_request();
  server_.close();
  advance_once_armed(kPeriod);
  for (int refused = 0; refused < 2; ++refused) {
    // The refusal has reached the wait once it began again: its timer and the chain's next.
    ASSERT_TRUE(timers_->await_pending_at(timers_->now() + kPeriod, 2)) << "refusal " << refused;
    if (refused == 0) {
      timers_->advance(kPeriod);  // refused again, not logged again
    }
  }
  EXPECT_EQ(messages(), std::vector<std::string>{"receiving answer from server"});
  server_.reopen();
  timers_->advance(kPeriod);
  ASSERT_EQ(server_.receive(), "conn");
  server_.reply("4");
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 3, 0, 0, 3, 4, "4"}));
  server_.reply("0,78.539816");
  EXPECT_EQ(server_.receive_request(), (protocol::Request{1, 4, 1, 1, 1, 1, "4"}));
  server_.reply("1,0.000000");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816") + pass("0.000000"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"receiving answer from server", "registering again"}));
  EXPECT_TRUE(logged(R"("_m":"registering again", "client":"0", "reason":"no answer")"));
}

// Every copy in flight may bring a notice: one registration a period answers them.
TEST_F(SessionTest, RegistersAgainAtMostOncePerPeriod) {
  register_as("0");
  start(1, "0 0 3 4\n");
  server_.receive_request();
  server_.reply("-1,unknown client 0");
  ASSERT_EQ(server_.receive(), "conn");
  server_.reply("1");
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 1, 0, 0, 3, 4, "1"}));
  server_.reply("-1,unknown client 0");  // late, for the old text
  server_.reply("-1,unknown client 1");  // within the same period
  EXPECT_TRUE(nothing_sent());
  advance_once_armed(kPeriod);
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 2, 0, 0, 3, 4, "1"}));
  server_.reply("-1,unknown client 1");
  ASSERT_EQ(server_.receive(), "conn");
  server_.reply("2");
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 3, 0, 0, 3, 4, "2"}));
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"registering again", "registering again"}));
  EXPECT_EQ(session_.client(), "2");
}

// A server that says it does not know the client and then answers no registration: after
// the copies of "conn" the wait goes on under the old text, as it would for a lost answer.
TEST_F(SessionTest, RegisteringAgainWithoutAReplyGoesOnWaiting) {
  register_as("0");
  start(1, "0 0 3 4\n");
  server_.receive_request();
  server_.reply("-1,unknown client 0");
  for (int copy = 0; copy < Settings{}.reregistration_copies; ++copy) {
    ASSERT_EQ(server_.receive(), "conn") << "copy " << copy;
    server_.reply("-1,unknown client 0");  // a notice meanwhile is no registration reply
  }
  advance_once_armed(kPeriod);
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 1, 0, 0, 3, 4, "0"}));
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"registering again", "receiving answer from server"}));
  EXPECT_TRUE(logged(R"("error":"no registration reply to 5 copies, 50 ms apart")"));
}

TEST_F(SessionTest, RequestTooLongIsNotSent) {
  register_as("0");
  start(2, "-123456789 -123456789 -123456789 -123456789\n1 1 1 1\n");
  const protocol::Request sent = server_.receive_request();
  server_.reply("1,0.000000");
  ASSERT_TRUE(finish());
  EXPECT_EQ(sent, (protocol::Request{1, 0, 1, 1, 1, 1, "0"})) << "nothing sent, nothing counted";
  EXPECT_EQ(output(), kCentre + kPoint + "\n" + pass("0.000000"));
  ASSERT_EQ(entries().size(), 1U);
  EXPECT_NE(entries()[0].find(R"("_m":"request too long", "bytes":131, "limit":128)"),
            std::string::npos)
      << entries()[0];
}

// A first copy of exactly 128 bytes whose counter gains a digit on its re-send: the re-send is
// not made, and the pass ends without an area instead of waiting for ever.
TEST_F(NeverRegisteringAgainTest, ResendTooLongEndsThePassAndTheRunGoesOn) {
  register_as("0");
  start(3, "0 0 3 4\n1234567890 1234567890 1234567890 1234567\n0 0 1 0\n");
  // The first pass is answered after its ninth copy, so the second pass begins at counter 9.
  server_.receive_request();
  for (std::size_t copy = 1; copy <= 8; ++copy) {
    advance_once_armed(kPeriod);
    ASSERT_EQ(server_.receive_request().Globalpackage, static_cast<std::int64_t>(copy));
  }
  server_.reply("0,78.539816");
  const std::optional<std::string> first_copy = server_.receive();
  ASSERT_TRUE(first_copy.has_value());
  EXPECT_EQ(first_copy->size(), kRequestLimit) << *first_copy;
  EXPECT_NE(first_copy->find(R"("Globalpackage":9,)"), std::string::npos) << *first_copy;

  // Withheld: the re-send would carry 10 and be 129 bytes long. The first pass's chain, whose
  // last copy left as its answer came, is due at the same moment and ends without a word.
  advance_once_armed(kPeriod, 1);
  const protocol::Request third = server_.receive_request();
  EXPECT_EQ(third, (protocol::Request{2, 10, 0, 0, 1, 0, "0"})) << "the counter was not used up";
  server_.reply("2,3.141593");
  ASSERT_TRUE(finish());

  EXPECT_EQ(output(), pass("78.539816") + kCentre + kPoint + "\n" + pass("3.141593"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"still waiting for answer", "request too long"}));
  EXPECT_TRUE(logged(R"("_m":"request too long", "bytes":129, "limit":128)"));
  timers_->advance(std::chrono::hours(1));
  EXPECT_TRUE(nothing_sent()) << "the chain of the abandoned wait ended";
  EXPECT_EQ(timers_->pending(), 0U);
  EXPECT_EQ(messages().size(), 2U);
}

TEST_F(SessionTest, TheEndOfTheInputEndsTheRunQuietly) {
  register_as("0");
  start(3, "0 0 3 4\n1 1");
  server_.receive_request();
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816") + kCentre + kPoint);
  EXPECT_TRUE(nothing_sent()) << "the incomplete pass sends nothing";
  EXPECT_TRUE(messages().empty());
}

TEST_F(SessionTest, UnreadableInputAsksTheSamePromptAgain) {
  register_as("0");
  start(1, "1.5 2\n0 0\n3 x\n3 4\n");
  const protocol::Request sent = server_.receive_request();
  server_.reply("0,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(sent, (protocol::Request{0, 0, 0, 0, 3, 4, "0"}));
  EXPECT_EQ(output(), kCentre + kCentre + kPoint + kPoint + "\n78.539816\n");
  const std::vector<std::string> logged = entries();
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_NE(logged[0].find(R"("_m":"reading input", "error":"expected an integer, got \"1.5\"")"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find(R"(got \"x\")"), std::string::npos) << logged[1];
}

TEST_F(SessionTest, ANumberOutOfRangeIsUsedAsItsLimitWithAWarning) {
  register_as("0");
  // One per circle, as a first and as a second number: two would not fit in one request.
  start(2, "99999999999999999999 0 3 4\n0 0 3 -0099999999999999999999\n");
  const protocol::Request first = server_.receive_request();
  server_.reply("0,1");
  const protocol::Request second = server_.receive_request();
  server_.reply("1,1");
  ASSERT_TRUE(finish());
  EXPECT_EQ(first.Point1x, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(second.Point2y, std::numeric_limits<std::int64_t>::min());
  const std::vector<std::string> logged = entries();
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_NE(logged[0].find(R"("_l":"WRN", "_n":"~", "_m":"number out of range", )"
                           R"("input":"99999999999999999999", "used":"9223372036854775807"})"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find(R"("input":"-0099999999999999999999", "used":"-9223372036854775808"})"),
            std::string::npos)
      << logged[1];
}

// On a terminal the area text is shown with its control characters escaped; the event log
// gets it as it came, and escapes it in its own way.
class TerminalSessionTest : public SessionTest {
 protected:
  TerminalSessionTest() : SessionTest(Settings{.output_is_terminal = true}) {}
};

TEST_F(TerminalSessionTest, AreaTextIsShownWithItsControlCharactersEscaped) {
  register_as("0");
  start(1, "0 0 3 4\n");
  server_.receive_request();
  server_.reply(
      "0,\x1b]0;owned\x07\xc2\x9b"
      "2J78.539816\xff");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass(R"(\x1b]0;owned\x07\u009b2J78.539816\xff)"));
}

// Every wait begins its own period, so a datagram for another request postpones the re-send.
// Whatever a wait passes over (a late answer, junk without a comma, a number that does not
// read) arriving every 3 seconds, a copy leaves a period after the one before it.
TEST_F(SessionTest, WhatAWaitPassesOverDoesNotPutTheNextCopyOff) {
  register_as("0");
  start(2, "0 0 3 4\n0 0 3 4\n");
  server_.receive_request();
  server_.reply("0,78.539816");
  EXPECT_EQ(server_.receive_request().Numpackage, 1);
  ASSERT_TRUE(timers_->await_pending_at(timers_->now() + kPeriod));
  // At 3, 6, 9 and 12 seconds; the copies leave at 5 and 10 all the same.
  const char* const passed_over[] = {"0,78.539816", "no comma", "x,1.000000", "0,78.539816"};
  const bool copy_before[] = {false, true, false, true};
  std::int64_t counter = 1;
  for (std::size_t k = 0; k < std::size(passed_over); ++k) {
    SCOPED_TRACE(passed_over[k]);
    timers_->advance(3s);
    if (copy_before[k]) {
      const protocol::Request copy = server_.receive_request();
      EXPECT_EQ(copy.Numpackage, 1);
      EXPECT_EQ(copy.Globalpackage, ++counter);
    } else {
      EXPECT_TRUE(nothing_sent());
    }
    const std::uint64_t armed = timers_->armed();
    server_.reply(passed_over[k]);
    ASSERT_TRUE(timers_->await_armed_beyond(armed)) << "no new wait";
  }
  timers_->advance(3s - 1ns);
  EXPECT_TRUE(nothing_sent()) << "a copy less than a period after the last one";
  server_.reply("1,78.539816");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816") + pass("78.539816"));
  EXPECT_EQ(session_.counter(), 4) << "two passes, two re-sends";
}

// A server that has lost this client's state (a forged counter makes it take every copy for
// a duplicate) answers nothing: after three copies and a period without an answer, the client
// registers again, once a pass, and re-sends under its new number.
TEST_F(SessionTest, ACopyUnansweredForThreePeriodsRegistersAgainOnceAPass) {
  register_as("0");
  start(2, "0 0 3 4\n1 1 1 1\n");
  EXPECT_EQ(server_.receive_request().Globalpackage, 0);
  for (std::int64_t copy = 1; copy <= 2; ++copy) {
    advance_once_armed(kPeriod);
    EXPECT_EQ(server_.receive_request().Globalpackage, copy);
  }
  advance_once_armed(kPeriod - 1ns);
  EXPECT_TRUE(nothing_sent());
  timers_->advance(1ns);
  ASSERT_EQ(server_.receive(), "conn");
  server_.reply("0,78.539816 ");  // an answer with a comma is no client text
  server_.reply("9");
  EXPECT_EQ(server_.receive_request(), (protocol::Request{0, 3, 0, 0, 3, 4, "9"}));
  // Once a pass: the next copies go on under the new number, without another registration.
  for (std::int64_t copy = 4; copy <= 6; ++copy) {
    advance_once_armed(kPeriod);
    EXPECT_EQ(server_.receive_request(), (protocol::Request{0, copy, 0, 0, 3, 4, "9"}));
  }
  advance_once_armed(kPeriod);
  EXPECT_EQ(server_.receive_request().Globalpackage, 7);
  server_.reply("0,78.539816");
  // The next pass may register again, and this time nothing answers "conn": its copy leaves
  // under the number it has, and the wait goes on as before.
  EXPECT_EQ(server_.receive_request(), (protocol::Request{1, 8, 1, 1, 1, 1, "9"}));
  // The first pass's chain, whose last copy left before its answer came, is due with the
  // second pass's first re-send: both must be armed before the clock moves.
  for (std::int64_t copy = 9; copy <= 10; ++copy) {
    advance_once_armed(kPeriod, copy == 9 ? 1 : 0);
    EXPECT_EQ(server_.receive_request().Globalpackage, copy);
  }
  advance_once_armed(kPeriod);
  for (int copy = 0; copy < Settings{}.reregistration_copies; ++copy) {
    ASSERT_EQ(server_.receive(), "conn") << "copy " << copy;
  }
  EXPECT_EQ(server_.receive_request(), (protocol::Request{1, 11, 1, 1, 1, 1, "9"}));
  server_.reply("1,0.000000");
  ASSERT_TRUE(finish());
  EXPECT_EQ(output(), pass("78.539816") + pass("0.000000"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"registering again", "still waiting for answer",
                                      "registering again", "receiving answer from server"}));
  EXPECT_TRUE(logged(R"("_m":"registering again", "client":"0", "reason":"no answer")"));
  EXPECT_TRUE(logged(R"("_m":"registering again", "client":"9", "reason":"no answer")"));
}

}  // namespace
}  // namespace circle::client
