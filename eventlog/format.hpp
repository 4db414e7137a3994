// Pieces of the event log's layouts: number forms, text cleaning, JSON strings, time stamps
// and column counting. Internal to the eventlog library; each function appends to `out`.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "eventlog/entry.hpp"

namespace circle::eventlog::format {

// The shortest decimal text that reads back as `number`, in exponent form ("1e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6. NaN and the infinities are
// "NaN", "+Inf" and "-Inf".
void append_number(std::string& out, double number);

// An integer under the same rule: exact digits, exponent form from 1e+06 ("1.234567e+06").
void append_number(std::string& out, std::int64_t integer);

// Text as the happy and text layouts show it: invalid UTF-8 becomes U+FFFD and control
// characters other than the tab (and the line feed when `keep_newlines`) are written "\xNN",
// so no entry can carry terminal control sequences or break its line.
void append_plain(std::string& out, std::string_view text, bool keep_newlines);

// A value as the happy (`happy` true: text trimmed of blanks and line feeds at both ends) or
// text layout shows it; absent is "<nil>".
void append_value(std::string& out, const Value& value, bool happy);

// A JSON string: quotes, the escapes JSON requires, invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// A value in JSON: a string, a decimal integer, a number in the shortest form (NaN and the
// infinities as the strings "NaN", "+Inf", "-Inf"), or null.
void append_json_value(std::string& out, const Value& value);

// A time stamp in `format` (see Config::time_format) from its broken-down local time, its
// seconds since the epoch and its microseconds.
void append_time_fields(std::string& out, std::string_view format, const std::tm& tm,
                        std::int64_t seconds, int micros);

// True when every conversion in `format` is one append_time_fields() knows.
[[nodiscard]] bool valid_time_format(std::string_view format) noexcept;

// The columns `text` takes on a terminal: its code points, colour sequences left out.
[[nodiscard]] std::size_t columns(std::string_view text) noexcept;

// The columns of the last line of `text` (everything after its last line feed).
[[nodiscard]] std::size_t columns_after_last_line(std::string_view text) noexcept;

}  // namespace circle::eventlog::format
