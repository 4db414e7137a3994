# Writes OUTPUT, a C++ source that holds the bytes of INPUT (the XDP program's object file) as
# circle::xdp::redirect_object() (xdp/redirect_object.hpp).
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE ${OUTPUT} "// Written by xdp/embed.cmake from redirect.bpf.o.
#include \"xdp/redirect_object.hpp\"

namespace circle::xdp {
namespace {
alignas(8) constexpr std::uint8_t kObject[] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> redirect_object() noexcept { return kObject; }

}  // namespace circle::xdp
")
