// The answer cache: every area the server has answered, by client and request number, so that
// a re-sent copy of a request gets the area its first copy got, within the memory bound.
//
// It has two parts. Each client's answers to request numbers 0, 1, 2, ... sit in order in an
// AnswerList kept in the client's record (server/client_table.hpp), so they cost no block of
// their own per client; real clients number their requests that way. The answers out of that
// order sit in maps sharded by client number, and move into the list once it catches up.
//
// A client's share of the maps is bounded: only a request number less than
// kOutOfOrderAnswers ahead of the next one in order is cached out of order. Any other (a
// negative number, one far ahead) is answered with its area computed each time it is asked,
// and not cached: so one client cannot fill the maps with the numbers it makes up, and the
// answers of one client in the maps are always found again by probing that window, which is
// how forget() erases them.
//
// Who touches what: a client's list only under its record's lock, which the client table
// holds while it asks the cache; a shard of the maps only under the shard's own mutex, which
// only requests out of order take, and those in order of a client with answers out of order.
// Every growth reserves its room in the account first (server/memory.hpp), so workers growing
// the cache at once stay within the bound together.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/memory.hpp"
#include "server/request.hpp"

namespace circle::server {

// The most answers of one client that the cache keeps out of order: those to the request
// numbers from the next one in order up to this many ahead of it.
inline constexpr std::int64_t kOutOfOrderAnswers = 64;

// One client's answers to request numbers 0, 1, 2, ... in order, where 0 means "not cached
// yet", and the count of its answers that the cache keeps out of order. Its block is counted
// into the account from its capacity by the cache, which alone grows it.
//
// A block and two 32-bit counts rather than a std::vector: 8 bytes less in every client's
// record (server/client_table.hpp), for a list that can still hold more answers than any
// memory bound leaves room for.
class AnswerList {
 public:
  AnswerList() = default;
  AnswerList(const AnswerList&) = delete;
  AnswerList& operator=(const AnswerList&) = delete;
  ~AnswerList() = default;

  // Frees the list's block and takes its bytes out of `account`, which counted them. Its
  // answers out of order, if any, stay in the cache (AnswerCache::forget() erases them).
  void give_back(MemoryAccount& account) noexcept;

 private:
  friend class AnswerCache;

  // The slot of request `request_number`, or none when the list does not reach it.
  [[nodiscard]] double* slot(std::int64_t request_number) noexcept;
  // The request number that comes next in the list's order: its length.
  [[nodiscard]] std::int64_t next() const noexcept { return size_; }
  // The bytes its block holds, from its capacity.
  [[nodiscard]] std::size_t held_bytes() const noexcept;
  // False when the list holds as many answers as its count can say.
  [[nodiscard]] bool can_grow() const noexcept { return size_ < kMostAnswers; }
  // The most that appending one answer allocates, by the rule of a list in one block
  // (list_append_growth(), at most kMostAnswers answers). can_grow() must be true.
  [[nodiscard]] std::size_t append_growth() const noexcept;
  // Appends `area` and returns its slot, moving into a new block as append_growth() says.
  // Throws std::bad_alloc, changing nothing.
  double& append(double area);

  static constexpr std::uint32_t kMostAnswers = ~std::uint32_t{0};

  std::unique_ptr<double[]> areas_;  // capacity_ slots, the first size_ in use
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  // At most kOutOfOrderAnswers. In the list's tail padding, where a record that holds the
  // list with [[no_unique_address]] may put a member of its own after it.
  std::uint8_t scattered_ = 0;
};

// The area a request gets from the cache, and what the cache did for it.
struct CachedArea {
  double area = 0;
  bool from_cache = false;    // the area was cached before
  bool newly_cached = false;  // the area was computed now and is cached from now on
};

class AnswerCache {
 public:
  // The cache counts its growth into `account`, which must outlive it.
  explicit AnswerCache(MemoryAccount& account);
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;
  ~AnswerCache() = default;

  // The area of `request` for its client, whose answers are `list` (its record's lock held):
  // the cached one, or computed now and cached unless that needs memory beyond the bound. An
  // area of 0 is computed again whenever it is asked, so it does not count as cached. Throws
  // std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] CachedArea area_for(AnswerList& list, const Request& request);

  // Erases every answer of client `client_number`, whose answers are `list` (its record's
  // lock held): those out of order, then the list's block. Returns how many areas the cache
  // held for it, each slot of its list counted, in a time that does not grow with the list.
  std::uint64_t forget(AnswerList& list, std::int64_t client_number) noexcept;

  // The bytes a client's first answer takes: its list's first block. With the first record's,
  // the least memory a state that serves one client needs.
  [[nodiscard]] static std::size_t first_answer_bytes() noexcept;

 private:
  friend class StateProbe;

  struct Key {
    std::int64_t client_number;
    std::int64_t request_number;
    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H state, const Key& key) {
      return H::combine(std::move(state), key.client_number, key.request_number);
    }
  };
  using ScatteredAnswers = absl::flat_hash_map<Key, double, absl::Hash<Key>, std::equal_to<Key>,
                                               AccountedAllocator<std::pair<const Key, double>>>;
  struct Shard {
    explicit Shard(MemoryAccount& account)
        : answers(0, absl::Hash<Key>(), std::equal_to<Key>(),
                  AccountedAllocator<std::pair<const Key, double>>(account)) {}
    std::mutex lock;
    ScatteredAnswers answers;
  };
  static constexpr std::size_t kShards = 16;

  [[nodiscard]] Shard& shard_of(std::int64_t client_number) noexcept {
    return shards_[static_cast<std::size_t>(client_number) % kShards];
  }
  // The area of request `request_number` of client `client_number`, whose answers are `list`,
  // as the cache holds it now; 0 when it holds none. For the tests' probe.
  [[nodiscard]] double cached(AnswerList& list, std::int64_t client_number,
                              std::int64_t request_number);
  // area_for() for the request that comes next in the list's order, whose answer stored out
  // of order is `carried` (none when the shard holds none): the list grows by one, taking
  // that answer along, which the caller then erases from the shard. None, changing nothing,
  // when the list cannot grow or the bound has no room for its growth.
  [[nodiscard]] std::optional<CachedArea> append(AnswerList& list, const double* carried,
                                                 const Request& request);
  // area_for() for a request beyond the list's next and within the client's share, not in the
  // shard (its lock held): cached there unless the bound has no room for the map's growth.
  [[nodiscard]] CachedArea insert(AnswerList& list, Shard& shard, const Request& request);

  MemoryAccount& account_;
  std::deque<Shard> shards_;  // kShards of them
};

}  // namespace circle::server
