// The account of the memory that the server's state holds, so that an operator's bound
// (CIRCLE_SERVER_MEMORY) holds for the process's resident memory and not only for a size per
// item: what the containers really allocate, block by block, as the allocator takes it from
// the system, including the growth of a container by doubling and the moment of that growth,
// when the old block and the new one are both held.
//
// The client records and the maps of answers out of order allocate through an
// AccountedAllocator, which counts every block into a MemoryAccount; the per-client answer
// lists are counted from their capacity by the answer cache (an allocator in each of them
// would cost every client 8 bytes). The *_growth() functions say, before an insertion, the
// most it can allocate, so that the state reserves that much before it inserts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace circle::server {

// The bytes the system's allocator takes for a block of `bytes`: its header and rounding, and
// whole pages for the large blocks it maps on their own.
[[nodiscard]] std::size_t block_bytes(std::size_t bytes) noexcept;

// Makes the system allocator, from now on, map each block of 128 KiB or more on its own and
// give it back to the system when it is freed. By default it moves that size up as the
// process frees large blocks, and then carves them from its heap, where a freed one stays
// resident: a container that grows by doubling would leave its old blocks behind, and the
// process would hold up to twice what the account says. Fails only when the allocator does
// not take the setting. Under a sanitizer, whose allocator is its own and has no such
// setting, it does nothing.
[[nodiscard]] Status map_large_blocks_apart() noexcept;

// The heaps the system allocator keeps for the server's threads when the operator's
// environment does not say (MALLOC_ARENA_MAX). By default it makes another heap whenever a
// thread finds the one it uses busy, up to eight per CPU, and a heap keeps what was freed
// into it: the registrar and the sweep free on their thread the answers the workers
// allocated on theirs. On a busy machine the heaps made that way held a tenth more than the
// state over millions of registrations that came and went; two keep that within a few
// hundredths. The workers' hit path allocates nothing, and their other allocations come
// mostly from each thread's own cache.
inline constexpr int kAllocatorArenas = 2;

// Makes the system allocator share at most kAllocatorArenas heaps among all threads, unless
// MALLOC_ARENA_MAX is set, which it then keeps. Fails only when the allocator does not take
// the setting. Under a sanitizer it does nothing, as map_large_blocks_apart().
[[nodiscard]] Status share_allocator_arenas() noexcept;

// True when a block of `bytes` can be allocated now: one is allocated and given back at once.
// For a container whose growth is not safe against a failed allocation (the table of an
// absl::flat_hash_map of this abseil version is left broken by one), tried just before it.
[[nodiscard]] bool can_allocate(std::size_t bytes) noexcept;

// The memory the state holds, against an optional bound. One account serves the whole
// process: every worker and the registrar count into it at the same time, so its figures are
// atomic and each call is safe from any thread.
class MemoryAccount {
 public:
  // Room set aside by reserve() for a growth about to be made, so that threads growing the
  // state at the same moment cannot pass the bound together. It gives its bytes back when it
  // goes, whether the growth was made or abandoned (a failed allocation unwinding past it):
  // the blocks a growth makes are counted by add() as they are made, and the room was only
  // ever a claim until then.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : account_(std::exchange(other.account_, nullptr)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      if (account_ != nullptr) {
        account_->settle(bytes_);
      }
    }

    // True when the room was granted: the bytes fitted within the bound.
    explicit operator bool() const noexcept { return account_ != nullptr; }

   private:
    friend class MemoryAccount;
    Reservation(MemoryAccount* account, std::size_t bytes) noexcept
        : account_(account), bytes_(bytes) {}

    MemoryAccount* account_;  // none: refused, or moved from
    std::size_t bytes_;
  };

  // No bound: fits() always holds.
  MemoryAccount() = default;
  explicit MemoryAccount(std::optional<std::uint64_t> bound) noexcept : bound_(bound) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;
  ~MemoryAccount() = default;

  // True when `more` bytes can be added without passing the bound (counting what is
  // reserved).
  [[nodiscard]] bool fits(std::size_t more) const noexcept {
    const std::uint64_t held = held_.load(std::memory_order_relaxed);
    return !bound_ || (held <= *bound_ && more <= *bound_ - held);
  }
  // Sets `bytes` aside for a growth about to be made, when they fit: a granted reservation,
  // or a refused one (false) that holds nothing.
  [[nodiscard]] Reservation reserve(std::size_t bytes) noexcept;

  // Counts a block of `bytes` that the state now holds, or no longer holds.
  void add(std::size_t bytes) noexcept;
  void release(std::size_t bytes) noexcept;
  // The same for a block of pointers: a chunked list's index of its chunks, which doubles as
  // the list grows (index_bytes() tells how large it is now).
  void add_index(std::size_t bytes) noexcept;
  void release_index(std::size_t bytes) noexcept;

  [[nodiscard]] std::optional<std::uint64_t> bound() const noexcept { return bound_; }
  // The bytes held now, and of them in indexes.
  [[nodiscard]] std::uint64_t used() const noexcept {
    return used_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t index_bytes() const noexcept {
    return index_.load(std::memory_order_relaxed);
  }
  // The most held at any moment since the account was made or restart_peak() was called:
  // with the moments inside a container's growth, when it holds the old block and the new.
  [[nodiscard]] std::uint64_t peak() const noexcept {
    return peak_.load(std::memory_order_relaxed);
  }
  void restart_peak() noexcept { peak_.store(used(), std::memory_order_relaxed); }

 private:
  // Gives back what a reservation set aside.
  void settle(std::size_t bytes) noexcept;

  std::optional<std::uint64_t> bound_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> held_{0};  // used_ and what is reserved
  std::atomic<std::uint64_t> index_{0};
  std::atomic<std::uint64_t> peak_{0};
};

