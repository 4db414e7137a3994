#include "server/answer_cache.hpp"

#include <new>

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
  account.release(held_bytes(areas_));
  std::vector<double>().swap(areas_);
}

double* AnswerList::slot(std::int64_t request_number) noexcept {
  if (request_number < 0 || request_number >= static_cast<std::int64_t>(areas_.size())) {
    return nullptr;
  }
  return &areas_[static_cast<std::size_t>(request_number)];
}

AnswerCache::AnswerCache(MemoryAccount& account) : account_(account) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_.emplace_back(account);
  }
}

std::size_t AnswerCache::first_answer_bytes() noexcept {
  return append_growth(std::vector<double>{});
}

CachedArea AnswerCache::area_for(AnswerList& list, const Request& request) {
  if (double* const slot = list.slot(request.request_number)) {
    return from_slot(*slot, request);
  }
  Shard& shard = shard_of(request.client_number);
  const std::lock_guard lock(shard.lock);
  const auto found = shard.answers.find(Key{request.client_number, request.request_number});
  if (request.request_number == static_cast<std::int64_t>(list.areas_.size())) {
    return append(list, shard, found, request);
  }
  if (found != shard.answers.end()) {
    return from_slot(found->second, request);
  }
  return insert(shard, request);
}

CachedArea AnswerCache::append(AnswerList& list, Shard& shard, ScatteredAnswers::iterator found,
                               const Request& request) {
  std::vector<double>& areas = list.areas_;
  const bool scattered = found != shard.answers.end();
  // Admission: room for the list to grow, else the answer stays where it is, if anywhere.
  const std::size_t growth = append_growth(areas);
  const MemoryAccount::Reservation room = account_.reserve(growth);
  if (!room) {
    return scattered ? from_slot(found->second, request) : uncached(request);
  }
  // An answer stored out of order earlier moves into the list once that catches up.
  const std::size_t held = growth == 0 ? 0 : held_bytes(areas);
  areas.emplace_back(scattered ? found->second : 0);
  if (growth != 0) {
    // The list moved into a new block, and held both until the move was done.
    account_.add(held_bytes(areas));
    account_.release(held);
  }
  if (scattered) {
    shard.answers.erase(found);
  }
  return from_slot(areas.back(), request);
}

CachedArea AnswerCache::insert(Shard& shard, const Request& request) {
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
  return {.area = area, .newly_cached = area != 0};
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
