#include "protocol/request.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "protocol/datagram.hpp"
#include "protocol/decimal.hpp"
#include "text/escape.hpp"

namespace circle::protocol {

namespace {

// Appends to a caller's buffer and remembers whether anything did not fit, so the encoder
// can write straight through and test for room once at the end.
class Writer {
 public:
  explicit Writer(std::span<char> out) noexcept : out_(out) {}

  void put(std::string_view text) noexcept {
    if (overflow_ || text.size() > out_.size() - used_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  void put_int64(std::int64_t value) noexcept {
    std::array<char, kMaxInt64Chars> digits{};
    put(format_int64(value, digits));
  }

  // put() under the name the text escaper appends with.
  void append(std::string_view text) noexcept { put(text); }

  [[nodiscard]] bool overflow() const noexcept { return overflow_; }
  [[nodiscard]] std::string_view text() const noexcept { return {out_.data(), used_}; }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
  bool overflow_ = false;
};

// The members in field order, which is also the order the encoder writes them in.
enum Member : std::uint8_t {
  kNumpackage,
  kGlobalpackage,
  kPoint1x,
  kPoint1y,
  kPoint2x,
  kPoint2y,
  kClient,
  kMemberCount,
};

constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "Numpackage", "Globalpackage", "Point1x", "Point1y", "Point2x", "Point2y", "Client",
};

// The integer fields of Request, by member index (every member but Client).
constexpr std::array<std::int64_t Request::*, kClient> kNumberFields = {
    &Request::Numpackage, &Request::Globalpackage, &Request::Point1x,
    &Request::Point1y,    &Request::Point2x,       &Request::Point2y,
};

// Reads the exact form the encoder writes: members in field order, no whitespace, integers
// without plus sign or leading zeros, and a Client text of printable ASCII with nothing to
// unescape. Nearly every datagram is in this form, and reading it directly spares the general
// parser; anything else, valid or not, is left to the general parser, which gives the same
// values for everything this accepts.
bool decode_exact_form(std::string_view in, Request& request) {
  static constexpr std::array<std::string_view, kMemberCount> kOpenings = {
      R"({"Numpackage":)", R"(,"Globalpackage":)", R"(,"Point1x":)", R"(,"Point1y":)",
      R"(,"Point2x":)",    R"(,"Point2y":)",       R"(,"Client":")",
  };
  for (std::size_t member = 0; member < kClient; ++member) {
    if (!in.starts_with(kOpenings[member])) {
      return false;
    }
    in.remove_prefix(kOpenings[member].size());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(in.data(), in.data() + in.size(), value);
    if (error != std::errc{}) {
      return false;
    }
    const std::string_view token(in.data(), static_cast<std::size_t>(end - in.data()));
    const std::string_view digits = token.substr(token.front() == '-' ? 1 : 0);
    if (digits.front() == '0' && token.size() > 1) {
      return false;  // a leading zero or "-0": not what the encoder writes
    }
    request.*kNumberFields[member] = value;
    in.remove_prefix(token.size());
  }
  if (!in.starts_with(kOpenings[kClient])) {
    return false;
  }
  in.remove_prefix(kOpenings[kClient].size());
  const std::size_t close = in.find('"');
  if (close == std::string_view::npos || in.substr(close) != R"("})") {
    return false;
  }
  const std::string_view text = in.substr(0, close);
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; })) {
    return false;
  }
  request.Client.assign(text);
  return true;
}

std::string_view type_name(simdjson::dom::element_type type) noexcept {
  using simdjson::dom::element_type;
  switch (type) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

std::string_view number_problem(std::string_view token) noexcept {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.find_first_of(".eE") != std::string_view::npos) {
    return "expected an integer, got a number with a fraction or an exponent";
  }
  const std::string_view digits = token.substr(token.starts_with('-') ? 1 : 0);
  const bool plain =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (plain && (digits.front() != '0' || digits.size() == 1)) {
    return "expected a signed 64-bit integer, got one out of range";
  }
  return "expected an integer, got a malformed number";
}

Error member_error(Member member, std::string_view what) {
  std::string description = "member \"";
  description.append(kMemberNames[member]).append("\": ").append(what);
  return Error(ErrorKind::protocol, std::move(description));
}

}  // namespace

Result<std::string_view> encode_request(const Request& request, std::span<char> out) {
  Writer writer(out);
  writer.put("{\"Numpackage\":");
  writer.put_int64(request.Numpackage);
  writer.put(",\"Globalpackage\":");
  writer.put_int64(request.Globalpackage);
  writer.put(",\"Point1x\":");
  writer.put_int64(request.Point1x);
  writer.put(",\"Point1y\":");
  writer.put_int64(request.Point1y);
  writer.put(",\"Point2x\":");
  writer.put_int64(request.Point2x);
  writer.put(",\"Point2y\":");
  writer.put_int64(request.Point2y);
  writer.put(",\"Client\":\"");
  text::append_json<text::kWireJson>(writer, request.Client);
  writer.put("\"}");
  if (writer.overflow()) {
    return Error(ErrorKind::protocol, "request does not fit the encoding buffer");
  }
  return writer.text();
}

