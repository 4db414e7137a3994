// The call-stack excerpt. The text comes from the C library's unwinder, each return address
// named through the dynamic symbol table (the library exports the programs' symbols for
// this) and demangled. Unwinding costs microseconds, and failures tend to be logged from the
// same few places again and again, so each thread keeps the text of every call path it has
// logged from, keyed by the return addresses of a frame-pointer walk (the project builds
// with frame pointers), which costs nanoseconds.
//
// abseil's stack trace and symbolizer (already linked) were tried in this place, behind the
// same per-path cache: a path seen before cost the same either way (about 110 ns), but the
// text changes. Its demangler drops template arguments and every parameter list
// ("Box<>::put()" for "Box<int>::put(int, std::vector<int, std::allocator<int> > const&)
// const"), so neither the whole signatures of the JSON layout's "_c" nor the excerpt's
// qualified names, which keep their template arguments, could stay as they are. It also
// names functions from the full symbol table, which the packaged (stripped) programs lack,
// so the same program would log differently packaged and unpackaged.
#include "eventlog/stack.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "eventlog/format.hpp"

namespace circle::eventlog {
namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }  // NOLINT: demangler's buffer
};

std::string_view base_name(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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

// Deep enough for the event log's own frames and a full excerpt wherever the unwinder is
// started from; unwinding costs per frame.
constexpr int kCaptured = 32;

// The excerpt of the frames `addresses[0, depth)`, innermost first, and how many of them,
// from the first, the text depends on.
struct Excerpt {
  std::string text;
  int used = 0;
};

Excerpt describe(void* const* addresses, int depth, int frames) {
  Excerpt excerpt;
  std::string& out = excerpt.text;
  int written = 0;
  // The frames above the caller are the event log's own, with internal helpers (and, in
  // instrumented builds, the unwinder's interceptor) between them: whatever precedes the
  // last frame in the event log's namespace is dropped, up to the first named frame after it.
  bool seen_own = false;
  bool caller_found = false;
  excerpt.used = depth;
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
      excerpt.used = i + 1;
      break;
    }
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return excerpt;
}

}  // namespace

std::string uncached_call_stack(int frames) {
  void* addresses[kCaptured];
  const int depth = ::backtrace(addresses, kCaptured);
  return describe(addresses, depth, frames).text;
}

namespace {

// The most return addresses a call path keeps: more than any excerpt depends on.
constexpr int kDepth = kCaptured - 4;

// What every frame that keeps a frame pointer starts with, at the address it points to.
struct FrameRecord {
  const FrameRecord* caller;
  const void* return_address;
};

// An address range [low, high).
struct Range {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  [[nodiscard]] bool holds(const void* address) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return a >= low && a < high;
  }
};

// The calling thread's stack; empty when the system does not say.
Range thread_stack() noexcept {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    return {};
  }
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0;
  static_cast<void>(::pthread_attr_destroy(&attributes));
  if (!known) {
    return {};
  }
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  return {low, low + size};
}

// The executable's code: the frames the walk follows, which are built with frame pointers.
Range program_code() noexcept {
  Range code;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& range = *static_cast<Range*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            range.low = range.low == 0 ? start : std::min(range.low, start);
            range.high = std::max(range.high, start + segment.p_memsz);
          }
        }
        return 1;  // the first object is the executable itself
      },
      &code);
  return code;
}

// The return addresses of one call path, as the frame-pointer walk finds them.
struct CallPath {
  std::array<const void*, kDepth> addresses{};
  int depth = 0;
  // What else the text depends on: the excerpt's length and its form.
  int frames = 0;
  bool json = false;

  friend bool operator==(const CallPath& a, const CallPath& b) noexcept {
    return a.depth == b.depth && a.frames == b.frames && a.json == b.json &&
           std::equal(a.addresses.begin(), a.addresses.begin() + a.depth, b.addresses.begin());
  }
  template <class H>
  friend H AbslHashValue(H state, const CallPath& path) {
    return H::combine(H::combine_contiguous(std::move(state), path.addresses.data(),
                                            static_cast<std::size_t>(path.depth)),
                      path.frames, path.json);
  }
};

