#include "eventlog/eventlog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "eventlog/format.hpp"

namespace circle::eventlog {
namespace {

using namespace std::chrono_literals;

// 2026-12-20 14:03:27.123456 UTC; the tests run with TZ=UTC.
std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(1'797'775'407'123'456us);
}

std::string fixed_stack() {
  return "circle::server::handle(int)\nmain";
}

Config fixed(Config config) {
  config.clock = fixed_clock;
  config.pid = "4242";
  config.stack = fixed_stack;
  config.level = Level::all;
  return config;
}

Config happy(bool colors = false) {
  Config config;
  config.layout = Layout::happy;
  config.colors = colors;
  return config;
}

// One call of the logger, as a function so that a table can hold it.
using Call = void (*)(Logger&);

struct EntryCase {
  const char* name;
  Config config;
  Call call;
  std::string expected;
};

Config json() {
  return Config{};
}
Config text() {
  Config config;
  config.layout = Layout::text;
  return config;
}
Config with_stack(Config config) {
  config.stack_excerpt = true;
  return config;
}
Config xterm256(Config config) {
  config.palette.info = "0;92";
  config.palette.message = "0;95";
  return config;
}

void duplicate(Logger& log) {
  log.error("duplicate package", "error");
}
void new_client(Logger& log) {
  log.info("new client", 0);
}
void failed_send(Logger& log) {
  log.error("sending message to client", "error", Error("write udp: refused"), "client",
            "127.0.0.1:5000");
}
void interaction(Logger& log) {
  log.info("successful interaction to client", "result", 78.53981633974483, "client",
           std::string("127.0.0.1:5000"));
}
void kinds(Logger& log) {
  log.debug("kinds", "n", -7, "big", 1000000, "none", nil, "tiny", 1e-5, "lone");
}
void reserved_keys(Logger& log) {
  log.warn("m", "_m", "x", "_c", 1, "_", 2);
}
void untrimmed(Logger& log) {
  log.info("m", "k", "  two\nlines \n");
}
void two_failures(Logger& log) {
  log.error("m", "a", Failure{"first"}, "b", Failure{"second"});
}

TEST(Layouts, EntriesGiveExactBytes) {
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
       "  circle::server::handle(int)\n"
       "  main\n"},
      {"happy no stack excerpt after INF", with_stack(happy()), new_client,
       "14:03:27.123456 INF ~ new client _: 0\n"},
      {"happy colours", with_stack(happy(true)), duplicate,
       "\x1b[0;34m14:03:27.123456\x1b[0m \x1b[0;91mERR\x1b[0m \x1b[0;34m~\x1b[0m "
       "duplicate package \x1b[0;96m_: \x1b[0merror\n"
       "\x1b[0;91m  circle::server::handle(int)\x1b[0m\n"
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
         c.colors = true;
         return c;
       }(),
       new_client,
       R"({"_t":"2026-12-20T14:03:27+0000", "_p":"4242", "_l":"INF", "_n":"~", )"
       R"("_m":"new client", "_":0})"
       "\n"},
  };
  for (const auto& c : cases) {
    MemorySink sink;
    Logger log("~", fixed(c.config), sink);
    c.call(log);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1U) << c.name;
    EXPECT_EQ(entries[0], c.expected) << c.name;
  }
}

}  // namespace
}  // namespace circle::eventlog
