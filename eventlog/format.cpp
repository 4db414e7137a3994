/*
 * Turns values, text and times into the characters of a log entry, and measures how wide the
 * result is. Both number overloads reduce their input to significant digits and a decimal
 * exponent, and append_decimal() alone chooses between plain and exponent form. Two functions
 * switch on a value's kind, one for the happy and text layouts and one for JSON, and share the
 * number code. The writers add to the end of the caller's string and do not clear it. Nothing is
 * kept between calls.
 */
#include "eventlog/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "text/escape.hpp"
#include "text/trim.hpp"

namespace circle::eventlog::format {
namespace {

// The blanks the happy layout takes off both ends of a text value.
constexpr std::string_view kValueBlanks = " \n";

// The width is a minimum: 7 in width 2 gives "07", but a longer number is written whole. Zeros go
// before whatever to_chars() wrote, a minus sign included, so the exponent and zone offset are
// passed as magnitudes.
void append_digits(std::string& out, int value, int width) {
  char digits[12];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const auto size = static_cast<int>(result.ptr - digits);
  for (int i = size; i < width; ++i) {
    out += '0';
  }
  out.append(digits, result.ptr);
}

// Writes significant digits `digits` (no leading or trailing zeros, at least one) with
// decimal exponent `exponent` (of the first digit) under the number rule.
void append_decimal(std::string& out, bool negative, std::string_view digits, int exponent) {
  if (negative) {
    out += '-';
  }
  // For 1234567 the digits are "1234567" and the exponent is 6, which gives "1.234567e+06". A
  // single digit gets no point: "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    append_digits(out, exponent < 0 ? -exponent : exponent, 2);
    return;
  }
  // 0.0001 has digit "1" and exponent -4, so three zeros follow the point.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // The number of digits before the point. 100 arrives as "1" with exponent 2, so whole is 3 and
  // two zeros are put back. 999999.5 arrives as "9999995" with exponent 5 and is split after six
  // digits.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits.substr(0, whole));
  out += '.';
  out.append(digits.substr(whole));
}

}  // namespace

void append_number(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Both zeros compare equal to 0, so the sign bit has to tell them apart.
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from the scientific form "d.ddde±xx".
  char text[40];
  const auto result =
      std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  const std::string_view s(text, static_cast<std::size_t>(result.ptr - text));
  const bool negative = s.front() == '-';
  const auto e = s.find('e');
  char digits[24];
  std::size_t count = 0;
  // Drops the sign and the point: "-2.5e-07" leaves the digits "25", with the exponent -7 read
  // below.
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') {
      digits[count++] = s[i];
    }
  }
  int exponent = 0;
  const char* first = s.data() + e + 1;
  // std::from_chars() does not accept a leading plus sign, and the exponent would stay 0.
  if (*first == '+') {
    ++first;
  }
  std::from_chars(first, s.data() + s.size(), exponent);
  append_decimal(out, negative, std::string_view(digits, count), exponent);
}

void append_number(std::string& out, std::int64_t integer) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, integer);
  std::string_view s(text, static_cast<std::size_t>(result.ptr - text));
  // The sign is taken off the text, not by negating the integer, which would overflow for the
  // smallest 64-bit value.
  const bool negative = s.front() == '-';
  if (negative) {
    s.remove_prefix(1);
  }
  // Has to be taken before the trailing zeros go: 1000000 has seven digits, so the exponent is 6,
  // and then "1" is left. The loop keeps at least one digit, so 0 stays "0".
  const int exponent = static_cast<int>(s.size()) - 1;
  while (s.size() > 1 && s.back() == '0') {
    s.remove_suffix(1);
  }
  append_decimal(out, negative, s, exponent);
}

void append_plain(std::string& out, std::string_view text, bool keep_newlines) {
  if (keep_newlines) {
    text::append_visible<text::kLogLines>(out, text);
  } else {
    text::append_visible<text::kLogLine>(out, text);
  }
}

