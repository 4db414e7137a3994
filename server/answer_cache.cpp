#include "server/answer_cache.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "server/area.hpp"

namespace circle::server {
namespace {

// The area of `request` from a slot of the cache: the one it holds, or one computed now and
// kept there. An area of 0 is computed again whenever it is asked, so it is not cached.
CachedArea from_slot(double& slot, const Request& request) noexcept {
  CachedArea cached;
  cached.from_cache = slot != 0;
  if (slot == 0) {
    slot = circle_area(request.centre, request.on_circle);
    cached.newly_cached = slot != 0;
  }
  cached.area = slot;
  return cached;
}

// The area of `request`, computed and kept nowhere.
CachedArea uncached(const Request& request) noexcept {
  return {.area = circle_area(request.centre, request.on_circle)};
}

}  // namespace

void AnswerList::give_back(MemoryAccount& account) noexcept {
  account.release(held_bytes());
  areas_.reset();
  size_ = 0;
  capacity_ = 0;
}

double* AnswerList::slot(std::int64_t request_number) noexcept {
  if (request_number < 0 || request_number >= next()) {
    return nullptr;
  }
  return &areas_[static_cast<std::size_t>(request_number)];
}

std::size_t AnswerList::held_bytes() const noexcept {
  return list_bytes(capacity_, sizeof(double));
}

std::size_t AnswerList::append_growth() const noexcept {
  return list_append_growth(size_, capacity_, sizeof(double), kMostAnswers);
}

double& AnswerList::append(double area) {
  if (size_ == capacity_) {
    const auto capacity = static_cast<std::uint32_t>(grown_list_capacity(size_, kMostAnswers));
    auto block = std::make_unique_for_overwrite<double[]>(capacity);
    std::copy_n(areas_.get(), size_, block.get());
    areas_ = std::move(block);
    capacity_ = capacity;
  }
  double& slot = areas_[size_];
  slot = area;
  ++size_;
  return slot;
}

AnswerCache::AnswerCache(MemoryAccount& account) : account_(account) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_.emplace_back(account);
  }
}

std::size_t AnswerCache::first_answer_bytes() noexcept {
  return block_bytes(sizeof(double));
}

CachedArea AnswerCache::area_for(AnswerList& list, const Request& request) {
  if (double* const slot = list.slot(request.request_number)) {
    return from_slot(*slot, request);
  }
  // Beyond the client's share of the maps (below the list, so negative, or too far ahead).
  const std::int64_t next = list.next();
  if (request.request_number < next || request.request_number - next >= kOutOfOrderAnswers) {
    return uncached(request);
  }
  if (request.request_number == next && list.scattered_ == 0) {
    // No answer of the client is out of order, so none waits in the shard for this one.
    const std::optional<CachedArea> appended = append(list, nullptr, request);
    return appended ? *appended : uncached(request);
  }
  Shard& shard = shard_of(request.client_number);
  const std::lock_guard lock(shard.lock);
  const auto found = shard.answers.find(Key{request.client_number, request.request_number});
  const bool scattered = found != shard.answers.end();
  if (request.request_number == next) {
    // An answer stored out of order earlier moves into the list once that catches up.
    if (const std::optional<CachedArea> appended =
            append(list, scattered ? &found->second : nullptr, request)) {
      if (scattered) {
        shard.answers.erase(found);
        --list.scattered_;
      }
      return *appended;
    }
    // No room for the list to grow: the answer stays where it is, if anywhere.
    return scattered ? from_slot(found->second, request) : uncached(request);
  }
  if (scattered) {
    return from_slot(found->second, request);
  }
  return insert(list, shard, request);
}

std::optional<CachedArea> AnswerCache::append(AnswerList& list, const double* carried,
                                              const Request& request) {
  if (!list.can_grow()) {
    return std::nullopt;
  }
  // Admission: room for the list to grow.
  const std::size_t growth = list.append_growth();
  const MemoryAccount::Reservation room = account_.reserve(growth);
  if (!room) {
    return std::nullopt;
  }
  const std::size_t held = growth == 0 ? 0 : list.held_bytes();
  double& slot = list.append(carried != nullptr ? *carried : 0);
  if (growth != 0) {
    // The list moved into a new block, and held both until the move was done.
    account_.add(list.held_bytes());
    account_.release(held);
  }
  return from_slot(slot, request);
}

CachedArea AnswerCache::insert(AnswerList& list, Shard& shard, const Request& request) {
  // Admission: room for the map to grow.
  const std::size_t growth = insert_growth(shard.answers);
  const MemoryAccount::Reservation room = account_.reserve(growth);
  if (!room) {
    return uncached(request);
  }
  // The map's growth leaves it broken when its allocation fails, so that is tried first.
  if (growth != 0 && !can_allocate(growth)) {
    throw std::bad_alloc();
  }
  const double area = circle_area(request.centre, request.on_circle);
  shard.answers[Key{request.client_number, request.request_number}] = area;
  ++list.scattered_;
  return {.area = area, .newly_cached = area != 0};
}

std::uint64_t AnswerCache::forget(AnswerList& list, std::int64_t client_number) noexcept {
  // Every slot of the list, as the metrics count the areas cached: a slot of 0 (an area of 0,
  // computed again whenever asked) is so rare that counting the slots costs no walk.
  std::uint64_t held = static_cast<std::uint64_t>(list.next());
  if (list.scattered_ != 0) {
    // Every answer of the client out of order is within its share, ahead of its list.
    Shard& shard = shard_of(client_number);
    const std::lock_guard lock(shard.lock);
    const std::int64_t next = list.next();
    for (std::int64_t ahead = 0; ahead < kOutOfOrderAnswers && list.scattered_ != 0; ++ahead) {
      const auto found = shard.answers.find(Key{client_number, next + ahead});
      if (found != shard.answers.end()) {
        held += found->second != 0 ? 1 : 0;
        shard.answers.erase(found);
        --list.scattered_;
      }
    }
  }
  list.give_back(account_);
  return held;
}

double AnswerCache::cached(AnswerList& list, std::int64_t client_number,
                           std::int64_t request_number) {
  if (const double* const slot = list.slot(request_number)) {
    return *slot;
  }
  Shard& shard = shard_of(client_number);
  const std::lock_guard lock(shard.lock);
  const auto found = shard.answers.find(Key{client_number, request_number});
  return found == shard.answers.end() ? 0 : found->second;
}

}  // namespace circle::server
