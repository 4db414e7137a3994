// The command-line option parser shared by both programs: typed options (text, boolean,
// unsigned 64-bit) with a name, a default and a usage text; one or two dashes; a value after
// "=" or as the next argument. It never writes or exits by itself: parse() returns an outcome
// and the text meant for standard error, and each program decides what to do with them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace circle::options {

// What parse() found.
struct Outcome {
  enum class Kind : std::uint8_t {
    parsed,    // every option was understood; the declared values are set
    help,      // "-h" was given: show `error_output` and end with status 0
    rejected,  // the command line is wrong: show `error_output` and end with status 2
  };
  Kind kind = Kind::parsed;
  // For `help`: "Usage of PROGRAM:\n" and the option list. For `rejected`: the message line,
  // then the same. Empty for `parsed`.
  std::string error_output;
  // The exit status the program ends with for `help` (0) and `rejected` (2); 0 for `parsed`.
  int exit_status = 0;
  // For `parsed`: the arguments after the options (after "--" where it ends them), which the
  // server and the client ignore and circle-stats reads.
  std::vector<std::string> operands;
};

// A set of declared options. Option names are declared once each, and are not empty, do not
// begin with "-" and do not contain "=" (no command line could name them otherwise).
//
// Parsing reads one or two dashes and a name, then a value after "=" or, for text and unsigned
// options, as the next argument; a boolean option is set to true by its name alone and takes a
// value only after "=". An option given twice keeps the later value. Parsing stops at "--"
// (consumed), at a lone "-" or at the first argument that does not begin with "-"; the rest is
// ignored. "-h" asks for help unless an option named "h" is declared.
class OptionSet {
 public:
  // `program` is the program name as invoked (argv[0], unchanged), shown in "Usage of %s:".
  explicit OptionSet(std::string program);
  ~OptionSet();
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declare an option. The returned reference holds the default until parse() sets the
  // option, and stays valid as long as the OptionSet.
  std::string& text(std::string name, std::string default_value, std::string usage);
  bool& boolean(std::string name, bool default_value, std::string usage);
  std::uint64_t& unsigned64(std::string name, std::uint64_t default_value, std::string usage);

  // Parses the arguments that follow the program name and sets the options they name. On a
  // rejection the options named before the faulty argument keep the values they were given.
  // Unsigned values are decimal, "0x"/"0X" hexadecimal, "0o"/"0O" or leading-"0" octal, or
  // "0b"/"0B" binary, with single underscores between digits or after the prefix.
  [[nodiscard]] Outcome parse(std::span<const std::string_view> args);

  // Convenience for main(): parses argv[1..argc).
  [[nodiscard]] Outcome parse(int argc, const char* const* argv);

  // The option list as printed for the option "help": options in ascending order of name,
  // each "  -name[ string| uint]\n" then "    \tusage[ (default ...)]\n". The default is left
  // out when it is the empty text, 0 or false; a text default is shown quoted.
  [[nodiscard]] std::string listing() const;

  // What a program writes for its option "help": "NAME [options]\n\nAvailable options:\n" and
  // the listing. NAME is the program name without its directory, so an installed program calls
  // itself by the name it was installed under and the build tree's programs by their own.
  // A program that reads operands names them in `operands`, shown after "[options]", and may
  // say what it does in `about`, a paragraph of its own before "Available options:"; either
  // left empty adds nothing.
  [[nodiscard]] std::string help(std::string_view operands = {}, std::string_view about = {}) const;

 private:
  struct Option;

  Option& declare(std::unique_ptr<Option> option);
  [[nodiscard]] Option* find(std::string_view name) const;
  // "Usage of PROGRAM:\n" and the listing.
  [[nodiscard]] std::string usage() const;
  [[nodiscard]] Outcome reject(std::string_view message) const;

  std::string program_;
  // Kept in ascending order of name, which is the listing's order.
  std::vector<std::unique_ptr<Option>> options_;
};

// The value of an option in a message: in double quotes, with `\"` and `\\`, the C escapes
// \a \b \f \n \r \t \v, other control bytes and bytes that are not valid UTF-8 as \xhh, and
// invisible characters (C1 controls, space separators other than the blank, line and paragraph
// separators, format characters) as \uhhhh (\Uhhhhhhhh above U+FFFF).
[[nodiscard]] std::string quote(std::string_view value);

}  // namespace circle::options