void append_value(std::string& out, const Value& value, bool happy) {
  switch (value.kind()) {
    case Value::Kind::text:
    case Value::Kind::failure:
      // The flag decides both trimming and line feeds: "  two\nlines \n" becomes two lines without
      // outer blanks when set, and one line with \x0a when not. Tabs at the ends are not trimmed.
      append_plain(out, happy ? text::trim(value.text(), kValueBlanks) : value.text(), happy);
      return;
    case Value::Kind::integer:
      append_number(out, value.integer());
      return;
    case Value::Kind::number:
      append_number(out, value.number());
      return;
    case Value::Kind::null:
      out += "<nil>";
      return;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  text::append_json<text::kLogJson>(out, text);
  out += '"';
}

void append_json_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::text:
    case Value::Kind::failure:
      append_json_string(out, value.text());
      return;
    // Does not use append_number(), whose exponent form would turn 1000000 into 1e+06, which many
    // parsers read as floating point.
    case Value::Kind::integer: {
      char text[24];
      const auto result = std::to_chars(text, text + sizeof text, value.integer());
      out.append(text, result.ptr);
      return;
    }
    case Value::Kind::number:
      if (!std::isfinite(value.number())) {
        out += '"';
        append_number(out, value.number());
        out += '"';
        return;
      }
      append_number(out, value.number());
      return;
    case Value::Kind::null:
      out += "null";
      return;
  }
}

namespace {

// Must list the same letters as the switch in append_time_fields(). A conversion added to just one
// of them is either refused or written out literally.
constexpr std::string_view kConversions = "YmdHMSyjeFTzZsf%";

}  // namespace

bool valid_time_format(std::string_view format) noexcept {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    if (i + 1 == format.size() || kConversions.find(format[i + 1]) == std::string_view::npos) {
      return false;
    }
    // Steps over the conversion letter. Without it the second sign of "%%" would be taken as the
    // start of another conversion.
    ++i;
  }
  return true;
}

void append_time_fields(std::string& out, std::string_view format, const std::tm& tm,
                        std::int64_t seconds, int micros) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no letter after it and is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y':
        append_digits(out, tm.tm_year + 1900, 4);
        break;
      case 'm':
        append_digits(out, tm.tm_mon + 1, 2);
        break;
      case 'd':
        append_digits(out, tm.tm_mday, 2);
        break;
      case 'e':
        if (tm.tm_mday < 10) {
          out += ' ';
        }
        append_digits(out, tm.tm_mday, 1);
        break;
      case 'H':
        append_digits(out, tm.tm_hour, 2);
        break;
      case 'M':
        append_digits(out, tm.tm_min, 2);
        break;
      case 'S':
        append_digits(out, tm.tm_sec, 2);
        break;
      case 'y':
        append_digits(out, (tm.tm_year + 1900) % 100, 2);
        break;
      case 'j':
        append_digits(out, tm.tm_yday + 1, 3);
        break;
      case 'F':
        // The nested format holds neither F nor T, so the recursion goes one level deep.
        append_time_fields(out, "%Y-%m-%d", tm, seconds, micros);
        break;
      case 'T':
        append_time_fields(out, "%H:%M:%S", tm, seconds, micros);
        break;
      case 'f':
        append_digits(out, micros, 6);
        break;
      case 'z': {
        // From seconds to minutes. The sign is written apart so that it survives when the hours
        // are 0: -1800 gives -30 and then "-0030".
        const long offset = tm.tm_gmtoff / 60;
        out += offset < 0 ? '-' : '+';
        const long magnitude = offset < 0 ? -offset : offset;
        append_digits(out, static_cast<int>(magnitude / 60), 2);
        append_digits(out, static_cast<int>(magnitude % 60), 2);
        break;
      }
      case 'Z':
        if (tm.tm_zone != nullptr) {
          out += tm.tm_zone;
        }
        break;
      case 's': {
        char text[24];
        const auto result = std::to_chars(text, text + sizeof text, seconds);
        out.append(text, result.ptr);
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += format[i];
    }
  }
}

std::size_t columns(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      // A colour sequence: ESC [ parameters m.
      i += 2;
      // Stops on the "m", which the outer loop then steps over. A sequence without one swallows
      // the rest of the text.
      while (i < text.size() && text[i] != 'm') {
        ++i;
      }
      continue;
    }
    // Skips UTF-8 continuation bytes (binary 10xxxxxx), so the two bytes of U+00E9 count as one
    // column.
    if ((c & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::size_t columns_after_last_line(std::string_view text) noexcept {
  const auto newline = text.rfind('\n');
  // "abcdefghij\nab" gives 2, and text that ends in a line feed gives 0.
  return columns(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

}  // namespace circle::eventlog::format
