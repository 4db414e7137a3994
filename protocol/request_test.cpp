/*
 * Pins the wire text that encode_request writes and the outcomes RequestDecoder gives, both for
 * what it accepts and for what it refuses. Most tests build a Request, turn it into text through
 * the encode() helper and compare the bytes, the length or the record decoded back. The tests on
 * edge cases instead splice a value into the sample datagram with with_member() and hand the
 * result to the decoder. Within a test the cases run through one decoder in turn, so state left
 * behind by an earlier payload would show up in a later one.
 */
#include "protocol/request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "protocol/datagram.hpp"

namespace circle::protocol {
namespace {

using namespace std::string_literals;

// The longest decimal form of a signed 64-bit integer: a minus sign and 19 digits, 20 characters.
// The highest value below takes 19.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each value here is one character long, so the 95 bytes are 88 of fixed text plus 7 of values.
// The length tests build on that 88, and with_member() and the refusal cases edit this text.
constexpr std::string_view kExample =
    R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4,"Client":"0"})";

// Uses a buffer of exactly encoded_request_bound() bytes, so each call also checks that the bound
// is large enough. On failure it records a test failure and returns an empty string rather than
// reading a result that is not there.
std::string encode(const Request& request) {
  std::vector<char> out(encoded_request_bound(request.Client.size()));
  const Result<std::string_view> encoded = encode_request(request, out);
  EXPECT_TRUE(encoded.ok());
  // The result is a view into `out`, which ends with this function, so the text has to be copied
  // out.
  return encoded.ok() ? std::string(*encoded) : std::string();
}

// The Client member as the encoder writes it, between the quotation marks.
std::string encoded_client(const std::string& client) {
  const std::string text = encode(Request{.Client = client});
  const std::string prefix = R"("Client":")";
  const std::size_t start = text.find(prefix) + prefix.size();
  // The 2 drops the closing quotation mark and brace. Client is the last member, so everything
  // between the prefix and those two characters is its escaped text.
  return text.substr(start, text.size() - start - 2);
}

// The members not named here keep their default of 0, and the encoder must still write them.
TEST(EncodeRequest, WritesTheExampleByteForByte) {
  const std::string text = encode(Request{.Point2x = 3, .Point2y = 4, .Client = "0"});
  EXPECT_EQ(text, kExample);
  EXPECT_EQ(text.size(), 95U);
}

