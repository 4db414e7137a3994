// Feeds arbitrary bytes to the request decoder: every input must either fail with a
// description or decode to a record that encodes and decodes back to itself. The same input
// with a trailing blank must go through the general parser rather than the shortcut for the
// encoder's exact form, and must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static circle::protocol::RequestDecoder decoder;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const circle::Result<circle::protocol::Request> decoded = decoder.decode(payload);
  const circle::Result<circle::protocol::Request> general =
      decoder.decode(std::string(payload) + " ");
  if (decoder.last_path() != circle::protocol::RequestDecoder::Path::general ||
      decoded.ok() != general.ok() || (decoded.ok() && !(*decoded == *general))) {
    std::abort();
  }
  if (!decoded.ok()) {
    if (decoded.error().description().empty()) {
      std::abort();
    }
    return 0;
  }
  std::vector<char> out(circle::protocol::encoded_request_bound(decoded->Client.size()));
  const circle::Result<std::string_view> encoded = circle::protocol::encode_request(*decoded, out);
  if (!encoded.ok()) {
    std::abort();
  }
  const circle::Result<circle::protocol::Request> again = decoder.decode(*encoded);
  if (!again.ok() || !(*again == *decoded)) {
    std::abort();
  }
  return 0;
}
