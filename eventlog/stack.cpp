// The call-stack excerpt: return addresses from the C library's unwinder, named through the
// dynamic symbol table (the library exports the programs' symbols for this) and demangled.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "eventlog/eventlog.hpp"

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

std::string call_stack(int frames) {
  constexpr int kDepth = 48;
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
    const char* address = static_cast<const char*>(addresses[i]) - (i > 0 ? 1 : 0);
    Dl_info info{};
    const bool found = ::dladdr(address, &info) != 0;
    std::string name;
    const bool named = found && info.dli_sname != nullptr;
    if (named) {
      int status = 0;
      const std::unique_ptr<char, FreeDeleter> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
      name = status == 0 && demangled ? demangled.get() : info.dli_sname;
    } else if (found && info.dli_fname != nullptr) {
      name = base_name(info.dli_fname);
      name += "+0x";
      const auto offset =
          static_cast<std::uint64_t>(address - static_cast<const char*>(info.dli_fbase));
      char hex[20];
      const auto result = std::to_chars(hex, hex + sizeof hex, offset, 16);
      name.append(hex, result.ptr);
    } else {
      name = "??";
    }
    if (!caller_found) {
      const std::string_view function = std::string_view(name).substr(0, name.find('('));
      if (named && function.find("circle::eventlog::") != std::string_view::npos) {
        seen_own = true;
        out.clear();
        written = 0;
        continue;
      }
      caller_found = seen_own && named;
    }
    if (written < frames) {
      out += name;
      out += '\n';
      ++written;
    }
    if (caller_found && (written == frames || name == "main")) {
      break;
    }
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace circle::eventlog
