/*
 * Pins down, with GoogleTest, the exact text, exit status and values that a command line must
 * yield from the option parser. Most parsing rules are rows of one table: a loop builds a fresh
 * OptionSet for each row, declares options shaped like the server's or the client's, parses the
 * row's arguments and compares the outcome with the row. The declared values are read through
 * pointers into the set, so this happens after parse() and before the set goes out of scope. The
 * remaining tests build small sets of their own for the help text, the listing, a declared "h",
 * the operands and the argc/argv overload.
 */
#include "options/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace circle::options {
namespace {

using Kind = Outcome::Kind;

// The programs as invoked: the name is shown as given, path and all.
constexpr std::string_view kServerProgram = "server";
// Holds directories so that the usage checks show the path kept whole after "Usage of", while
// help() cuts the same path down to "client".
constexpr std::string_view kClientProgram = "./build/dev/client/client";

// Written out in full rather than taken from listing(), so a change in layout fails the tests. It
// must match what declare_like() declares for the server: the text default appears in quotes, and
// "-help" shows no default because its default is false.
constexpr std::string_view kServerUsage =
    "Usage of server:\n"
    "  -addr string\n"
    "    \tset server IP address and port (default \"127.0.0.1:6000\")\n"
    "  -help\n"
    "    \tprint options list\n";

// The order here is by name, help, n, server, although declare_like() declares them as server, n,
// help. The number's default stands without quotes, unlike the address.
constexpr std::string_view kClientUsage =
    "Usage of ./build/dev/client/client:\n"
    "  -help\n"
    "    \tprint options list\n"
    "  -n uint\n"
    "    \tset the number of requests (default 10)\n"
    "  -server string\n"
    "    \tset server IP address and port (default \"127.0.0.1:6000\")\n";

// Chooses the program name, the declared options and the expected usage text of a case together;
// the three must agree for the usage comparison to hold.
enum class Program : std::uint8_t { server, client };

// Where the options of an option set shaped like one of the two programs' are kept.
struct Declared {
  // These pointers lead to the values inside the OptionSet, not to copies: they show the default
  // before parse() and the parsed value after it, and must not be followed once the set is
  // destroyed.
  std::string* endpoint = nullptr;
  // Stays null when the options are shaped like the server's, so it has to be tested before it is
  // followed.
  std::uint64_t* n = nullptr;  // client only
  bool* help = nullptr;
};

// Declares in `set` options like those of `program`: the parser's cases read best as the
// command lines a user of either program would type.
Declared declare_like(Program program, OptionSet& set) {
  constexpr const char* kEndpointUsage = "set server IP address and port";
  constexpr const char* kHelpUsage = "print options list";
  // The server has no "n", and leaving out that initializer gives the member its null default.
  if (program == Program::server) {
    return Declared{.endpoint = &set.text("addr", "127.0.0.1:6000", kEndpointUsage),
                    .help = &set.boolean("help", false, kHelpUsage)};
  }
  // The defaults given here, the address and 10, are repeated in Case and in the expected usage
  // texts. Changing one means changing all, or rows that name no value will fail.
  return Declared{.endpoint = &set.text("server", "127.0.0.1:6000", kEndpointUsage),
                  .n = &set.unsigned64("n", 10, "set the number of requests"),
                  .help = &set.boolean("help", false, kHelpUsage)};
}

// One row of the table. Rows use designated initializers, which have to follow the order of the
// members, and state only what differs from the defaults: a row with nothing but a title means the
// server's options, no arguments, a successful parse and untouched default values.
struct Case {
  // Shown with a failure to tell which row it came from, so titles are best kept distinct.
  const char* title;
  Program program = Program::server;
  std::vector<std::string> args = {};
  // Decides which of the other fields are compared: the values only for `parsed`, the message only
  // for `rejected`. A value set in a row that expects a rejection is not looked at.
  Kind kind = Kind::parsed;
  // For a rejection, the message line; the usage follows it.
  std::string message = {};
  // The values after a successful parse: "addr" or "server", "n" (client only), "help".
  std::string endpoint = "127.0.0.1:6000";
  // Compared only in rows with the client's options, because the server's set has no such option.
  std::uint64_t n = 10;
  bool help = false;
};

// The table of command lines. Arguments in ordinary literals hold the real bytes, while most
// expected messages are raw literals and hold the visible escapes: "\x1b" is one byte as input and
// R"(\x1b)" four characters as output. In an ordinary literal a \x escape swallows every
// hexadecimal digit after it, so "\xe2\x82x" works only because x is not one; a following letter
// from a to f would need a split literal.
const std::vector<Case>& cases() {
  constexpr auto kClient = Program::client;
  constexpr auto kRejected = Kind::rejected;
  constexpr auto kHelp = Kind::help;
  // Built on the first call and kept until the program ends, so references and views into the rows
  // stay valid. The numeric rows sit on the limits: "0b" and 64 ones is 2^64 - 1, the largest
  // value, and "0b1" with 64 zeros is 2^64, already out of range. "99999999999999999999x" expects
  // a parse error although its digits alone overflow, so a bad character outranks the range.
  static const std::vector<Case> table = {
      // Values after "=" and as the next argument, with one or two dashes.
      {.title = "no arguments keep the defaults"},
      {.title = "value after =", .args = {"-addr=10.0.0.1:7"}, .endpoint = "10.0.0.1:7"},
      {.title = "value as next argument",
       .args = {"--addr", "10.0.0.1:7"},
       .endpoint = "10.0.0.1:7"},
      {.title = "value after = may hold =", .args = {"--addr=a=b"}, .endpoint = "a=b"},
      {.title = "next argument is taken even with a dash",
       .args = {"-addr", "-help"},
       .endpoint = "-help"},
      {.title = "empty text after =", .args = {"-addr="}, .endpoint = ""},
      {.title = "empty text as next argument", .args = {"-addr", ""}, .endpoint = ""},
      {.title = "repeated option keeps the later value",
       .args = {"-addr=a", "--addr", "b"},
       .endpoint = "b"},
      {.title = "all client options",
       .program = kClient,
       .args = {"-server", "h:1", "--n=3", "-help"},
       .endpoint = "h:1",
       .n = 3,
       .help = true},
      // Booleans: set by the name alone, a value only after "=".
      {.title = "boolean alone", .args = {"-help"}, .help = true},
      {.title = "boolean with two dashes", .args = {"--help"}, .help = true},
      {.title = "boolean =1", .args = {"-help=1"}, .help = true},
      {.title = "boolean =t", .args = {"-help=t"}, .help = true},
      {.title = "boolean =T", .args = {"-help=T"}, .help = true},
      {.title = "boolean =TRUE", .args = {"-help=TRUE"}, .help = true},
      {.title = "boolean =true", .args = {"-help=true"}, .help = true},
      {.title = "boolean =True", .args = {"-help=True"}, .help = true},
      {.title = "boolean =0", .args = {"-help", "-help=0"}},
      {.title = "boolean =f", .args = {"-help", "-help=f"}},
      {.title = "boolean =F", .args = {"-help", "-help=F"}},
      {.title = "boolean =FALSE", .args = {"-help", "-help=FALSE"}},
      {.title = "boolean =false", .args = {"-help=false"}},
      {.title = "boolean =False", .args = {"-help", "--help=False"}},
      {.title = "boolean takes no next argument: it stops parsing",
       .args = {"-help", "false", "-addr=x"},
       .help = true},
      {.title = "boolean value is case sensitive",
       .args = {"-help=tRUE"},
       .kind = kRejected,
       .message = R"(invalid boolean value "tRUE" for -help: parse error)"},
      {.title = "boolean empty value",
       .args = {"-help="},
       .kind = kRejected,
       .message = R"(invalid boolean value "" for -help: parse error)"},
      {.title = "boolean other word",
       .args = {"--help=yes"},
       .kind = kRejected,
       .message = R"(invalid boolean value "yes" for -help: parse error)"},
      // Where parsing stops; what follows is ignored, undefined options included.
      {.title = "stops at -- and consumes it",
       .args = {"-addr=a", "--", "-addr=b", "-bogus"},
       .endpoint = "a"},
      {.title = "stops at a lone -", .args = {"-", "-bogus"}},
      {.title = "stops at a word", .args = {"-help", "word", "-bogus"}, .help = true},
      {.title = "stops at an empty argument", .args = {"", "-bogus"}},
      {.title = "stops after a next-argument value",
       .args = {"-addr", "a", "b", "-bogus"},
       .endpoint = "a"},
      // Rejections.
      {.title = "undefined option",
       .args = {"-bogus"},
       .kind = kRejected,
       .message = "flag provided but not defined: -bogus"},
      {.title = "undefined option with value",
       .args = {"--bogus=1"},
       .kind = kRejected,
       .message = "flag provided but not defined: -bogus"},
      {.title = "names are case sensitive",
       .args = {"-HELP"},
       .kind = kRejected,
       .message = "flag provided but not defined: -HELP"},
      {.title = "first fault wins",
       .args = {"-addr=a", "-bogus", "-h"},
       .kind = kRejected,
       .message = "flag provided but not defined: -bogus"},
      {.title = "last text option without value",
       .args = {"-addr"},
       .kind = kRejected,
       .message = "flag needs an argument: -addr"},
      {.title = "last unsigned option without value",
       .program = kClient,
       .args = {"-server=a", "--n"},
       .kind = kRejected,
       .message = "flag needs an argument: -n"},
      {.title = "three dashes",
       .args = {"---addr=a"},
       .kind = kRejected,
       .message = "bad flag syntax: ---addr=a"},
      {.title = "three dashes alone",
       .args = {"---"},
       .kind = kRejected,
       .message = "bad flag syntax: ---"},
      {.title = "= after one dash",
       .args = {"-=x"},
       .kind = kRejected,
       .message = "bad flag syntax: -=x"},
      {.title = "= after two dashes",
       .args = {"--="},
       .kind = kRejected,
       .message = "bad flag syntax: --="},
      // "-h" asks for the usage, whatever its value and whatever follows.
      {.title = "-h", .args = {"-h"}, .kind = kHelp},
      {.title = "--h", .args = {"--h"}, .kind = kHelp},
      {.title = "-h=anything", .args = {"-h=anything"}, .kind = kHelp},
      {.title = "-h before a fault", .args = {"-addr=a", "-h", "-bogus"}, .kind = kHelp},
      {.title = "client -h", .program = kClient, .args = {"-h"}, .kind = kHelp},
      // Number forms of "n".
      {.title = "decimal", .program = kClient, .args = {"-n", "42"}, .n = 42},
      {.title = "zero", .program = kClient, .args = {"-n=0"}, .n = 0},
      {.title = "zeros", .program = kClient, .args = {"-n=00"}, .n = 0},
      {.title = "hexadecimal 0x", .program = kClient, .args = {"-n=0x1f"}, .n = 31},
      {.title = "hexadecimal 0X upper digits", .program = kClient, .args = {"-n=0X1F"}, .n = 31},
      {.title = "octal 0o", .program = kClient, .args = {"-n=0o17"}, .n = 15},
      {.title = "octal 0O", .program = kClient, .args = {"-n=0O17"}, .n = 15},
      {.title = "octal leading 0", .program = kClient, .args = {"-n=010"}, .n = 8},
      {.title = "binary 0b", .program = kClient, .args = {"-n=0b101"}, .n = 5},
      {.title = "binary 0B", .program = kClient, .args = {"-n=0B101"}, .n = 5},
      {.title = "underscores between digits",
       .program = kClient,
       .args = {"-n=1_000_000"},
       .n = 1000000},
      {.title = "underscore after prefix", .program = kClient, .args = {"-n=0x_1f"}, .n = 31},
      {.title = "underscore after octal 0", .program = kClient, .args = {"-n=0_17"}, .n = 15},
      {.title = "largest decimal",
       .program = kClient,
       .args = {"-n=18446744073709551615"},
       .n = 18446744073709551615U},
      {.title = "largest hexadecimal",
       .program = kClient,
       .args = {"-n=0xFFFF_ffff_FFFF_ffff"},
       .n = 18446744073709551615U},
      {.title = "largest binary",
       .program = kClient,
       .args = {"-n=0b" + std::string(64, '1')},
       .n = 18446744073709551615U},
      {.title = "one past the largest",
       .program = kClient,
       .args = {"-n=18446744073709551616"},
       .kind = kRejected,
       .message = R"(invalid value "18446744073709551616" for flag -n: value out of range)"},
      {.title = "hexadecimal too big",
       .program = kClient,
       .args = {"-n=0x1_0000_0000_0000_0000"},
       .kind = kRejected,
       .message = R"(invalid value "0x1_0000_0000_0000_0000" for flag -n: value out of range)"},
      {.title = "octal too big",
       .program = kClient,
       .args = {"-n=02000000000000000000000"},
       .kind = kRejected,
       .message = R"(invalid value "02000000000000000000000" for flag -n: value out of range)"},
      {.title = "binary too big",
       .program = kClient,
       .args = {"-n=0b1" + std::string(64, '0')},
       .kind = kRejected,
       .message =
           "invalid value \"0b1" + std::string(64, '0') + "\" for flag -n: value out of range"},
      {.title = "too many digits and a bad one",
       .program = kClient,
       .args = {"-n=99999999999999999999x"},
       .kind = kRejected,
       .message = R"(invalid value "99999999999999999999x" for flag -n: parse error)"},
      {.title = "empty after =",
       .program = kClient,
       .args = {"-n="},
       .kind = kRejected,
       .message = R"(invalid value "" for flag -n: parse error)"},
      {.title = "empty next argument",
       .program = kClient,
       .args = {"-n", ""},
       .kind = kRejected,
       .message = R"(invalid value "" for flag -n: parse error)"},
      {.title = "minus sign",
       .program = kClient,
       .args = {"-n", "-1"},
       .kind = kRejected,
       .message = R"(invalid value "-1" for flag -n: parse error)"},
      {.title = "plus sign",
       .program = kClient,
       .args = {"-n=+1"},
       .kind = kRejected,
       .message = R"(invalid value "+1" for flag -n: parse error)"},
      {.title = "leading underscore",
       .program = kClient,
       .args = {"-n=_1"},
       .kind = kRejected,
       .message = R"(invalid value "_1" for flag -n: parse error)"},
      {.title = "trailing underscore",
       .program = kClient,
       .args = {"-n=1_"},
       .kind = kRejected,
       .message = R"(invalid value "1_" for flag -n: parse error)"},
      {.title = "double underscore",
       .program = kClient,
       .args = {"-n=1__0"},
       .kind = kRejected,
       .message = R"(invalid value "1__0" for flag -n: parse error)"},
      {.title = "prefix and underscore only",
       .program = kClient,
       .args = {"-n=0x_"},
       .kind = kRejected,
       .message = R"(invalid value "0x_" for flag -n: parse error)"},
      {.title = "prefix only",
       .program = kClient,
       .args = {"-n=0x"},
       .kind = kRejected,
       .message = R"(invalid value "0x" for flag -n: parse error)"},
      {.title = "8 is no octal digit",
       .program = kClient,
       .args = {"-n=08"},
       .kind = kRejected,
       .message = R"(invalid value "08" for flag -n: parse error)"},
      {.title = "2 is no binary digit",
       .program = kClient,
       .args = {"-n=0b102"},
       .kind = kRejected,
       .message = R"(invalid value "0b102" for flag -n: parse error)"},
      {.title = "g is no hexadecimal digit",
       .program = kClient,
       .args = {"-n=0xg"},
       .kind = kRejected,
       .message = R"(invalid value "0xg" for flag -n: parse error)"},
      {.title = "fraction",
       .program = kClient,
       .args = {"-n=1.5"},
       .kind = kRejected,
       .message = R"(invalid value "1.5" for flag -n: parse error)"},
      {.title = "blank around digits",
       .program = kClient,
       .args = {"-n= 1"},
       .kind = kRejected,
       .message = R"(invalid value " 1" for flag -n: parse error)"},
      {.title = "non-ASCII digit",
       .program = kClient,
       .args = {"-n=\u0661"},
       .kind = kRejected,
       .message = "invalid value \"\u0661\" for flag -n: parse error"},
      // Quoting of values in messages.
      {.title = "quote and backslash",
       .program = kClient,
       .args = {R"(-n=a"b\c)"},
       .kind = kRejected,
       .message = R"(invalid value "a\"b\\c" for flag -n: parse error)"},
      {.title = "C escapes",
       .program = kClient,
       .args = {"-n=\a\b\f\n\r\t\v"},
       .kind = kRejected,
       .message = R"(invalid value "\a\b\f\n\r\t\v" for flag -n: parse error)"},
      {.title = "other controls and DEL",
       .program = kClient,
       .args = {"-n=\x01\x1b\x1f\x7f"},
       .kind = kRejected,
       .message = R"(invalid value "\x01\x1b\x1f\x7f" for flag -n: parse error)"},
      {.title = "invalid bytes",
       .program = kClient,
       .args = {"-n=\xff\xc0\xaf\x80"},
       .kind = kRejected,
       .message = R"(invalid value "\xff\xc0\xaf\x80" for flag -n: parse error)"},
      {.title = "cut sequence then ASCII",
       .program = kClient,
       .args = {"-n=\xe2\x82x"},
       .kind = kRejected,
       .message = R"(invalid value "\xe2\x82x" for flag -n: parse error)"},
      {.title = "surrogate and beyond U+10FFFF",
       .program = kClient,
       .args = {"-n=\xed\xa0\x80\xf4\x90\x80\x80"},
       .kind = kRejected,
       .message = R"(invalid value "\xed\xa0\x80\xf4\x90\x80\x80" for flag -n: parse error)"},
      {.title = "printable characters as they are",
       .program = kClient,
       .args = {"-n=\u00e9\u20ac\U0001F600\u4e2d ~"},
       .kind = kRejected,
       .message = "invalid value \"\u00e9\u20ac\U0001F600\u4e2d ~\" for flag -n: parse error"},
      {.title = "C1 controls",
       .program = kClient,
       .args = {"-n=\u0080\u0085\u009f"},
       .kind = kRejected,
       .message = R"(invalid value "\u0080\u0085\u009f" for flag -n: parse error)"},
      {.title = "space separators",
       .program = kClient,
       .args = {"-n=\u00a0\u1680\u2000\u200a\u202f\u205f\u3000"},
       .kind = kRejected,
       .message =
           R"(invalid value "\u00a0\u1680\u2000\u200a\u202f\u205f\u3000" for flag -n: parse error)"},
      {.title = "line and paragraph separators",
       .program = kClient,
       .args = {"-n=\u2028\u2029"},
       .kind = kRejected,
       .message = R"(invalid value "\u2028\u2029" for flag -n: parse error)"},
      {.title = "format characters",
       .program = kClient,
       // NOLINTNEXTLINE(misc-misleading-bidirectional): the direction controls are the input.
       .args = {"-n=\u00ad\u0600\u061c\u200b\u200f\u202a\u2060\u2066\ufeff\ufffb"},
       .kind = kRejected,
       .message =
           R"(invalid value "\u00ad\u0600\u061c\u200b\u200f\u202a\u2060\u2066\ufeff\ufffb" for flag -n: parse error)"},
      {.title = "format character above U+FFFF",
       .program = kClient,
       .args = {"-n=\U000E0001"},
       .kind = kRejected,
       .message = R"(invalid value "\U000e0001" for flag -n: parse error)"},
      {.title = "boolean value quoted",
       .args = {"-help=\xff\u200b\n"},
       .kind = kRejected,
       .message = R"(invalid boolean value "\xff\u200b\n" for -help: parse error)"},
  };
  return table;
}

// Runs each row through a set of its own. The checks are EXPECT rather than ASSERT, so one failing
// row does not keep the later ones from running.
TEST(OptionSet, ParsesCommandLinesLikeThoseOfBothPrograms) {
  for (const Case& c : cases()) {
    // Lasts until the end of this iteration, so a failure carries the title of its own row alone.
    SCOPED_TRACE(c.title);
    const bool client = c.program == Program::client;
    // A new set per row starts again from the defaults; with a shared one, a value set by one row
    // would show up in the next.
    OptionSet set(std::string(client ? kClientProgram : kServerProgram));
    const std::string_view usage = client ? kClientUsage : kServerUsage;
    // The names bind by position to endpoint, n and help, so they have to follow the order of the
    // members of Declared.
    const auto [endpoint, n, help] = declare_like(c.program, set);
    // The views point into the row's strings, which live in the static table and so outlast the
    // parse.
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());

    const Outcome outcome = set.parse(args);

    EXPECT_EQ(outcome.kind, c.kind);
    // Switches on the expected kind, not the returned one. If the parser answers with the wrong
    // kind, the text and status this row calls for are still compared and reported.
    switch (c.kind) {
      // Operands are not compared here; rows that stop early show only that what follows had no
      // effect on the values.
      case Kind::parsed:
        EXPECT_EQ(outcome.error_output, "");
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(*endpoint, c.endpoint);
        EXPECT_EQ(*help, c.help);
        if (n != nullptr) {
          EXPECT_EQ(*n, c.n);
        }
        break;
      // Help is the usage text without a message line before it, and it ends with status 0, unlike
      // a rejection that prints the same usage.
      case Kind::help:
        EXPECT_EQ(outcome.error_output, usage);
        EXPECT_EQ(outcome.exit_status, 0);
        break;
      case Kind::rejected:
        // Rows give the message without its line end, which is added here. For "-bogus" the whole
        // text is "flag provided but not defined: -bogus", a newline, then "Usage of server:" and
        // the list.
        EXPECT_EQ(outcome.error_output, c.message + "\n" + std::string(usage));
        EXPECT_EQ(outcome.exit_status, 2);
        break;
    }
  }
}