// 227 is 88 fixed characters, six numbers of 20 and a Client of 19. The 35 characters compared are
// the 14 of the opening brace, name and colon, the 20 of the number and the comma after it.
TEST(EncodeRequest, WritesTheLowestValueInTwentyCharacters) {
  const Request request{kMin, kMin, kMin, kMin, kMin, kMin, "9223372036854775807"};
  const std::string text = encode(request);
  EXPECT_EQ(text.substr(0, 35), R"({"Numpackage":-9223372036854775808,)");
  EXPECT_EQ(text.size(), 227U);
  RequestDecoder decoder;
  const Result<Request> decoded = decoder.decode(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ(*decoded, request);
}

struct EscapeCase {
  std::string client;
  std::string encoded;
  std::string decoded;  // what the decoder gives back for the encoded text
};

TEST(EncodeRequest, EscapesClientByTheTable) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  // Strings holding a NUL need the explicit length, or they would end at it. The literal before
  // "A" is split because a hex escape takes in every hex digit that follows, and A is one. U+2027
  // and U+202F share their first two UTF-8 bytes with the escaped U+2028 and U+2029, so they show
  // that the third byte is looked at too.
  const EscapeCase cases[] = {
      {"0123456789", "0123456789", "0123456789"},
      {"\"", R"(\")", "\""},
      {"\\", R"(\\)", "\\"},
      {"\n\r\t", R"(\n\r\t)", "\n\r\t"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)",
       std::string("\0\x01\x08\x0c\x1f", 5)},
      {"<>&", R"(\u003c\u003e\u0026)", "<>&"},
      {" /'\x7f~", " /'\x7f~", " /'\x7f~"},
      {"\u2028\u2029", R"(\u2028\u2029)", "\u2028\u2029"},
      {"é€😀\u2027\u202f", "é€😀\u2027\u202f", "é€😀\u2027\u202f"},
      // Ill-formed UTF-8: one replacement per maximal subpart, that is a lead byte with the
      // continuation bytes that still fit a well-formed sequence, or else a single byte.
      {"\x80", R"(\ufffd)", replacement},
      {"\xff\xfe", R"(\ufffd\ufffd)", replacement + replacement},
      {"a\xC3", R"(a\ufffd)", "a" + replacement},
      {"\xE2\x82", R"(\ufffd)", replacement},
      {"\xF0\x9F\x98"
       "A",
       R"(\ufffdA)", replacement + "A"},
      {"\xF0\x9F\x98\xE2\x82\xAC", R"(\ufffd€)", replacement + "€"},
      {"\xC0\x80", R"(\ufffd\ufffd)", replacement + replacement},  // overlong
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)", replacement + replacement + replacement},
      {"\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)",
       replacement + replacement + replacement + replacement},  // overlong
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", replacement + replacement + replacement},
      {"\xED\x9F\xBF", "\xED\x9F\xBF", "\xED\x9F\xBF"},              // U+D7FF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)",
       replacement + replacement + replacement + replacement},  // > U+10FFFF
      {"\xF5\x80", R"(\ufffd\ufffd)", replacement + replacement},
  };
  RequestDecoder decoder;
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(encoded_client(c.client), c.encoded) << c.encoded;
    // Encodes the whole record again, since encoded_client() returns just the escaped text and the
    // decoder needs a complete object.
    const Result<Request> decoded = decoder.decode(encode(Request{.Client = c.client}));
    ASSERT_TRUE(decoded.ok()) << c.encoded << ": " << decoded.error().description();
    EXPECT_EQ(decoded->Client, c.decoded) << c.encoded;
  }
}

// The exact fit must pass, because Writer refuses a piece when it is longer than the room left,
// not when it equals it. With 94 bytes, 93 are used before the closing quote and brace, so one
// byte is left for two. An empty span already fails on the first piece.
TEST(EncodeRequest, FailsOnlyWhenTheBufferIsShort) {
  const Request request{.Point2x = 3, .Point2y = 4, .Client = "0"};
  std::vector<char> out(kExample.size());
  const Result<std::string_view> exact = encode_request(request, out);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, kExample);
  out.pop_back();
  EXPECT_FALSE(encode_request(request, out).ok());
  EXPECT_FALSE(encode_request(request, {}).ok());
}

TEST(EncodeRequest, BoundHoldsForTheWorstCase) {
  const Request request{kMin, kMin, kMin, kMin, kMin, kMin, std::string(50, '\x01')};
  EXPECT_EQ(encode(request).size(), encoded_request_bound(50));
}

// Client 0, request 3, counter 7 and four equal coordinates; `client` varies the length.
Request sized_request(std::int64_t coordinate, std::string client) {
  return Request{3, 7, coordinate, coordinate, coordinate, coordinate, std::move(client)};
}

// With 88 fixed characters, 40 are left for values within a limit of 128. Here 3 and 7 take one
// each and four coordinates of nine characters take 36, which leaves two for Client. One more
// digit per coordinate gives 131.
TEST(RequestLength, FitsTheReceiveLimitUpToFortyValueCharacters) {
  EXPECT_EQ(encode(sized_request(-12345678, "0")).size(), 127U);
  EXPECT_EQ(encode(sized_request(-123456789, "0")).size(), 131U);

  RequestDecoder decoder;
  const std::string whole = encode(sized_request(-12345678, "00"));
  ASSERT_EQ(whole.size(), kReceiveLimit);
  EXPECT_TRUE(decoder.decode(whole).ok());

  // One Client character too many makes 129 bytes, so cutting at the limit loses the closing
  // brace. The decoder must refuse such a datagram instead of returning the members it could still
  // read.
  const std::string longer = encode(sized_request(-12345678, "000"));
  ASSERT_EQ(longer.size(), kReceiveLimit + 1);
  const Result<Request> cut = decoder.decode(std::string_view(longer).substr(0, kReceiveLimit));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().description().find("not a JSON text"), std::string::npos);
}