template <class T>
class AccountedAllocator {
 public:
  using value_type = T;

  explicit AccountedAllocator(MemoryAccount& account) noexcept : account_(&account) {}
  template <class U>
  AccountedAllocator(const AccountedAllocator<U>& other) noexcept  // NOLINT: rebinding
      : account_(other.account()) {}

  [[nodiscard]] T* allocate(std::size_t count) {
    T* const block = std::allocator<T>().allocate(count);
    if constexpr (std::is_pointer_v<T>) {
      account_->add_index(bytes_of(count));
    } else {
      account_->add(bytes_of(count));
    }
    return block;
  }
  void deallocate(T* block, std::size_t count) noexcept {
    std::allocator<T>().deallocate(block, count);
    if constexpr (std::is_pointer_v<T>) {
      account_->release_index(bytes_of(count));
    } else {
      account_->release(bytes_of(count));
    }
  }

  [[nodiscard]] MemoryAccount* account() const noexcept { return account_; }

  // The bytes the system takes for a block of `count` elements; an element may be a pointer,
  // in a container's index of its blocks.
  [[nodiscard]] static std::size_t bytes_of(std::size_t count) noexcept {
    return block_bytes(count * sizeof(T));  // NOLINT(bugprone-sizeof-expression)
  }

  template <class U>
  friend bool operator==(const AccountedAllocator& a, const AccountedAllocator<U>& b) noexcept {
    return a.account() == b.account();
  }

 private:
  MemoryAccount* account_;
};

// The rule of a list in one block that grows by doubling, as std::vector and the answer
// lists (server/answer_cache.hpp) do, for elements of `element_bytes`.
//
// The capacity that a full list of `size` elements moves into: its size plus as many again,
// at least one, and at most `most`.
[[nodiscard]] constexpr std::size_t grown_list_capacity(
    std::size_t size, std::size_t most = std::numeric_limits<std::size_t>::max()) noexcept {
  return std::min(size + (size == 0 ? 1 : size), most);
}
// The bytes that a list of `capacity` holds: its one block.
[[nodiscard]] inline std::size_t list_bytes(std::size_t capacity,
                                            std::size_t element_bytes) noexcept {
  return capacity == 0 ? 0 : block_bytes(capacity * element_bytes);
}
// The most that appending one element to a list of `size` in `capacity` allocates: nothing
// while it has room, else the new block that it moves into (grown_list_capacity(size, most)),
// which is held beside the old one until the move is done.
[[nodiscard]] inline std::size_t list_append_growth(
    std::size_t size, std::size_t capacity, std::size_t element_bytes,
    std::size_t most = std::numeric_limits<std::size_t>::max()) noexcept {
  return size < capacity ? 0 : block_bytes(grown_list_capacity(size, most) * element_bytes);
}

// The bytes that `list` holds: its one block, sized by its capacity.
template <class T, class A>
[[nodiscard]] std::size_t held_bytes(const std::vector<T, A>& list) noexcept {
  return list_bytes(list.capacity(), sizeof(T));
}

// The most that appending one element to `list` allocates (list_append_growth()).
template <class T, class A>
[[nodiscard]] std::size_t append_growth(const std::vector<T, A>& list) noexcept {
  return list_append_growth(list.size(), list.capacity(), sizeof(T));
}

// The most that appending one element to `list`, whose blocks are counted in `account` and
// which only ever grows at its back, allocates: nothing while its last chunk has room; when
// the element fills that chunk, the next chunk (512 bytes of elements, or one element when
// larger) and, should its index of chunks be full, an index twice as large plus two pointers.
template <class T>
[[nodiscard]] std::size_t append_growth(const std::deque<T, AccountedAllocator<T>>& list,
                                        const MemoryAccount& account) noexcept {
  constexpr std::size_t kPerChunk = sizeof(T) < 512 ? 512 / sizeof(T) : 1;
  if (list.size() % kPerChunk != kPerChunk - 1) {
    return 0;
  }
  return block_bytes(kPerChunk * sizeof(T)) +
         block_bytes(2 * static_cast<std::size_t>(account.index_bytes()) + 2 * sizeof(T*));
}

// The bytes of the table of a hash map of `Map`'s kind with `capacity` slots: a control byte
// per slot and a group's worth more, then the slots.
template <class Map>
[[nodiscard]] std::size_t table_bytes(std::size_t capacity) noexcept {
  using Slot = typename Map::value_type;
  if (capacity == 0) {
    return 0;
  }
  const std::size_t control = (capacity + 1 + 16 + alignof(Slot) - 1) / alignof(Slot);
  return block_bytes(control * alignof(Slot) + capacity * sizeof(Slot));
}

// The most that inserting a new key into `map` (an absl::flat_hash_map) allocates. The table
// grows to 2 × capacity + 1 slots when it has no free slot left, unless it is larger than one
// group (16 slots) and at most 25/32 full: then it reuses the slots of erased keys in place.
// The new table is held beside the old one until every key has moved.
template <class Map>
[[nodiscard]] std::size_t insert_growth(const Map& map) noexcept {
  const std::size_t capacity = map.capacity();
  if (capacity > 16 && map.size() * 32 <= capacity * 25) {
    return 0;
  }
  return table_bytes<Map>(2 * capacity + 1);
}

}  // namespace circle::server