// Follows the frame pointers up from `frame` while they stay on this thread's stack and go
// up it, through the executable's own code and one frame beyond (where it was called from).
// True when the path tells its call path apart from every other: the walk left the
// executable's code or reached the depth that the text can depend on; false when it lost the
// chain on the way.
bool walk(const FrameRecord* frame, CallPath& path) noexcept {
  thread_local const Range stack = thread_stack();
  static const Range code = program_code();
  const auto fits = [&](const FrameRecord* record) {
    return stack.holds(record) && stack.holds(record + 1) &&
           reinterpret_cast<std::uintptr_t>(record) % alignof(FrameRecord) == 0;
  };
  while (fits(frame)) {
    path.addresses[static_cast<std::size_t>(path.depth++)] = frame->return_address;
    if (!code.holds(frame->return_address) || path.depth == kDepth) {
      return true;
    }
    if (frame->caller <= frame) {
      return false;
    }
    frame = frame->caller;
  }
  return false;
}

std::atomic<bool> walk_trusted{true};

// The text of the call path that the walk found, from the unwinder, and whether it is the
// text of that path alone: the unwinder's return addresses agree with the walk's (if they
// ever do not, the build lacks frame pointers somewhere and the walk cannot tell call paths
// apart) and the text depends on no frame beyond those the walk saw.
struct Described {
  std::string text;
  bool agrees = false;
  bool keyed = false;
};

[[gnu::noinline]] Described describe_path(const CallPath& path, int frames) {
  void* addresses[kCaptured];
  const int depth = ::backtrace(addresses, kCaptured);
  Excerpt excerpt = describe(addresses, depth, frames);
  // The unwinder starts below the walk: in this function, in kept_text(), perhaps in an
  // instrumented build's interceptor.
  constexpr int kBelow = 4;
  for (int start = 0; start < kBelow && start + path.depth <= depth; ++start) {
    if (std::equal(path.addresses.begin(), path.addresses.begin() + path.depth,
                   addresses + start)) {
      return {std::move(excerpt.text), true, excerpt.used <= start + path.depth};
    }
  }
  return {std::move(excerpt.text), false, false};
}

}  // namespace

// The text of the caller's call path, as plain text or as a JSON string, kept per call path
// and form. It runs between the caller and the unwinder, so it keeps external linkage: the
// excerpt names it, and leaves it out, as one of the event log's own frames.
[[gnu::noinline]] const std::string& kept_text(int frames, bool json) {
  constexpr std::size_t kLimit = 1024;
  thread_local absl::flat_hash_map<CallPath, std::string> texts;
  thread_local std::string uncached;
  const auto in_form = [json](std::string text) {
    if (!json) {
      return text;
    }
    std::string quoted;
    format::append_json_string(quoted, text);
    return quoted;
  };
  CallPath path;
  path.frames = frames;
  path.json = json;
  if (!walk_trusted.load(std::memory_order_relaxed) ||
      !walk(static_cast<const FrameRecord*>(__builtin_frame_address(0)), path)) {
    uncached = in_form(uncached_call_stack(frames));
    return uncached;
  }
  if (const auto found = texts.find(path); found != texts.end()) {
    return found->second;
  }
  Described described = describe_path(path, frames);
  if (!described.agrees) {
    walk_trusted.store(false, std::memory_order_relaxed);
  }
  if (!described.keyed) {
    uncached = in_form(std::move(described.text));
    return uncached;
  }
  if (texts.size() >= kLimit) {
    texts.clear();
  }
  return texts.emplace(path, in_form(std::move(described.text))).first->second;
}

[[gnu::noinline]] const std::string& call_stack(int frames) {
  return kept_text(frames, false);
}

[[gnu::noinline]] const std::string& call_stack_json(int frames) {
  return kept_text(frames, true);
}

}  // namespace circle::eventlog