TEST(RequestDecoder, GivesBackEveryEncodedRecord) {
  // The `s` suffix on the text with escapes keeps its embedded NUL and what follows; as a plain
  // literal it would stop there. That case goes through the general parser because its text
  // contains backslashes, while the 300 plain characters are read by the shortcut.
  const Request cases[] = {
      {},
      {0, 0, 0, 0, 3, 4, "0"},
      {kMax, kMax, kMax, kMax, kMax, kMax, "9223372036854775807"},
      {kMin, kMin, kMin, kMin, kMin, kMin, "-9223372036854775808"},
      {-1, 1, kMin, kMax, -1, 0, "+007"},
      {1, 2, 3, 4, 5, 6, "\"\\/\n\r\t\b\f\0<>&\u2028\u2029é😀"s},
      {1, 2, 3, 4, 5, 6, std::string(300, 'x')},
  };
  RequestDecoder decoder;
  for (const Request& request : cases) {
    const std::string text = encode(request);
    const Result<Request> decoded = decoder.decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().description();
    EXPECT_EQ(*decoded, request) << text;
  }
}

TEST(RequestDecoder, AcceptsAnyValidSpellingOfTheSevenMembers) {
  const Request expected{1, 2, -3, 4, -5, 6, "0"};
  // In turn: whitespace around the tokens, reversed member order, an escape in the Client value
  // and an escape in a member name. None matches the exact form, so these all test the general
  // parser.
  const std::string texts[] = {
      " \t\r\n{ \"Numpackage\" : 1 ,\n\"Globalpackage\":2,\"Point1x\":-3,\"Point1y\":4,"
      "\"Point2x\":-5,\"Point2y\":6,\"Client\":\"0\"\t}\n ",
      R"({"Client":"0","Point2y":6,"Point2x":-5,"Point1y":4,"Point1x":-3,"Globalpackage":2,"Numpackage":1})",
      R"({"Numpackage":1,"Globalpackage":2,"Point1x":-3,"Point1y":4,"Point2x":-5,"Point2y":6,"Client":"\u0030"})",
      R"({"Numpackag\u0065":1,"Globalpackage":2,"Point1x":-3,"Point1y":4,"Point2x":-5,"Point2y":6,"Client":"0"})",
  };
  RequestDecoder decoder;
  for (const std::string& text : texts) {
    const Result<Request> decoded = decoder.decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().description();
    EXPECT_EQ(*decoded, expected) << text;
  }

  // Two rules in one payload: the surrogate pair must join into a single character, and "-0",
  // which the shortcut turns down, must decode as 0.
  const Result<Request> pair = decoder.decode(
      R"({"Numpackage":-0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":0,"Point2y":0,"Client":"\ud83d\ude00"})");
  ASSERT_TRUE(pair.ok()) << pair.error().description();
  EXPECT_EQ(pair->Client, "😀");
  EXPECT_EQ(pair->Numpackage, 0);
}

// The example with the member `name` given the value text `value` instead of its own.
std::string with_member(std::string_view name, std::string_view value) {
  std::string text(kExample);
  // `name` has to be one of the sample's seven members, because the search result is used
  // unchecked.
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t start = text.find(key) + key.size();
  // A value ends at the next comma, or at the closing brace for Client, which comes last. For
  // Client the search begins at the closing quotation mark of "0", two characters after the
  // opening one.
  const std::size_t end = text.find_first_of(",}", name == "Client" ? start + 2 : start);
  return text.replace(start, end - start, value);
}

