// The settings variables of the event log, parsed into a Config. The parser is pure: it takes
// the variables' values and the terminal test, so every setting can be tested without an
// environment, and it never fails: a malformed piece keeps its default and leaves a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/config.hpp"

namespace circle::eventlog {

// What the settings parser reads: the values of CIRCLE_LOG, CIRCLE_LOG_FORMAT,
// CIRCLE_LOG_COLORS and TERM (unset and empty are the same), whether standard output is a
// terminal and whether it is the journal's stream (JOURNAL_STREAM names its device and
// inode).
struct Environment {
  std::string_view log{};
  std::string_view format{};
  std::string_view colors{};
  std::string_view term{};
  bool terminal = false;
  bool journal = false;
};

// A configuration and one line (without line end) for every malformed setting, each of which
// fell back to its default.
struct Settings {
  Config config;
  std::vector<std::string> warnings;
};

// A file as the system tells it apart: the device it is on and its inode.
struct StreamId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The stream that JOURNAL_STREAM's value names: "DEVICE:INODE", both in decimal; none when
// the text is not of that form.
[[nodiscard]] std::optional<StreamId> parse_journal_stream(std::string_view text) noexcept;

// Builds the configuration of the process's loggers from the settings variables; never
// fails. The syntax is described in docs/eventlog.md.
[[nodiscard]] Settings parse_settings(const Environment& environment);

}  // namespace circle::eventlog
