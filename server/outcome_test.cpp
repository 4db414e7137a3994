/*
 * Checks the exact log entries that report() writes, with a table of cases. Each case describes a
 * reply, a refusal, a sender and whether the send failed, and lists the entries expected. The one
 * test body builds the Outcome from it, reports it to a logger that writes to memory, and compares
 * what was written from the message on. The cases share no state, since each run makes its own
 * sink and logger.
 */
#include "server/outcome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "eventlog/repeatable_test.hpp"

namespace circle::server {
namespace {

// The level must be info, or "new client" and the successful interactions would not be written;
// the layout must be JSON, since the test looks for the "_m" key.
eventlog::Config info_json() {
  eventlog::Config config;
  config.layout = eventlog::Layout::json;
  config.level = eventlog::Level::info;
  return eventlog::testing::repeatable(config);
}

// The failure that a case's failed send reports.
Status unreachable() {
  // kSendFailure repeats this text word for word, so the two must change together.
  return Error(ErrorKind::system, "send to [::1]:1002 from [::]:6000: Network is unreachable",
               ENETUNREACH);
}

// It names [::1]:1002 as the client, so a case that expects it must set that sender in place of
// the default.
const char* const kSendFailure =
    R"("_m":"sending message to client", "error":"send to [::1]:1002 from [::]:6000: Network is unreachable", "client":"[::1]:1002")";

// The log entry of an answer sent: `result` as the JSON layout writes the area.
std::string answered(const char* result, const char* client) {
  // The area is given as text, not as a double, so that the digits in the log are compared
  // exactly: an area of 0 must appear as 0, not 0.0.
  return std::string(R"("_m":"successful interaction to client", "result":)") + result +
         R"(, "client":")" + client + "\"";
}

// One outcome reported as the loop reports it, after its reply's send.
struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  std::string name;
  Reply reply = {};
  // The refusal, with what it names.
  Refusal::Kind refusal = Refusal::Kind::none;
  // The number in the refusal; a registration's number goes into `reply` instead.
  std::int64_t client_number = 0;
  bool other_sender = false;
  std::uint64_t limit = 0;
  // Null leaves the refusal's failure empty, as for the later registrations of a group that was
  // not saved, which log nothing.
  const char* failure = nullptr;  // the description of the failure it carries, if any
  const char* sender = "127.0.0.1:1000";
  bool send_fails = false;
  // Each entry from the message on.
  std::vector<std::string> entries;
};

Reply answer(double area) {
  return {.kind = Reply::Kind::answer, .area = area};
}