// The help names the program as invoked, without its directory: a build tree's server/server
// is "server", the installed /usr/bin/circle-server is "circle-server".
TEST(OptionSet, HelpNamesTheProgramWithoutItsDirectory) {
  // Each pair is the name as invoked and the name expected in the help. An empty name is accepted
  // and leaves the first line starting with the blank before "[options]".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"server", "server"},
      {"./build/dev/client/client", "client"},
      {"/usr/bin/circle-server", "circle-server"},
      {"circle-client", "circle-client"},
      {"", ""},
  };
  for (const auto& [invoked_as, name] : cases) {
    // The braces are needed: with parentheses this line would declare a function taking a
    // std::string named invoked_as, not an object.
    OptionSet set{std::string(invoked_as)};
    (void)set.boolean("help", false, "print options list");
    EXPECT_EQ(set.help(), std::string(name) +
                              " [options]\n"
                              "\n"
                              "Available options:\n"
                              "  -help\n"
                              "    \tprint options list\n")
        << invoked_as;
  }
}

// Operands follow "[options]" on the first line and a description takes a paragraph of its
// own before the option list; either one left empty leaves no trace.
TEST(OptionSet, HelpShowsOperandsAndDescriptionWhenGiven) {
  // Invoked with a directory, so the rows below also show that it is dropped when operands or a
  // description are given.
  OptionSet set{"/usr/bin/circle-stats"};
  (void)set.boolean("help", false, "print options list");
  const std::string listing = "Available options:\n  -help\n    \tprint options list\n";
  // The expected text is a std::string and not a view, because each one is joined from temporaries
  // that are gone once this declaration ends.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"", "", "circle-stats [options]\n\n" + listing},
      {"[ADDRESS:PORT]", "", "circle-stats [options] [ADDRESS:PORT]\n\n" + listing},
      {"", "Shows figures.", "circle-stats [options]\n\nShows figures.\n\n" + listing},
      {"[ADDRESS:PORT]", "Shows figures.",
       "circle-stats [options] [ADDRESS:PORT]\n\nShows figures.\n\n" + listing},
  };
  // One set serves all the rows, since help() is const and takes the operands and the description
  // as arguments rather than storing them.
  for (const auto& [operands, about, expected] : cases) {
    EXPECT_EQ(set.help(operands, about), expected) << operands << " / " << about;
  }
}

