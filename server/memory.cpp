#include "server/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <new>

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

std::uint64_t least_memory_bound(std::size_t fixed_bytes) noexcept {
  // The client list, made empty, already holds an index of 8 chunk pointers and one chunk of
  // 512 bytes' worth of records, which the first record goes into; its first answer takes a
  // block of one.
  constexpr std::size_t kIndexPointers = 8;
  constexpr std::size_t kPerChunk = kClientRecordBytes < 512 ? 512 / kClientRecordBytes : 1;
  return fixed_bytes + block_bytes(kIndexPointers * sizeof(void*)) +
         block_bytes(kPerChunk * kClientRecordBytes) + block_bytes(sizeof(double));
}

Status map_large_blocks_apart() noexcept {
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapped)) != 1) {
    return Error(ErrorKind::system, "mallopt M_MMAP_THRESHOLD: not taken");
  }
  return {};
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

void MemoryAccount::add(std::size_t bytes) noexcept {
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

void MemoryAccount::release(std::size_t bytes) noexcept {
  used_ -= std::min<std::uint64_t>(bytes, used_);
}

void MemoryAccount::add_index(std::size_t bytes) noexcept {
  index_ += bytes;
  add(bytes);
}

void MemoryAccount::release_index(std::size_t bytes) noexcept {
  index_ -= std::min<std::uint64_t>(bytes, index_);
  release(bytes);
}

}  // namespace circle::server
