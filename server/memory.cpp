#include "server/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "result/system_failure.hpp"

namespace circle::server {
namespace {

// The system allocator's arithmetic on 64-bit Linux: a block carries one word of header and
// is rounded up to 16 bytes, at least 32; from 128 KiB on (the least size at which it maps a
// block on its own, and the one map_large_blocks_apart() keeps) a block may take whole pages,
// with two words of header.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kAlignment = 16;
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kMapped = std::size_t{128} << 10;
constexpr std::size_t kPage = 4096;

constexpr std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept {
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

std::size_t block_bytes(std::size_t bytes) noexcept {
  const std::size_t chunk = std::max(kSmallest, round_up(bytes + kHeader, kAlignment));
  return bytes < kMapped ? chunk : round_up(chunk + kHeader, kPage);
}

// Whether the program runs on a sanitizer's allocator (g++ and clang say so differently).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CIRCLE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CIRCLE_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

// Sets the system allocator's parameter `parameter` (named `name`) to `value`. A sanitized
// build runs on its sanitizer's allocator, which takes no such setting: there is nothing to
// set, and nothing has failed.
Status set_allocator_parameter([[maybe_unused]] int parameter, [[maybe_unused]] int value,
                               [[maybe_unused]] const char* name) noexcept {
#ifdef CIRCLE_SANITIZER_ALLOCATOR
  return {};
#else
  if (::mallopt(parameter, value) != 1) {
    // mallopt sets no errno: a refused parameter is the one way it fails.
    return system_failure(name, EINVAL);
  }
  return {};
#endif
}

}  // namespace

Status map_large_blocks_apart() noexcept {
  return set_allocator_parameter(M_MMAP_THRESHOLD, static_cast<int>(kMapped),
                                 "mallopt M_MMAP_THRESHOLD");
}

Status share_allocator_arenas() noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) {
    return {};
  }
  return set_allocator_parameter(M_ARENA_MAX, kAllocatorArenas, "mallopt M_ARENA_MAX");
}

bool can_allocate(std::size_t bytes) noexcept {
  // Kept in a volatile so that the compiler cannot leave the pair of calls out.
  void* volatile block = ::operator new(bytes, std::nothrow);
  if (block == nullptr) {
    return false;
  }
  ::operator delete(block);
  return true;
}

MemoryAccount::Reservation MemoryAccount::reserve(std::size_t bytes) noexcept {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bound_ && (held > *bound_ || bytes > *bound_ - held)) {
      return {nullptr, 0};
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return {this, bytes};
}

void MemoryAccount::settle(std::size_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryAccount::add(std::size_t bytes) noexcept {
  held_.fetch_add(bytes, std::memory_order_relaxed);
  const std::uint64_t used = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }
}

void MemoryAccount::release(std::size_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryAccount::add_index(std::size_t bytes) noexcept {
  index_.fetch_add(bytes, std::memory_order_relaxed);
  add(bytes);
}

void MemoryAccount::release_index(std::size_t bytes) noexcept {
  index_.fetch_sub(bytes, std::memory_order_relaxed);
  release(bytes);
}

}  // namespace circle::server
