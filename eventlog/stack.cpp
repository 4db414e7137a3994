// The call-stack excerpt: return addresses from the C library's unwinder, named through the
// dynamic symbol table (the library exports the programs' symbols for this) and demangled,
// each address once per thread.
#include "eventlog/stack.hpp"

#include <absl/container/flat_hash_map.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace circle::eventlog {
namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }  // NOLINT: demangler's buffer
};

std::string_view base_name(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// What the excerpt shows for one return address.
struct Frame {
  std::string name;  // the demangled function, or "binary+0xoffset", or "??"
  bool named = false;
  bool own = false;  // a function of the event log itself
};

Frame resolve(const char* address) {
  Frame frame;
  Dl_info info{};
  const bool found = ::dladdr(address, &info) != 0;
  frame.named = found && info.dli_sname != nullptr;
  if (frame.named) {
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
    frame.name = status == 0 && demangled ? demangled.get() : info.dli_sname;
    const std::string_view function = std::string_view(frame.name).substr(0, frame.name.find('('));
    frame.own = function.find("circle::eventlog::") != std::string_view::npos;
  } else if (found && info.dli_fname != nullptr) {
    frame.name = base_name(info.dli_fname);
    frame.name += "+0x";
    const auto offset =
        static_cast<std::uint64_t>(address - static_cast<const char*>(info.dli_fbase));
    char hex[20];
    const auto result = std::to_chars(hex, hex + sizeof hex, offset, 16);
    frame.name.append(hex, result.ptr);
  } else {
    frame.name = "??";
  }
  return frame;
}

// Failures tend to be logged from the same few places again and again: each thread keeps
// the frames it has named, so a repeated excerpt costs the unwinding alone.
const Frame& frame_at(const char* address) {
  constexpr std::size_t kLimit = 4096;
  thread_local absl::flat_hash_map<const char*, Frame> frames;
  if (const auto it = frames.find(address); it != frames.end()) {
    return it->second;
  }
  if (frames.size() >= kLimit) {
    frames.clear();
  }
  return frames.emplace(address, resolve(address)).first->second;
}

}  // namespace

std::string call_stack(int frames) {
  // Deep enough for the event log's own frames and a full excerpt; unwinding costs per frame.
  constexpr int kDepth = 24;
  void* addresses[kDepth];
  const int depth = ::backtrace(addresses, kDepth);
  std::string out;
  int written = 0;
  // The frames above the caller are the event log's own, with internal helpers (and, in
  // instrumented builds, the unwinder's interceptor) between them: whatever precedes the
  // last frame in the event log's namespace is dropped, up to the first named frame after it.
  bool seen_own = false;
  bool caller_found = false;
  for (int i = 0; i < depth; ++i) {
    // A return address points after its call; one byte back names the calling function
    // even when the call is the function's last instruction.
    const Frame& frame = frame_at(static_cast<const char*>(addresses[i]) - (i > 0 ? 1 : 0));
    if (!caller_found) {
      if (frame.own) {
        seen_own = true;
        out.clear();
        written = 0;
        continue;
      }
      caller_found = seen_own && frame.named;
    }
    if (written < frames) {
      out += frame.name;
      out += '\n';
      ++written;
    }
    if (caller_found && (written == frames || frame.name == "main")) {
      break;
    }
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace circle::eventlog