std::vector<Case> cases() {
  // A notice that was sent adds no entry of its own, so AClientNeverGivenOut expects the refusal's
  // entry alone; ANoticeThatFailed expects the send failure after it.
  const Reply notice{.kind = Reply::Kind::notice};
  return {
      {.name = "ANewClient",
       .reply = {.kind = Reply::Kind::registration, .client_number = 3},
       .entries = {R"("_m":"new client", "_":3)"}},
      {.name = "ANewClientWhoseReplyFailed",
       .reply = {.kind = Reply::Kind::registration, .client_number = 3},
       .sender = "[::1]:1002",
       .send_fails = true,
       .entries = {R"("_m":"new client", "_":3)", kSendFailure}},
      {.name = "AnAnswer",
       .reply = answer(78.53981633974483),
       .entries = {answered("78.53981633974483", "127.0.0.1:1000")}},
      {.name = "AnAnswerOfZero", .reply = answer(0), .entries = {answered("0", "127.0.0.1:1000")}},
      {.name = "AHugeAnswer",
       .reply = answer(2.6725714601624168e+38),
       .entries = {answered("2.6725714601624168e+38", "127.0.0.1:1000")}},
      {.name = "AnAnswerToAnIPv6Sender",
       .reply = answer(3.5634405066682804e+16),
       .sender = "[::1]:1002",
       .entries = {answered("3.5634405066682804e+16", "[::1]:1002")}},
      {.name = "AFailedAnswer",
       .reply = answer(78.53981633974483),
       .sender = "[::1]:1002",
       .send_fails = true,
       .entries = {kSendFailure}},
      {.name = "Undecodable",
       .refusal = Refusal::Kind::undecodable,
       .failure = "not JSON",
       .entries = {R"("_m":"decode message", "error":"not JSON", "client":"127.0.0.1:1000")"}},
      {.name = "ADuplicate",
       .refusal = Refusal::Kind::duplicate,
       .entries = {R"("_m":"duplicate package", "_":"error")"}},
      {.name = "AClientNeverGivenOut",
       .reply = notice,
       .refusal = Refusal::Kind::unknown_client,
       .client_number = 3,
       .entries =
           {R"("_m":"unknown client", "error":"client 3 is not registered", "client":"127.0.0.1:1000")"}},
      {.name = "AClientOfAnotherSender",
       .refusal = Refusal::Kind::unknown_client,
       .client_number = 9223372036854775807,
       .other_sender = true,
       .sender = "127.0.0.1:1001",
       .entries =
           {R"("_m":"unknown client", "error":"client 9223372036854775807 is registered from another address", "client":"127.0.0.1:1001")"}},
      {.name = "ANoticeThatFailed",
       .reply = notice,
       .refusal = Refusal::Kind::unknown_client,
       .client_number = -1,
       .sender = "[::1]:1002",
       .send_fails = true,
       .entries =
           {R"("_m":"unknown client", "error":"client -1 is not registered", "client":"[::1]:1002")",
            kSendFailure}},
      {.name = "TooManyClients",
       .refusal = Refusal::Kind::too_many_clients,
       .limit = 20'000,
       .entries = {R"("_m":"too many clients", "limit":20000)"}},
      {.name = "OverTheRegistrationRate",
       .refusal = Refusal::Kind::registration_rate,
       .entries = {R"("_m":"registration rate exceeded", "client":"127.0.0.1:1000")"}},
      {.name = "OutOfMemory",
       .refusal = Refusal::Kind::out_of_memory,
       .entries = {R"("_m":"out of memory", "client":"127.0.0.1:1000")"}},
      {.name = "TheFirstRegistrationNotSaved",
       .refusal = Refusal::Kind::not_saved,
       .failure = "database or disk is full",
       .entries = {R"("_m":"saving client", "error":"database or disk is full", "_c":"stack")"}},
      {.name = "TheOthersOfItsGroup", .refusal = Refusal::Kind::not_saved, .entries = {}},
  };
}

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Holds nothing itself: it only ties the test to its parameter type.
class Report : public ::testing::TestWithParam<Case> {};

TEST_P(Report, LogsTheEntriesOfOneOutcome) {
  const Case& c = GetParam();
  eventlog::MemorySink sink;
  eventlog::Logger log("~", info_json(), sink);
  Outcome outcome{.reply = c.reply};
  outcome.refusal.kind = c.refusal;
  outcome.refusal.client_number = c.client_number;
  outcome.refusal.other_sender = c.other_sender;
  outcome.refusal.limit = c.limit;
  if (c.failure != nullptr) {
    outcome.refusal.failure = Error(ErrorKind::storage, c.failure);  // its kind is not told
  }
  // The sender is dereferenced unchecked, so each case must name an address that resolves. A
  // default Status stands for a send that succeeded.
  report(log, outcome, c.send_fails ? unreachable() : Status(), *net::resolve(c.sender));

  std::vector<std::string> entries;
  for (const std::string& entry : sink.entries()) {
    // What precedes the message is left out of the comparison.
    const auto message = entry.find("\"_m\":");
    // Stops the test here, since substr() would throw if given npos as its start.
    ASSERT_NE(message, std::string::npos) << entry;
    ASSERT_TRUE(entry.ends_with("}\n")) << entry;
    // The 2 takes off the closing brace and the newline, so an entry ending in "_m":"new client",
    // "_":3} and a newline is kept as "_m":"new client", "_":3.
    entries.push_back(entry.substr(message, entry.size() - message - 2));
  }
  // Comparing whole vectors also catches a missing, extra or misplaced entry; for
  // TheOthersOfItsGroup it proves that nothing was logged.
  EXPECT_EQ(entries, c.entries);
}

std::string case_name(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

// Without case_name, gtest would number the cases instead of naming them.
INSTANTIATE_TEST_SUITE_P(Outcomes, Report, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace circle::server
