/*
 * Feeds literal settings text to the pure parser and compares the resulting Config and warnings,
 * so no environment variable is read or set. Three tests walk tables whose rows pair an input with
 * the result and the number of warnings it must give; the others check defaults, warning wording
 * and the journal stream's form by hand. Each row is parsed afresh from its own Environment, so
 * rows share no state and may be reordered or added freely. Members left out of an Environment
 * stay empty or false, which means an unset variable and no terminal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/eventlog.hpp"

namespace circle::eventlog {
namespace {

// Goes through level_for as well as the parser, so a row tests which item wins for the name "~",
// not just that the items were read. `warnings` is overwritten on each call, never added to.
Level level_of_tilde(std::string_view log, bool terminal, std::size_t& warnings) {
  const Settings settings = parse_settings(Environment{.log = log, .terminal = terminal});
  warnings = settings.warnings.size();
  return level_for(settings.config, "~");
}

TEST(EventLogSettings, LevelOfTheProcessLogger) {
  struct Case {
    const char* log;
    bool terminal;
    Level expected;
    std::size_t warnings;
  };
  // An item that names "~" exactly beats "*" in either order: "*=INF,~=ERR" gives error and
  // "~=DBG,*=ERR" gives debug. Between two items for the same name the later one wins, so
  // "~=DBG,~=INF" gives info. A name without a level means all, and a leading "-" means off.
  const Case cases[] = {
      {"", false, Level::error, 0},
      {"", true, Level::warn, 0},
      {"  ", true, Level::warn, 0},
      {"~=INF", false, Level::info, 0},
      {"~=info", true, Level::info, 0},
      {"~=DBG", false, Level::debug, 0},
      {"~=trace", false, Level::trace, 0},
      {"~=FTL", true, Level::fatal, 0},
      {"*=WRN", false, Level::warn, 0},
      {"~", false, Level::all, 0},
      {"*", false, Level::all, 0},
      {"-~", true, Level::off, 0},
      {"-*", false, Level::off, 0},
      {"~=OFF", false, Level::off, 0},
      {"~=all", false, Level::all, 0},
      // "*=ERR" holds for every name no item matches, on a terminal too.
      {"server=INF", true, Level::error, 0},
      {"~*=TRC", false, Level::trace, 0},
      {"*~=DBG", false, Level::debug, 0},
      {"*=INF,~=ERR", false, Level::error, 0},
      {"~=DBG,*=ERR", false, Level::debug, 0},
      {"~=DBG,~=INF", false, Level::info, 0},
      {" ~ = INF , ", false, Level::info, 0},
      // An unknown level word falls back to the mode's default.
      {"~=INFO", false, Level::error, 1},
      {"~=INFO", true, Level::warn, 1},
      {"~=", true, Level::warn, 1},
      // Malformed items are left out; with none left the defaults hold.
      {"a*b=INF", true, Level::warn, 1},
      {"=INF", false, Level::error, 1},
      {"-", false, Level::error, 1},
      {",,,", true, Level::warn, 0},
      {"=INF,~=DBG", false, Level::debug, 1},
  };
  for (const auto& c : cases) {
    std::size_t warnings = 0;
    EXPECT_EQ(level_of_tilde(c.log, c.terminal, warnings), c.expected)
        << '"' << c.log << "\" terminal " << c.terminal;
    // Must follow the level check, since that call is what fills `warnings`.
    EXPECT_EQ(warnings, c.warnings) << '"' << c.log << '"';
  }
}

TEST(EventLogSettings, ModeDefaults) {
  const Config off_terminal = parse_settings(Environment{}).config;
  EXPECT_EQ(off_terminal.layout, Layout::json);
  EXPECT_FALSE(off_terminal.colors);
  EXPECT_FALSE(off_terminal.stack_excerpt);

  const Config terminal = parse_settings(Environment{.terminal = true}).config;
  EXPECT_EQ(terminal.layout, Layout::happy);
  EXPECT_TRUE(terminal.colors);
  EXPECT_TRUE(terminal.stack_excerpt);
  EXPECT_EQ(terminal.wrap, 80);
  EXPECT_EQ(terminal.palette.info, "0;32");
  EXPECT_EQ(terminal.palette.message, "");

  // Designated initializers have to keep the order in which Environment declares its members, so
  // `term` comes before `terminal`.
  const Config xterm =
      parse_settings(Environment{.term = "xterm-256color", .terminal = true}).config;
  EXPECT_EQ(xterm.palette.info, "0;92");
  EXPECT_EQ(xterm.palette.message, "0;95");
}

TEST(EventLogSettings, Format) {
  struct Case {
    const char* format;
    bool terminal;
    Layout layout;
    std::string time;
    int wrap;
    bool multiline;
    bool stack;
    std::size_t warnings;
  };
  // Words are applied from left to right and the last one holds: "json,text,happy" ends as happy,
  // "stack,nostack" without the excerpt. A malformed item still counts as setting the variable:
  // "wrap=-1" on a terminal keeps the width of 80 and gives a warning, yet the stack excerpt goes
  // off. "nowrap" is stored as a width of 0.
  const Case cases[] = {
      {"", true, Layout::happy, "", 80, false, true, 0},
      {"happy,time=%H:%M:%S,wrap=120,multiline,stack", false, Layout::happy, "%H:%M:%S", 120, true,
       true, 0},
      // Set at all, the variable turns the stack excerpt off unless it asks for it.
      {"happy", true, Layout::happy, "", 80, false, false, 0},
      {"wrap=100", true, Layout::happy, "", 100, false, false, 0},
      {"JSON", true, Layout::json, "", 80, false, false, 0},
      {" Text , nowrap ", false, Layout::text, "", 0, false, false, 0},
      {"logfmt,limit=10", true, Layout::logfmt, "", 80, false, false, 0},
      {"json,text,happy", false, Layout::happy, "", 80, false, false, 0},
      {"time=%FT%T.%f%z", false, Layout::json, "%FT%T.%f%z", 80, false, false, 0},
      {"stack,nostack", true, Layout::happy, "", 80, false, false, 0},
      // Malformed items keep their defaults.
      {"wrap=-1", true, Layout::happy, "", 80, false, false, 1},
      {"wrap=12x", true, Layout::happy, "", 80, false, false, 1},
      {"wrap=", true, Layout::happy, "", 80, false, false, 1},
      {"time=%Q", false, Layout::json, "", 80, false, false, 1},
      {"time=%", false, Layout::json, "", 80, false, false, 1},
      {"fancy,json", false, Layout::json, "", 80, false, false, 1},
      {"happy=1", false, Layout::json, "", 80, false, false, 1},
  };
  for (const auto& c : cases) {
    const Settings s = parse_settings(Environment{.format = c.format, .terminal = c.terminal});
    EXPECT_EQ(s.config.layout, c.layout) << c.format;
    EXPECT_EQ(s.config.time_format, c.time) << c.format;
    EXPECT_EQ(s.config.wrap, c.wrap) << c.format;
    EXPECT_EQ(s.config.multiline, c.multiline) << c.format;
    EXPECT_EQ(s.config.stack_excerpt, c.stack) << c.format;
    EXPECT_EQ(s.warnings.size(), c.warnings) << c.format;
  }
}

TEST(EventLogSettings, Colors) {
  struct Case {
    const char* colors;
    bool terminal;
    bool on;
    const char* key;
    const char* error;
    const char* time;
    const char* value;
    std::size_t warnings;
  };
  // A code is stored as written, so "key=96" gives "96", without the "0;" that the defaults carry.
  // "off" for one part, or nothing after its "=", empties that part's code, while "off" as the
  // whole value turns colours off and leaves the palette alone. Off a terminal the palette is
  // still parsed; only the switch stays false.
  const Case cases[] = {
      {"", true, true, "0;96", "0;91", "0;34", "", 0},
      {"off", true, false, "0;96", "0;91", "0;34", "", 0},
      {" NONE ", true, false, "0;96", "0;91", "0;34", "", 0},
      {"key=96,ERR=91", true, true, "96", "91", "0;34", "", 0},
      {"error=1;31,name=33,value=0;37", true, true, "0;96", "1;31", "33", "0;37", 0},
      {"time=off,key=", true, true, "", "0;91", "", "", 0},
      // Off a terminal colours are always off.
      {"key=96", false, false, "96", "0;91", "0;34", "", 0},
      // Malformed items keep their defaults.
      {"key=red", true, true, "0;96", "0;91", "0;34", "", 1},
      {"colour=31,ERR=35", true, true, "0;96", "35", "0;34", "", 1},
      {"key", true, true, "0;96", "0;91", "0;34", "", 1},
      {"key=\x1b[31m", true, true, "0;96", "0;91", "0;34", "", 1},
  };
  for (const auto& c : cases) {
    const Settings s = parse_settings(Environment{.colors = c.colors, .terminal = c.terminal});
    EXPECT_EQ(s.config.colors, c.on) << c.colors;
    EXPECT_EQ(s.config.palette.key, c.key) << c.colors;
    EXPECT_EQ(s.config.palette.error, c.error) << c.colors;
    EXPECT_EQ(s.config.palette.time, c.time) << c.colors;
    EXPECT_EQ(s.config.palette.value, c.value) << c.colors;
    EXPECT_EQ(s.warnings.size(), c.warnings) << c.colors;
  }
}

// A warning names its variable and quotes the item, so the user can find the mistake.
TEST(EventLogSettings, WarningsNameTheVariableAndTheItem) {
  // One malformed item per variable, so the position of each warning shows that they come in the
  // order log, format, colours.
  const Settings s = parse_settings(
      Environment{.log = "~=LOUD", .format = "wrp=3", .colors = "key=red", .terminal = true});
  // Has to stop the test on a mismatch, because the lines below index the three warnings.
  ASSERT_EQ(s.warnings.size(), 3U);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the variable's name.
  EXPECT_EQ(s.warnings[0].rfind("CIRCLE_LOG: ", 0), 0U);
  // For a bad level only the level word is quoted, not the whole "~=LOUD"; the other two variables
  // quote the whole item.
  EXPECT_NE(s.warnings[0].find("\"LOUD\""), std::string::npos);
  EXPECT_EQ(s.warnings[1].rfind("CIRCLE_LOG_FORMAT: ", 0), 0U);
  EXPECT_NE(s.warnings[1].find("\"wrp=3\""), std::string::npos);
  EXPECT_EQ(s.warnings[2].rfind("CIRCLE_LOG_COLORS: ", 0), 0U);
  EXPECT_NE(s.warnings[2].find("\"key=red\""), std::string::npos);
}

// JOURNAL_STREAM names its stream as "DEVICE:INODE"; anything else names none, so the log
// keeps its lines free of priority prefixes.
TEST(EventLogSettings, JournalStream) {
  // The inode here is 2^64 - 1, the largest that fits StreamId; the last text in the loop below is
  // one more and must be refused rather than wrap to 0.
  const std::optional<StreamId> named = parse_journal_stream("2049:18446744073709551615");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->device, 2049U);
  EXPECT_EQ(named->inode, 18446744073709551615U);
  // Signs, spaces, a missing half and a third part are each refused, even where a lenient number
  // parser would accept them, as with "+2" or " 1".
  for (const std::string_view text : {"", "2049", "2049:", ":1", "a:1", "-1:2", "1:+2", "1:2:3",
                                      " 1:2", "1:18446744073709551616"}) {
    EXPECT_FALSE(parse_journal_stream(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace circle::eventlog