// The listing shows the declared defaults, not the parsed values; empty, 0 and false defaults
// are left out; names sort bytewise whatever the order of declaration.
TEST(OptionSet, ListingShowsDeclaredDefaults) {
  // The order of declaration differs from the expected order on purpose of the comparison below:
  // bytewise, "Zone" comes before "big" because capital letters have lower codes than small ones.
  OptionSet set("p");
  // The default holds quotes and a line end, which the listing has to escape to stay on one line.
  // The reference is kept to read the parsed value later.
  std::string& name = set.text("name", "a \"b\"\n", "who");
  (void)set.text("Zone", "", "where");
  (void)set.unsigned64("count", 0, "how many");
  (void)set.unsigned64("big", 18446744073709551615U, "how big");
  (void)set.boolean("v", true, "verbose");
  (void)set.boolean("quiet", false, "quiet");
  // Both values move away from their defaults. A listing made from current values would show "x"
  // for "name" and drop the default of "v", since false is left out.
  const std::vector<std::string_view> args = {"-name=x", "-v=false"};
  // Stops the test on failure, because the comparisons below prove something only if the two
  // options were really set.
  ASSERT_EQ(set.parse(args).kind, Outcome::Kind::parsed);
  EXPECT_EQ(name, "x");

  // Three defaults are absent: the empty text of "Zone", the 0 of "count" and the false of
  // "quiet". "v" keeps "(default true)" although it was just parsed as false, and booleans have no
  // type word after the name.
  EXPECT_EQ(set.listing(),
            "  -Zone string\n"
            "    \twhere\n"
            "  -big uint\n"
            "    \thow big (default 18446744073709551615)\n"
            "  -count uint\n"
            "    \thow many\n"
            "  -name string\n"
            "    \twho (default \"a \\\"b\\\"\\n\")\n"
            "  -quiet\n"
            "    \tquiet\n"
            "  -v\n"
            "    \tverbose (default true)\n");
}

