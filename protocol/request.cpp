#include "protocol/request.hpp"

namespace circle::protocol {

Result<std::string_view> encode_request(const Data& request, std::span<char> out) {
  (void)request;
  return std::string_view(out.data(), 0);
}

struct RequestDecoder::Impl {};

RequestDecoder::RequestDecoder() : impl_(std::make_unique<Impl>()) {}
RequestDecoder::~RequestDecoder() = default;

Result<Data> RequestDecoder::decode(std::string_view payload) {
  (void)payload;
  return Error("not implemented");
}

}  // namespace circle::protocol
