/*
 * Runs single log calls through a Logger over a MemorySink and compares the bytes that arrive with
 * literal entries, one layout at a time. Small functions make a Config for a layout, fixed() pins
 * what would differ between runs, and functions of type Call make the log calls, so one call can
 * be checked under several layouts. JSON and logfmt entries are also read back, by simdjson and by
 * a small reader written here, to show that awkward texts survive. The remaining tests call the
 * number, string and frame-name helpers directly, choose levels by name, push entries from several
 * threads through a pipe, and take a real call stack from a function placed outside the namespace.
 */
#include "eventlog/eventlog.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventlog/format.hpp"
#include "eventlog/layout.hpp"
#include "eventlog/repeatable_test.hpp"

namespace circle::eventlog {
namespace {

using namespace std::chrono_literals;

std::string fixed_stack() {
  // The argument list on the first frame matters: JSON and logfmt entries must show it, while an
  // excerpt must cut it off and leave "circle::server::handle".
  return "circle::server::handle(int)\nmain";
}

// Frames as the unwinder names them: signatures with return types and qualifiers, a frame
// longer than a line, one without a name, and more frames than an excerpt shows.
std::string deep_stack() {
  // Adjacent literals join into one string, so frames end at "\n" and not where the source lines
  // end. That makes seven frames; the expected excerpts stop after the fifth, so "start_thread"
  // and "main" must not appear in them.
  return "circle::Result<bool> circle::client::Session::ask(std::basic_string_view<char, "
         "std::char_traits<char> >, long&, long&, _IO_FILE*, _IO_FILE*)\n"
         "circle::client::Session::run(unsigned long, _IO_FILE*, _IO_FILE*) const\n"
         "circle::server::a_function_whose_name_is_longer_than_any_line_of_the_terminal_can_"
         "hold(int)\n"
         "server+0x1a2b\n"
         "std::_Function_handler<void (), main::{lambda()#1}>::_M_invoke(std::_Any_data const&)\n"
         "start_thread\n"
         "main";
}

// Takes the configuration by value, so the caller's copy keeps its own level and stack.
Config fixed(Config config) {
  // Overrides whatever level the configuration had, so debug calls such as kinds() are written
  // too. A test about levels has to set its level after calling this.
  config.level = Level::all;
  // A configuration that names its own stack keeps it.
  const auto stack = config.stack != nullptr ? config.stack : fixed_stack;
  // The expected entries rely on the result: the time is 2026-12-20 14:03:27.123456 and the
  // process id 4242 in each of them.
  return testing::repeatable(config, {.stack = stack});
}

Config happy(bool colors = false) {
  Config config;
  config.layout = Layout::happy;
  config.colors = colors;
  return config;
}

// One call of the logger, as a function so that a table can hold it.
using Call = void (*)(Logger&);

// One row of the layout table: `call` is run once on a fresh logger made from `config`, and must
// yield exactly one entry equal to `expected`, line end included.
struct EntryCase {
  const char* name;
  Config config;
  // A plain function pointer, so a call cannot capture anything; what varies between rows has to
  // come through `config`.
  Call call;
  std::string expected;
};

Config json() {
  // A default Config already selects the JSON layout, so nothing is set here.
  return Config{};
}
Config text() {
  Config config;
  config.layout = Layout::text;
  return config;
}
Config logfmt() {
  Config config;
  config.layout = Layout::logfmt;
  return config;
}
// Asks for the excerpt after an ERR entry in the happy and text layouts. JSON and logfmt entries
// carry the stack of a failure value without this flag, as the cases with plain json() and
// logfmt() show.
Config with_stack(Config config, std::string (*stack)() = fixed_stack) {
  config.stack_excerpt = true;
  // Because this is not null, fixed() keeps it and does not put fixed_stack in its place.
  config.stack = stack;
  return config;
}
// The wrap column breaks long happy entries and also limits excerpt lines; 0 turns both off. With
// 60, the long frame in the table becomes 2 columns of indent, 54 of name and 3 dots, 59 together,
// one short of the column.
Config wrapped_at(Config config, int wrap) {
  config.wrap = wrap;
  return config;
}
Config xterm256(Config config) {
  // The palette holds the parameters of a colour sequence without its frame: "0;92" comes out as
  // "\x1b[0;92m".
  config.palette.info = "0;92";
  // Without this the message carries no colour codes at all, as the other colour cases show.
  config.palette.message = "0;95";
  return config;
}

// The lone argument "error" is a value here, not a key, so it appears under "_".
void duplicate(Logger& log) {
  log.error("duplicate package", "error");
}
void new_client(Logger& log) {
  // The 0 reaches Value as a const int&, no longer a literal, so it picks the integer constructor
  // and cannot turn into a null const char*.
  log.info("new client", 0);
}
void failed_send(Logger& log) {
  // The Error converts to a failure value, which makes the JSON and logfmt layouts add the stack
  // right after this pair and before "client". The Error is a temporary that Value merely refers
  // to; it lives until the call returns, which is long enough.
  log.error("sending message to client", "error", Error(ErrorKind::system, "write udp: refused"),
            "client", "127.0.0.1:5000");
}
void interaction(Logger& log) {
  log.info("successful interaction to client", "result", 78.53981633974483, "client",
           std::string("127.0.0.1:5000"));
}
// Nine arguments make four pairs and a lone last one. The layouts differ on them: 1000000 stays
// decimal in JSON and logfmt but is 1e+06 in happy and text, and nil is null, "<nil>" or, in
// logfmt, an empty value.
void kinds(Logger& log) {
  log.debug("kinds", "n", -7, "big", 1000000, "none", nil, "tiny", 1e-5, "lone");
}
void reserved_keys(Logger& log) {
  // "_m" and "_c" are reserved and become "__m" and "__c". A plain "_" is not in kReservedKeys, so
  // it stays as it is, although a lone argument uses the same key.
  log.warn("m", "_m", "x", "_c", 1, "_", 2);
}
void untrimmed(Logger& log) {
  // Blanks and line ends at both edges tell the layouts apart: happy trims the edges but keeps the
  // inner line end, text writes line ends as \x0a to stay on one line, and logfmt quotes the value
  // and escapes them.
  log.info("m", "k", "  two\nlines \n");
}
void two_failures(Logger& log) {
  // The stack belongs to the entry, not to the value, so it must follow "a" and not be repeated
  // after "b".
  log.error("m", "a", Failure{"first"}, "b", Failure{"second"});
}
void undecodable_from(Logger& log) {
  // The marker leaves the stack out although the value is a failure and the level is ERR. It also
  // sends the entry through the rate limit, which lets a new logger's first entry pass. The quotes
  // inside the description check the escaping in JSON and logfmt.
  log.error(caused_by_sender, "decode message", "error", Failure{"member \"Numpackage\": missing"},
            "client", "127.0.0.1:5000");
}
void own_keys(Logger& log) {
  // In logfmt "msg" and "time" are the entry's own keys and get a "_" in front. The blank and "="
  // in "a b=c" would split the item, so they turn into "_", giving a_b_c. The integer key 7 is
  // shown as a value would be, and the empty key becomes "_".
  log.info("m", "msg", "x", "time", 1, "a b=c", 2, 7, "seven", "", "empty");
}

TEST(EventLogLayouts, EntriesGiveExactBytes) {
  const std::vector<EntryCase> cases = {
      {"json single argument", json(), duplicate,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"ERR", "_n":"~", )"
       R"("_m":"duplicate package", "_":"error"})"
       "\n"},
      {"json failure gets the stack", json(), failed_send,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"ERR", "_n":"~", )"
       R"("_m":"sending message to client", "error":"write udp: refused", )"
       R"("_c":"circle::server::handle(int)\nmain", "client":"127.0.0.1:5000"})"
       "\n"},
      {"json numbers", json(), interaction,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"INF", "_n":"~", )"
       R"("_m":"successful interaction to client", "result":78.53981633974483, )"
       R"("client":"127.0.0.1:5000"})"
       "\n"},
      {"json kinds, integers in decimal", json(), kinds,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"DBG", "_n":"~", "_m":"kinds", )"
       R"("n":-7, "big":1000000, "none":null, "tiny":1e-05, "_":"lone"})"
       "\n"},
      {"json reserved keys are renamed", json(), reserved_keys,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"WRN", "_n":"~", "_m":"m", )"
       R"("__m":"x", "__c":1, "_":2})"
       "\n"},
      {"json one stack for two failures", json(), two_failures,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"ERR", "_n":"~", "_m":"m", )"
       R"("a":"first", "_c":"circle::server::handle(int)\nmain", "b":"second"})"
       "\n"},
      {"json escapes a time layout",
       [] {
         Config c = json();
         c.time_format = "%H\"%M\\";
         return c;
       }(),
       new_client,
       R"({"_t":"14\"03\\", "_p":"4242", "_l":"INF", "_n":"~", "_m":"new client", "_":0})"
       "\n"},
      {"text", text(), new_client,
       "_t: 2026-12-20T14:03:27+0000 _p: 4242 _n: ~ _l: INF _m: new client _: 0\n"},
      {"text kinds", text(), kinds,
       "_t: 2026-12-20T14:03:27+0000 _p: 4242 _n: ~ _l: DBG _m: kinds n: -7 big: 1e+06 "
       "none: <nil> tiny: 1e-05 _: lone\n"},
      {"text keeps its line", text(), untrimmed,
       "_t: 2026-12-20T14:03:27+0000 _p: 4242 _n: ~ _l: INF _m: m k:   two\\x0alines \\x0a\n"},
      {"happy", happy(), duplicate, "14:03:27.123456 ERR ~ duplicate package _: error\n"},
      {"happy values", happy(), kinds,
       "14:03:27.123456 DBG ~ kinds n: -7 big: 1e+06 none: <nil> tiny: 1e-05 _: lone\n"},
      {"happy trims text", happy(), untrimmed, "14:03:27.123456 INF ~ m k: two\nlines\n"},
      {"happy stack excerpt after ERR", with_stack(happy()), failed_send,
       "14:03:27.123456 ERR ~ sending message to client error: write udp: refused\n"
       "  client: 127.0.0.1:5000\n"
       "  circle::server::handle\n"
       "  main\n"},
      {"happy excerpt: names alone, five frames, lines cut to the wrap column",
       wrapped_at(with_stack(happy(), deep_stack), 60), duplicate,
       "14:03:27.123456 ERR ~ duplicate package _: error\n"
       "  circle::client::Session::ask\n"
       "  circle::client::Session::run\n"
       "  circle::server::a_function_whose_name_is_longer_than_a...\n"
       "  server+0x1a2b\n"
       "  std::_Function_handler<void (), main::{lambda()#1}>::_...\n"},
      {"text excerpt in the same form", with_stack(text(), deep_stack), duplicate,
       "_t: 2026-12-20T14:03:27+0000 _p: 4242 _n: ~ _l: ERR _m: duplicate package _: error\n"
       "  circle::client::Session::ask\n"
       "  circle::client::Session::run\n"
       "  circle::server::a_function_whose_name_is_longer_than_any_line_of_the_termi...\n"
       "  server+0x1a2b\n"
       "  std::_Function_handler<void (), main::{lambda()#1}>::_M_invoke\n"},
      {"excerpt lines are not cut without a wrap column",
       wrapped_at(with_stack(happy(), deep_stack), 0), duplicate,
       "14:03:27.123456 ERR ~ duplicate package _: error\n"
       "  circle::client::Session::ask\n"
       "  circle::client::Session::run\n"
       "  circle::server::a_function_whose_name_is_longer_than_any_line_of_the_terminal_can_"
       "hold\n"
       "  server+0x1a2b\n"
       "  std::_Function_handler<void (), main::{lambda()#1}>::_M_invoke\n"},
      {"json keeps the whole stack text", with_stack(json(), deep_stack), failed_send,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"ERR", "_n":"~", )"
       R"("_m":"sending message to client", "error":"write udp: refused", "_c":")" +
           [] {
             std::string escaped;
             // Building the expected text with the same function keeps the table readable; the
             // exact escapes are checked on their own in JsonStringsAreValidUtf8.
             format::append_json_string(escaped, deep_stack());
             // Drops the quotes that append_json_string puts around its output, since the raw
             // literals on both sides already supply them.
             return escaped.substr(1, escaped.size() - 2);
           }() +
           R"(", "client":"127.0.0.1:5000"})"
           "\n"},
      {"logfmt", logfmt(), new_client,
       "time=2026-12-20T14:03:27+0000 level=info logger=~ msg=\"new client\" _=0\n"},
      {"logfmt kinds", logfmt(), kinds,
       "time=2026-12-20T14:03:27+0000 level=debug logger=~ msg=kinds n=-7 big=1000000 none= "
       "tiny=1e-05 _=lone\n"},
      {"logfmt quotes and escapes what a reader could split", logfmt(), untrimmed,
       "time=2026-12-20T14:03:27+0000 level=info logger=~ msg=m k=\"  two\\nlines \\n\"\n"},
      {"logfmt failure gets the stack", logfmt(), failed_send,
       "time=2026-12-20T14:03:27+0000 level=error logger=~ msg=\"sending message to client\" "
       "error=\"write udp: refused\" stack=\"circle::server::handle(int)\\nmain\" "
       "client=127.0.0.1:5000\n"},
      {"logfmt renames the entry's own keys and mends the others", logfmt(), own_keys,
       "time=2026-12-20T14:03:27+0000 level=info logger=~ msg=m _msg=x _time=1 a_b_c=2 "
       "7=seven _=empty\n"},
      {"logfmt: what a sender caused has no stack", with_stack(logfmt()), undecodable_from,
       "time=2026-12-20T14:03:27+0000 level=error logger=~ msg=\"decode message\" "
       "error=\"member \\\"Numpackage\\\": missing\" client=127.0.0.1:5000\n"},
      {"json: what a sender caused has no stack", json(), undecodable_from,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"ERR", "_n":"~", )"
       R"("_m":"decode message", "error":"member \"Numpackage\": missing", )"
       R"("client":"127.0.0.1:5000"})"
       "\n"},
      {"happy: what a sender caused has no excerpt", with_stack(happy()), undecodable_from,
       "14:03:27.123456 ERR ~ decode message error: member \"Numpackage\": missing\n"
       "  client: 127.0.0.1:5000\n"},
      {"happy no stack excerpt after INF", with_stack(happy()), new_client,
       "14:03:27.123456 INF ~ new client _: 0\n"},
      {"happy colours", with_stack(happy(true)), duplicate,
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;91mERR\x1b[0m \x1b[0;34m~\x1b[0m "
       "duplicate package \x1b[0;96m_: \x1b[0merror\n"
       "\x1b[0;91m  circle::server::handle\x1b[0m\n"
       "\x1b[0;91m  main\x1b[0m\n"},
      {"happy colours, INF", happy(true), new_client,
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;32mINF\x1b[0m \x1b[0;34m~\x1b[0m "
       "new client \x1b[0;96m_: \x1b[0m0\n"},
      {"happy colours of a 256-colour terminal", xterm256(happy(true)), new_client,
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;92mINF\x1b[0m \x1b[0;34m~\x1b[0m "
       "\x1b[0;95mnew client\x1b[0m \x1b[0;96m_: \x1b[0m0\n"},
      {"json is never coloured",
       [] {
         Config c = json();
         // Colours are switched on to show that this layout ignores them.
         c.colors = true;
         return c;
       }(),
       new_client,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"INF", "_n":"~", )"
       R"("_m":"new client", "_":0})"
       "\n"},
  };
  for (const auto& c : cases) {
    // The sink is declared before the logger because the logger keeps a reference to it and must
    // be destroyed first.
    MemorySink sink;
    Logger log("~", fixed(c.config), sink);
    c.call(log);
    const auto entries = sink.entries();
    // Stops the test before entries[0] is read when nothing was written; an ASSERT leaves the
    // whole function, so the later cases are then not run.
    ASSERT_EQ(entries.size(), 1U) << c.name;
    EXPECT_EQ(entries[0], c.expected) << c.name;
  }
}

// Checks what is cut from a frame (return type, argument list, trailing qualifiers) against
// lookalikes that must stay: blanks and commas inside template arguments, "(anonymous namespace)",
// "{lambda()#1}", and the blank in "operator bool" and "operator new". A frame that does not read
// as a signature, such as "broken)" or "server+0x1a2b", comes back unchanged.
TEST(EventLogLayouts, ExcerptFramesAreFunctionNamesAlone) {
  const struct {
    std::string_view frame;
    std::string_view name;
  } cases[] = {
      {"circle::server::Handler::handle(std::basic_string_view<char, std::char_traits<char> >, "
       "circle::net::Address const&)",
       "circle::server::Handler::handle"},
      {"circle::Result<bool> circle::f<int>(long&) const &&", "circle::f<int>"},
      {"void std::vector<int, std::allocator<int> >::push_back(int const&)",
       "std::vector<int, std::allocator<int> >::push_back"},
      {"circle::(anonymous namespace)::walk(void (*)(int), int)",
       "circle::(anonymous namespace)::walk"},
      {"call_sites::through()::{lambda()#1}::operator()() const",
       "call_sites::through()::{lambda()#1}::operator()"},
      {"circle::Value::operator bool() const", "circle::Value::operator bool"},
      {"operator new(unsigned long)", "operator new"},
      {"std::string circle::describe[abi:cxx11](int)", "circle::describe[abi:cxx11]"},
      {"main", "main"},
      {"server+0x1a2b", "server+0x1a2b"},
      {"??", "??"},
      {"broken)", "broken)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout::function_name(c.frame), c.name) << c.frame;
  }
}

// Whatever the texts hold, a JSON entry is one object that a JSON parser reads back with the
// same members, and every text survives except for invalid UTF-8, which becomes U+FFFD.
TEST(EventLogLayouts, JsonEntriesParseBack) {
  MemorySink sink;
  Logger log("~", fixed(json()), sink);
  // The length is given so that the bytes are counted explicitly: 14 single bytes, one two-byte
  // and one four-byte character make 20. The text serves as both key and value, because keys need
  // the same escaping.
  const std::string awkward("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80", 20);
  // The explicit length 5 keeps the NUL and the 0xff after it; without it the string would end at
  // "msg". The pair keyed "_t" must not replace the entry's own time.
  log.info(std::string("msg\x00\xff", 5), awkward, awkward, "_t", "not the time", "min",
           std::numeric_limits<std::int64_t>::min(), "nan", std::nan(""), "big", 1e300, "nil", nil);
  ASSERT_EQ(sink.entries().size(), 1U);
  const std::string entry = sink.entries()[0];
  ASSERT_EQ(entry.back(), '\n');
  // The object and the string views taken from it point into this parser's document, so the parser
  // has to outlive them and must not parse anything else meanwhile.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // The last byte, the line end checked just above, is not part of the object and is left out of
  // the length.
  ASSERT_EQ(parser.parse(entry.data(), entry.size() - 1).get(object), simdjson::SUCCESS) << entry;
  std::vector<std::string> keys;
  for (const auto field : object) {
    keys.emplace_back(field.key);
  }
  // Comparing the whole list checks the order and also shows that no key occurs twice: the
  // caller's "_t" comes back as "__t".
  EXPECT_EQ(keys, (std::vector<std::string>{"_t", "_p", "_l", "_n", "_m", awkward, "__t", "min",
                                            "nan", "big", "nil"}));
  std::string_view text;
  ASSERT_EQ(object["_m"].get(text), simdjson::SUCCESS);
  // The NUL survives and the single byte 0xff becomes the three bytes of U+FFFD: 3 + 1 + 3 = 7.
  EXPECT_EQ(text, std::string("msg\x00\xef\xbf\xbd", 7));
  ASSERT_EQ(object[awkward].get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, awkward);
  ASSERT_EQ(object["_t"].get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, "2026-12-20T14:03:27+0000");
  std::int64_t min = 0;
  ASSERT_EQ(object["min"].get(min), simdjson::SUCCESS);
  // Reading it as a 64-bit integer shows that the digits were written exactly; a form with an
  // exponent would be parsed as a double.
  EXPECT_EQ(min, std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(object["nan"].get(text), simdjson::SUCCESS);
  // JSON has no number for NaN, so it is written as a string and read back as one.
  EXPECT_EQ(text, "NaN");
  double big = 0;
  ASSERT_EQ(object["big"].get(big), simdjson::SUCCESS);
  EXPECT_EQ(big, 1e300);
  EXPECT_TRUE(object["nil"].is_null());
}

// A logfmt reader of the test's own, as log shippers read the layout: items parted by blanks,
// each a key, "=" and a value, bare up to the next blank or in double quotes with JSON's
// escapes. Fails the test on anything else.
std::vector<std::pair<std::string, std::string>> read_logfmt(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> items;
  EXPECT_TRUE(line.ends_with('\n')) << line;
  // Removing a suffix from an empty view is undefined, so the view is shortened only when the line
  // end is there; a missing one has already failed the test.
  line.remove_suffix(line.ends_with('\n') ? 1 : 0);
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t equals = line.find('=', at);
    if (equals == std::string_view::npos) {
      ADD_FAILURE() << "no \"=\" after " << line.substr(at);
      return items;
    }
    std::string key(line.substr(at, equals - at));
    // A blank or a quote in the key means that the previous item ended in the wrong place or that
    // a key was not mended.
    EXPECT_EQ(key.find_first_of(" \""), std::string::npos) << key;
    std::string value;
    at = equals + 1;
    if (at < line.size() && line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
          value += line[at];
          continue;
        }
        const char escaped = line[++at];
        // The two views run in parallel: the letter after the backslash is found in the first, and
        // its index picks the byte from the second. For \n the index is 5, which is the line feed
        // in `bytes`.
        const std::string_view letters = "\"\\/bfnrt";
        const std::string_view bytes = "\"\\/\b\f\n\r\t";
        if (const std::size_t which = letters.find(escaped); which != std::string_view::npos) {
          value += bytes[which];
        } else if (escaped == 'u') {
          // The layout escapes the controls below U+0020 alone this way.
          value += static_cast<char>(std::stoi(std::string(line.substr(at + 1, 4)), nullptr, 16));
          at += 4;
        } else {
          ADD_FAILURE() << "unknown escape \\" << escaped;
        }
      }
      EXPECT_LT(at, line.size()) << "no closing quote: " << line;
      // Steps over the closing quote, so that quoted and bare values both end with `at` on the
      // separating blank or at the end of the line.
      ++at;
    } else {
      // find() gives npos for the last item, and the minimum turns that into the end of the line.
      // An empty value, as in "none= tiny=1e-05", finds the blank at once and yields an empty
      // string.
      const std::size_t end = std::min(line.find(' ', at), line.size());
      value = line.substr(at, end - at);
      at = end;
    }
    items.emplace_back(std::move(key), std::move(value));
    if (at < line.size()) {
      EXPECT_EQ(line[at], ' ') << line;
      ++at;
    }
  }
  return items;
}

TEST(EventLogLayouts, LogfmtEntriesReadBack) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  // Has a blank and "=" on top of the JSON test's text, since these two would split an unquoted
  // logfmt item: 16 single bytes plus 2 and 4 make 22.
  const std::string awkward("q\"b\\s/ \n\r\t\b\f\x01\x1f\x7f=\xc3\xa9\xf0\x9f\x98\x80", 22);
  // The items that open an entry logged at INF. The cases below log at other levels too, so they
  // compare just the time from it, while the last check uses it whole.
  const Items head = {{"time", "2026-12-20T14:03:27+0000"}, {"level", "info"}, {"logger", "~"}};
  const struct {
    const char* name;
    std::string (*stack)();
    Call call;
    Items expected;
  } cases[] = {
      {"a lone value", fixed_stack, new_client, {{"msg", "new client"}, {"_", "0"}}},
      {"kinds",
       fixed_stack,
       kinds,
       {{"msg", "kinds"},
        {"n", "-7"},
        {"big", "1000000"},
        {"none", ""},
        {"tiny", "1e-05"},
        {"_", "lone"}}},
      {"the stack, escaped",
       deep_stack,
       failed_send,
       {{"msg", "sending message to client"},
        {"error", "write udp: refused"},
        {"stack", deep_stack()},
        {"client", "127.0.0.1:5000"}}},
      {"one stack for two failures",
       fixed_stack,
       two_failures,
       {{"msg", "m"}, {"a", "first"}, {"stack", fixed_stack()}, {"b", "second"}}},
  };
  for (const auto& c : cases) {
    MemorySink sink;
    Config config = logfmt();
    // Set before fixed() is called, which keeps a stack that is already there.
    config.stack = c.stack;
    Logger log("~", fixed(config), sink);
    c.call(log);
    ASSERT_EQ(sink.entries().size(), 1U) << c.name;
    const Items items = read_logfmt(sink.entries()[0]);
    // Guards begin() + 3 below, which would run past the end if fewer items were read.
    ASSERT_GE(items.size(), 3U) << c.name;
    EXPECT_EQ(Items(items.begin() + 3, items.end()), c.expected) << c.name;
    EXPECT_EQ(items[0], head[0]) << c.name;
  }
  // Every byte a value may hold comes back, ill-formed UTF-8 as U+FFFD.
  MemorySink sink;
  Logger log("~", fixed(logfmt()), sink);
  log.info(std::string("msg \x00\xff", 6), "awkward", awkward, "empty", "", "nan", std::nan(""),
           "min", std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(sink.entries().size(), 1U);
  Items expected = head;
  // The message is 4 + 1 + 1 bytes going in and 4 + 1 + 3 = 8 coming back, because 0xff turns into
  // U+FFFD.
  expected.insert(expected.end(), {{"msg", std::string("msg \x00\xef\xbf\xbd", 8)},
                                   {"awkward", awkward},
                                   {"empty", ""},
                                   {"nan", "NaN"},
                                   {"min", "-9223372036854775808"}});
  EXPECT_EQ(read_logfmt(sink.entries()[0]), expected);
}

// The happy prefix "14:03:27.123456 INF ~ m" takes 23 columns, so with wrap column 30 an
// item whose key and value take 5 columns together reaches it (23 + 5 + 2 = 30).
TEST(EventLogLayouts, HappyWrapsAtTheColumn) {
  // Each row logs one pair, "k" and `value`, after the 23-column prefix. "abc" gives 23 + 4 + 2 =
  // 29 and stays on the line. Three two-byte letters also count as 29, where counting bytes would
  // give 32 and wrap.
  struct Case {
    const char* name;
    bool colors;
    int wrap;
    // Puts the pair on a line of its own whatever its width: the row with wrap 80 would need just
    // 29 columns.
    bool multiline;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one short of the column", false, 30, false, "abc", "14:03:27.123456 INF ~ m k: abc\n"},
      {"reaches the column", false, 30, false, "abcd", "14:03:27.123456 INF ~ m\n  k: abcd\n"},
      {"colour codes do not count", true, 30, false, "abc",
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;32mINF\x1b[0m \x1b[0;34m~\x1b[0m m "
       "\x1b[0;96mk: \x1b[0mabc\n"},
      {"colour codes do not count, wrapped", true, 30, false, "abcd",
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;32mINF\x1b[0m \x1b[0;34m~\x1b[0m m\n"
       "  \x1b[0;96mk: \x1b[0mabcd\n"},
      {"code points, not bytes", false, 30, false, "\xc3\xa9\xc3\xa9\xc3\xa9",
       "14:03:27.123456 INF ~ m k: \xc3\xa9\xc3\xa9\xc3\xa9\n"},
      {"no wrap column", false, 0, false, std::string(200, 'x'),
       "14:03:27.123456 INF ~ m k: " + std::string(200, 'x') + "\n"},
      {"one pair per line", false, 80, true, "abc", "14:03:27.123456 INF ~ m\n  k: abc\n"},
  };
  for (const auto& c : cases) {
    MemorySink sink;
    Config config = happy(c.colors);
    config.wrap = c.wrap;
    config.multiline = c.multiline;
    Logger log("~", fixed(config), sink);
    log.info("m", "k", c.value);
    ASSERT_EQ(sink.entries().size(), 1U);
    EXPECT_EQ(sink.entries()[0], c.expected) << c.name;
  }
}

// After a wrap the column counts from the indented line's start, and after a value with an
// inner line end from that line end.
TEST(EventLogLayouts, HappyColumnAfterWrapsAndLineEnds) {
  MemorySink sink;
  Config config = happy();
  config.wrap = 30;
  // Both entries go through the same logger, so the second also shows that the column count starts
  // afresh with each entry.
  Logger log("~", fixed(config), sink);
  log.info("m", "k", "abcd", "key", std::string(19, 'y'), "z", "1");
  log.info("m", "k", "abcdefghij\nab", "z", std::string(20, 'q'));
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 2U);
  // "  k: abcd" is 9 columns; 9 + 3 + 19 + 2 = 33 reaches 30, then "  key: y..." is 26 and
  // 26 + 1 + 1 + 2 = 30 reaches it again.
  EXPECT_EQ(entries[0],
            "14:03:27.123456 INF ~ m\n  k: abcd\n  key: " + std::string(19, 'y') + "\n  z: 1\n");
  // The value's last line "ab" ends at column 2; 2 + 1 + 20 + 2 = 25 stays below 30.
  EXPECT_EQ(entries[1],
            "14:03:27.123456 INF ~ m\n  k: abcdefghij\nab z: " + std::string(20, 'q') + "\n");
}

// Values on both sides of the switch to an exponent are in the tables: 999999.5 and 0.0001 are
// written plainly, 1e6 and 1e-5 with an exponent of at least two digits. Doubles keep just the
// digits needed to read the same value back.
TEST(EventLogFormat, NumberForms) {
  struct Case {
    double number;
    const char* expected;
  };
  const Case doubles[] = {
      {1e6, "1e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {78.53981633974483, "78.53981633974483"},
      {2.6725714601624168e+38, "2.6725714601624168e+38"},
      {999999.5, "999999.5"},
      {123456, "123456"},
      {100, "100"},
      {0.5, "0.5"},
      {-2.5e-7, "-2.5e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : doubles) {
    std::string out;
    format::append_number(out, c.number);
    EXPECT_EQ(out, c.expected) << c.expected;
  }
  // Integers switch to an exponent at a million as well but keep their significant digits: the
  // largest has 19, more than a double can hold, so converting to double first would change the
  // result.
  struct IntegerCase {
    std::int64_t integer;
    const char* expected;
  };
  const IntegerCase integers[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {-1000000, "-1e+06"},
      {1234567, "1.234567e+06"},
      {std::numeric_limits<std::int64_t>::max(), "9.223372036854775807e+18"},
      {std::numeric_limits<std::int64_t>::min(), "-9.223372036854775808e+18"},
  };
  for (const auto& c : integers) {
    std::string out;
    format::append_number(out, c.integer);
    EXPECT_EQ(out, c.expected) << c.expected;
  }
}

TEST(EventLogFormat, JsonStringsAreValidUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // An ill-formed sequence costs one U+FFFD for the longest part that could have begun a
  // character. E2 82 could, so it is replaced once and the "z" after it stays. ED A0 80 and F4 90
  // 80 80 go wrong at their second byte, so each of their bytes is replaced by itself, three and
  // four times.
  const std::vector<Case> cases = {
      {"quotes and backslashes", R"(say "a\b")", R"("say \"a\\b\"")"},
      {"control characters", std::string("\n\r\t\b\f\x01\x1f\x7f", 8),
       "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"valid multi-byte kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"lone continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence is one replacement", "\xe2\x82z", "\"\xef\xbf\xbdz\""},
      {"truncated at the end", "a\xf0\x9f\x98", "\"a\xef\xbf\xbd\""},
      {"overlong", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"never a lead byte", "\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    format::append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// The happy and text layouts keep terminal control sequences out of the entry.
TEST(EventLogFormat, PlainTextCarriesNoControlSequences) {
  std::string out;
  // Escape and bell come out as visible text, "\x1b" being four characters, so a terminal does not
  // act on them. The tab is kept, and the invalid byte becomes U+FFFD.
  format::append_plain(out, "red\x1b[31m\tbell\x07 \xff", false);
  EXPECT_EQ(out, "red\\x1b[31m\tbell\\x07 \xef\xbf\xbd");
}

TEST(EventLogLogger, LevelDecidesWhatIsWritten) {
  MemorySink sink;
  Config config = fixed(Config{});
  // Has to come after fixed(), which sets the level to all.
  config.level = Level::warn;
  Logger log("~", config, sink);
  EXPECT_TRUE(log.enabled(Level::error));
  EXPECT_TRUE(log.enabled(Level::warn));
  EXPECT_FALSE(log.enabled(Level::info));
  log.info("not written");
  log.debug("not written");
  log.warn("written");
  log.fatal("written");
  // Of the four calls, the warning and the fatal one are at least as severe as the level; info and
  // debug leave no entry.
  EXPECT_EQ(sink.entries().size(), 2U);
}

TEST(EventLogLogger, RulesByName) {
  Config config;
  config.level = Level::warn;
  // The order is mixed on purpose, because position decides only between equal patterns. "net" is
  // off although the last rule "*" also matches it, and "netlinker" takes "netlink*" over the
  // shorter "net*". The second "*" replaces the first, and either one outranks config.level.
  config.rules = {{"*", Level::error},    {"net*", Level::info}, {"netlink*", Level::debug},
                  {"*.db", Level::trace}, {"net", Level::off},   {"*", Level::fatal}};
  struct Case {
    const char* name;
    Level expected;
  };
  const Case cases[] = {
      {"~", Level::fatal},          // the later of two "*" rules
      {"network", Level::info},     // a prefix beats "*"
      {"netlinker", Level::debug},  // the longer prefix wins
      {"net", Level::off},          // an exact name beats every pattern
      {"cache.db", Level::trace},   // a suffix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_for(config, c.name), c.expected) << c.name;
  }
  // Without rules the configuration's own level holds, and its default is error.
  EXPECT_EQ(level_for(Config{}, "~"), Level::error);
}

// Several threads log long entries at once through one descriptor: every entry arrives whole
// and unmixed, longer than a pipe writes atomically on its own.
TEST(EventLogFdSink, ThreadsWriteWholeEntries) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Must be reading while the writers run: they send over 8 million bytes, far more than a pipe
  // holds, so without a reader they would block for good.
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // read() returns 0 once the write end is closed and the pipe is empty, which is how this
      // thread learns that it is done.
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 8;
  constexpr int kEntries = 100;
  constexpr std::size_t kLength = 10000;
  {
    FdSink sink(fds[1]);
    Config config = text();
    Logger log("~", fixed(config), sink);
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      writers.emplace_back([&log, t] {
        // Each thread fills its value with a letter of its own, so bytes from another thread's
        // entry show up in the comparison below.
        const std::string value(kLength, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) {
          log.info("m", "t", t, "v", value);
        }
      });
    }
    for (auto& w : writers) {
      // The writers refer to `log`, so they have to finish before the block ends and destroys the
      // logger and the sink.
      w.join();
    }
  }
  ::close(fds[1]);
  // Joined after the write end is closed, since the reader would otherwise wait for more input
  // forever. From here on `received` belongs to this thread alone and needs no lock.
  reader.join();
  ::close(fds[0]);

  const std::string head = "_t: 2026-12-20T14:03:27+0000 _p: 4242 _n: ~ _l: INF _m: m t: ";
  int counts[kThreads] = {};
  std::size_t start = 0;
  while (start < received.size()) {
    const auto end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + start, end - start);
    ASSERT_EQ(line.substr(0, head.size()), head);
    // Reads a single digit, which is enough while kThreads is at most 10.
    const int t = line[head.size()] - '0';
    // Guards the index into `counts` against a damaged entry.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line.substr(head.size() + 1),
              " v: " + std::string(kLength, static_cast<char>('a' + t)));
    ++counts[t];
    start = end + 1;
  }
  for (const int count : counts) {
    // Entries that were whole but lost or written twice pass the checks in the loop, and show up
    // here.
    EXPECT_EQ(count, kEntries);
  }
}

}  // namespace
}  // namespace circle::eventlog

// Outside the event log's namespace, so the excerpt shows it as the caller.
namespace stack_probe {

// If this were inlined, its frame would vanish and the excerpt would begin with another function.
[[gnu::noinline]] void log_failure(circle::eventlog::Logger& log) {
  log.error("m", "error", circle::Error(circle::ErrorKind::system, "boom"));
  // Keeps the call above out of tail position, so this frame stays on the stack.
  asm volatile("" ::: "memory");
}

}  // namespace stack_probe

namespace circle::eventlog {
namespace {

TEST(EventLogCallStack, StartsAtTheCallerOfTheLog) {
  MemorySink sink;
  // Not passed through fixed(), which would install fixed_stack; the stack stays unset so that the
  // logger takes the real one. The default level, error, is enough for the one call made.
  Config config = happy();
  config.stack_excerpt = true;
  // The time still has to be fixed, because the first line is compared byte for byte.
  config.clock = testing::fixed_time;
  Logger log("~", config, sink);
  stack_probe::log_failure(log);
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 1U);
  const std::string first_line = "14:03:27.123456 ERR ~ m error: boom\n";
  ASSERT_EQ(entries[0].substr(0, first_line.size()), first_line);
  // Compares the first frame and no more, since the frames below it belong to the test runner and
  // differ between builds.
  EXPECT_TRUE(entries[0].substr(first_line.size()).starts_with("  stack_probe::log_failure\n"))
      << entries[0];
  // The logger's own frames lie between the call and the point where the stack is taken, and must
  // have been left out.
  EXPECT_EQ(entries[0].find("Logger::"), std::string::npos) << entries[0];
}

}  // namespace
}  // namespace circle::eventlog