// The decoder reads the encoder's exact form by a shortcut and everything else with the general
// parser; a trailing blank, which the exact form never has, sends any payload the general way.
// Both ways must agree on payloads at the edge of the exact form, and each payload must take the
// way it is meant to, or the comparison would be of one way with itself.
TEST(RequestDecoder, ShortcutAgreesWithTheGeneralParser) {
  using Path = RequestDecoder::Path;
  const std::string example(kExample);
  // The shortcut takes "<&>" although the encoder would escape it, as it asks just for printable
  // ASCII without a backslash. For 1.5 it reads the 1 and then fails to find the next member's
  // opening at ".5".
  const std::pair<std::string, Path> cases[] = {
      {example, Path::exact_form},
      {with_member("Point1x", "-9223372036854775808"), Path::exact_form},
      {with_member("Client", R"("")"), Path::exact_form},
      {with_member("Client", R"("<&>")"), Path::exact_form},
      {with_member("Point1x", "007"), Path::general},
      {with_member("Point1x", "-0"), Path::general},
      {with_member("Point1x", "-"), Path::general},
      {with_member("Point1x", "9223372036854775808"), Path::general},
      {with_member("Point1x", "1.5"), Path::general},
      {with_member("Client", R"("a\"b")"), Path::general},
      {with_member("Client", R"("\u0030")"), Path::general},
      {with_member("Client", "\"\x01\""), Path::general},
      {with_member("Client", "\"\xc3\xa9\""), Path::general},
      {with_member("Client", "\"\xff\""), Path::general},
      {example + "}", Path::general},
      {example.substr(0, example.size() - 1), Path::general},
  };
  RequestDecoder decoder;
  // Must come before the first decode(), which replaces this initial value.
  EXPECT_EQ(decoder.last_path(), Path::none);
  for (const auto& [payload, path] : cases) {
    const Result<Request> direct = decoder.decode(payload);
    EXPECT_EQ(decoder.last_path(), path) << payload;
    const Result<Request> general = decoder.decode(payload + " ");
    // Stops the test here, since without the general path the comparison below would prove
    // nothing.
    ASSERT_EQ(decoder.last_path(), Path::general) << payload;
    ASSERT_EQ(direct.ok(), general.ok()) << payload;
    // For refused payloads the two ways are compared on failure alone; the wording is checked in
    // the refusal test below.
    if (direct.ok()) {
      EXPECT_EQ(*direct, *general) << payload;
    }
  }
}

struct FailureCase {
  std::string payload;
  std::string description;  // the whole description, or its start when it ends in "*"
};

// Out-of-range numbers are refused in two places. 9223372036854775808 still fits an unsigned
// 64-bit integer, so the parser accepts it and decode() rejects its type. 18446744073709551616
// fits neither, so the parser refuses the text and locate_number_failure() has to find the member.
// Both must read the same to the caller.
TEST(RequestDecoder, RefusesEverythingElseSayingWhy) {
  const std::string example(kExample);
  // The members without the outer braces, so that cases can add another member before closing the
  // object again.
  const std::string body = example.substr(1, example.size() - 2);
  const FailureCase cases[] = {
      // Not one complete JSON text.
      {"", "not a JSON text: *"},
      {"conn", "not a JSON text: *"},
      {"conn" + example, "not a JSON text: *"},
      {example + "conn", "not a JSON text: *"},
      {example + example, "not a JSON text: *"},
      {example.substr(0, 94), "not a JSON text: *"},
      {example + std::string(1, '\0'), "not a JSON text: *"},
      {with_member("Client", "\"\xC3\""), "not a JSON text: *"},     // cut UTF-8
      {with_member("Client", "\"a\nb\""), "not a JSON text: *"},     // raw control character
      {with_member("Client", R"("\ud800")"), "not a JSON text: *"},  // lone surrogate
      {with_member("Client", R"("\x")"), "not a JSON text: *"},
      {"{" + body + ",}", "not a JSON text: *"},
      // A JSON text that is not an object.
      {"0", "expected a JSON object, got a number"},
      {R"("conn")", "expected a JSON object, got a string"},
      {"true", "expected a JSON object, got a boolean"},
      {"null", "expected a JSON object, got null"},
      {"[" + example + "]", "expected a JSON object, got an array"},
      // Numbers that are no signed 64-bit integer.
      {with_member("Point1x", "1.0"),
       R"(member "Point1x": expected an integer, got a number with a fraction or an exponent)"},
      {with_member("Point1x", "1e2"),
       R"(member "Point1x": expected an integer, got a number with a fraction or an exponent)"},
      {with_member("Point1y", "9223372036854775808"),
       R"(member "Point1y": expected a signed 64-bit integer, got one out of range)"},
      {with_member("Point2x", "-9223372036854775809"),
       R"(member "Point2x": expected a signed 64-bit integer, got one out of range)"},
      {with_member("Point2y", "18446744073709551616"),
       R"(member "Point2y": expected a signed 64-bit integer, got one out of range)"},
      {with_member("Numpackage", "01"),
       R"(member "Numpackage": expected an integer, got a malformed number)"},
      {with_member("Numpackage", "+1"), "not a JSON text: *"},
      // Wrong types.
      {with_member("Globalpackage", R"("1")"),
       R"(member "Globalpackage": expected an integer, got a string)"},
      {with_member("Point1x", "true"), R"(member "Point1x": expected an integer, got a boolean)"},
      {with_member("Point1x", "[1]"), R"(member "Point1x": expected an integer, got an array)"},
      {with_member("Point1x", "{}"), R"(member "Point1x": expected an integer, got an object)"},
      {with_member("Point1x", "null"), R"(member "Point1x": expected an integer, got null)"},
      {with_member("Client", "0"), R"(member "Client": expected a string, got a number)"},
      {with_member("Client", "false"), R"(member "Client": expected a string, got a boolean)"},
      {with_member("Client", R"(["0"])"), R"(member "Client": expected a string, got an array)"},
      {with_member("Client", "{}"), R"(member "Client": expected a string, got an object)"},
      {with_member("Client", "null"), R"(member "Client": expected a string, got null)"},
      // Members not exactly the seven, each once.
      {"{" + body + R"(,"Extra":1})", R"(unknown member "Extra")"},
      {"{" + body + R"(,"numpackage":1})", R"(unknown member "numpackage")"},
      {"{" + body + R"(,"Point1x":0})", R"(member "Point1x": given twice)"},
      {"{" + body + ",\"" + std::string(100, 'k') + "\":0}",
       "unknown member \"" + std::string(32, 'k') + "...\""},
      {R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4})",
       R"(member "Client": missing)"},
      {"{}", R"(member "Numpackage": missing)"},
  };
  RequestDecoder decoder;
  for (const FailureCase& c : cases) {
    const Result<Request> decoded = decoder.decode(c.payload);
    ASSERT_FALSE(decoded.ok()) << c.payload;
    const std::string& description = decoded.error().description();
    // A trailing star marks descriptions that end in simdjson's own message, which is left out of
    // the comparison.
    if (c.description.ends_with('*')) {
      EXPECT_TRUE(description.starts_with(c.description.substr(0, c.description.size() - 1)))
          << c.payload << ": " << description;
    } else {
      EXPECT_EQ(description, c.description) << c.payload;
    }
  }
  // A failure leaves the decoder as good as new.
  EXPECT_TRUE(decoder.decode(kExample).ok());
}

TEST(RequestDecoder, NeverReadsPastThePayload) {
  // The bytes after the payload's end would complete the object; they must not be seen.
  const std::string buffer(kExample);
  RequestDecoder decoder;
  // The shortcut finds a lone quotation mark where it needs the mark and a brace, and the general
  // parser gets a copy with zeros after the cut, so neither sees the brace that follows in
  // `buffer`.
  EXPECT_FALSE(decoder.decode(std::string_view(buffer).substr(0, kExample.size() - 1)).ok());
}

}  // namespace
}  // namespace circle::protocol
