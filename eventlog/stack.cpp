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
  // The first frames are the event log's own: named ones are in its namespace, unnamed ones
  // (internal functions) are in the same binary as this function.
  bool inside_log = true;
  Dl_info self{};
  const bool known_self = ::dladdr(reinterpret_cast<void*>(&call_stack), &self) != 0;
  for (int i = 0; i < depth && written < frames; ++i) {
    // A return address points after its call; one byte back names the calling function
    // even when the call is the function's last instruction.
    const auto address = reinterpret_cast<std::uintptr_t>(addresses[i]) - (i > 0 ? 1 : 0);
    Dl_info info{};
    std::string name;
    bool named = false;
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      const std::unique_ptr<char, FreeDeleter> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
      name = status == 0 && demangled ? demangled.get() : info.dli_sname;
      named = true;
    } else {
      name = info.dli_fname != nullptr ? base_name(info.dli_fname) : "??";
      name += "+0x";
      const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      char hex[20];
      const auto result = std::to_chars(hex, hex + sizeof hex, address - base, 16);
      name.append(hex, result.ptr);
    }
    if (inside_log) {
      const bool own =
          named ? std::string_view(name).substr(0, name.find('(')).find("circle::eventlog::") !=
                      std::string_view::npos
                : known_self && info.dli_fbase == self.dli_fbase;
      if (own) {
        continue;
      }
      inside_log = false;
    }
    out += name;
    out += '\n';
    ++written;
    if (name == "main") {
      break;
    }
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace circle::eventlog