struct RequestDecoder::Impl {
  simdjson::dom::parser parser;
  // Only used to say which member holds a number that the DOM parser refused as a whole.
  simdjson::ondemand::parser number_locator;
  // The payload's copy, followed by the zeroed padding the parser may read ahead into.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  // Copies `payload` into `buffer`, growing it only for a payload longer than any before.
  void load(std::string_view payload) {
    if (!buffer || payload.size() > capacity) {
      capacity = std::max(payload.size(), kReceiveLimit);
      buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    }
    if (!payload.empty()) {
      std::memcpy(buffer.get(), payload.data(), payload.size());
    }
    std::memset(buffer.get() + payload.size(), 0, simdjson::SIMDJSON_PADDING);
  }

  // After the parser refused a number in the loaded payload of `size` bytes: the failure
  // naming the member that holds it, or nothing when the walk cannot tell.
  std::optional<Error> locate_number_failure(std::size_t size);
};

std::optional<Error> RequestDecoder::Impl::locate_number_failure(std::size_t size) {
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (number_locator.iterate(buffer.get(), size, size + simdjson::SIMDJSON_PADDING).get(document) !=
          simdjson::SUCCESS ||
      document.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    simdjson::ondemand::json_type type{};
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(value) != simdjson::SUCCESS ||
        value.type().get(type) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    if (type != simdjson::ondemand::json_type::number) {
      continue;
    }
    std::int64_t number = 0;
    if (value.get_int64().get(number) == simdjson::SUCCESS) {
      continue;
    }
    const std::string_view token = value.raw_json_token();
    for (std::size_t index = 0; index < kMemberCount; ++index) {
      if (kMemberNames[index] == key) {
        return member_error(static_cast<Member>(index), number_problem(token));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

RequestDecoder::RequestDecoder() : impl_(std::make_unique<Impl>()) {
  impl_->load({});
}

RequestDecoder::~RequestDecoder() = default;

Result<Request> RequestDecoder::decode(std::string_view payload) {
  if (Request request; decode_exact_form(payload, request)) {
    last_path_ = Path::exact_form;
    return request;
  }
  last_path_ = Path::general;
  impl_->load(payload);
  simdjson::dom::element root;
  if (const auto error =
          impl_->parser.parse(impl_->buffer.get(), payload.size(), false).get(root)) {
    if (error == simdjson::NUMBER_ERROR) {
      if (auto located = impl_->locate_number_failure(payload.size())) {
        return *std::move(located);
      }
    }
    return Error(ErrorKind::protocol,
                 std::string("not a JSON text: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) {
    return Error(ErrorKind::protocol,
                 std::string("expected a JSON object, got ").append(type_name(root.type())));
  }
  Request request;
  std::array<bool, kMemberCount> seen{};
  for (const simdjson::dom::key_value_pair field : object) {
    std::size_t index = 0;
    while (index < kMemberCount && kMemberNames[index] != field.key) {
      ++index;
    }
    if (index == kMemberCount) {
      return Error(ErrorKind::protocol, "unknown member " + quote_for_description(field.key));
    }
    const auto member = static_cast<Member>(index);
    if (seen[member]) {
      return member_error(member, "given twice");
    }
    seen[member] = true;
    const simdjson::dom::element_type type = field.value.type();
    if (member == kClient) {
      std::string_view text;
      if (field.value.get(text) != simdjson::SUCCESS) {
        return member_error(member, std::string("expected a string, got ").append(type_name(type)));
      }
      request.Client.assign(text);
      continue;
    }
    switch (type) {
      case simdjson::dom::element_type::INT64:
        request.*kNumberFields[member] = field.value.get_int64().value_unsafe();
        break;
      case simdjson::dom::element_type::UINT64:
        return member_error(member, "expected a signed 64-bit integer, got one out of range");
      case simdjson::dom::element_type::DOUBLE:
        return member_error(member,
                            "expected an integer, got a number with a fraction or an exponent");
      default:
        return member_error(member,
                            std::string("expected an integer, got ").append(type_name(type)));
    }
  }
  for (std::size_t index = 0; index < kMemberCount; ++index) {
    if (!seen[index]) {
      return member_error(static_cast<Member>(index), "missing");
    }
  }
  return request;
}

}  // namespace circle::protocol