// A program that declares "h" gets it as an ordinary option, not as a request for help.
TEST(OptionSet, DeclaredHIsAnOrdinaryOption) {
  OptionSet set("p");
  bool& h = set.boolean("h", false, "hosts");
  const std::vector<std::string_view> args = {"-h"};
  const Outcome outcome = set.parse(args);
  // The same argument gives Kind::help in the table's "-h" row, where no such option is declared;
  // the declaration alone makes the difference.
  EXPECT_EQ(outcome.kind, Outcome::Kind::parsed);
  EXPECT_TRUE(h);
}

// main() hands over argv unchanged: the program name is not an argument.
TEST(OptionSet, TheArgumentsAfterTheOptionsAreItsOperands) {
  // Each row pairs the arguments with the operands expected from them. "--" is consumed but a lone
  // "-" is kept: in the last row "x" is taken as the value of "-addr", parsing stops at "-", and
  // the operands are "-" and "y".
  const struct {
    std::vector<std::string_view> args;
    std::vector<std::string> operands;
  } cases[] = {
      {{}, {}},
      {{"-help"}, {}},
      {{"127.0.0.1:9464"}, {"127.0.0.1:9464"}},
      {{"-help", "a", "-b"}, {"a", "-b"}},
      {{"--", "-help"}, {"-help"}},
      {{"-addr", "x", "-", "y"}, {"-", "y"}},
  };
  for (const auto& c : cases) {
    // Declared anew for each row, so that no value or operand carries over.
    OptionSet set("server");
    (void)set.text("addr", "", "set server IP address and port");
    (void)set.boolean("help", false, "print options list");
    const Outcome outcome = set.parse(c.args);
    // Operands are described for a successful parse only, so a row that ends otherwise leaves the
    // test here instead of comparing them.
    ASSERT_EQ(outcome.kind, Kind::parsed);
    EXPECT_EQ(outcome.operands, c.operands);
  }
}

TEST(OptionSet, ParsesArgvAfterTheProgramName) {
  // The program name is an undeclared option on purpose: were argv[0] parsed, the outcome would be
  // a rejection. The second "-bogus" stands behind "word", where parsing has already stopped.
  const char* const argv[] = {"-bogus", "-n", "0x10", "word", "-bogus", nullptr};
  OptionSet set(argv[0]);
  const Declared declared = declare_like(Program::client, set);
  // The count of 5 takes in the program name but not the closing null pointer, so the arguments
  // are argv[1] to argv[4].
  const Outcome outcome = set.parse(5, argv);
  EXPECT_EQ(outcome.kind, Outcome::Kind::parsed);
  // "0x10" read as hexadecimal is 16; a 10 here would mean that the default was never replaced.
  EXPECT_EQ(*declared.n, 16U);

  // With a count of 0 there is not even a program name. parse() has to treat this as no arguments,
  // without taking 1 from the count or reading through the null pointer.
  OptionSet empty("p");
  EXPECT_EQ(empty.parse(0, nullptr).kind, Outcome::Kind::parsed);
}

}  // namespace
}  // namespace circle::options
