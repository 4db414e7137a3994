// The XDP program's object file, compiled from xdp/redirect.bpf.c with clang's BPF target when
// the server is built and kept inside it, so that no file beside the program can be lost or
// swapped. Defined in a source file that the build writes.
#pragma once

#include <cstdint>
#include <span>

namespace circle::xdp {

[[nodiscard]] std::span<const std::uint8_t> redirect_object() noexcept;

}  // namespace circle::xdp
