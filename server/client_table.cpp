#include "server/client_table.hpp"

#include <absl/cleanup/cleanup.h>

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

namespace circle::server {

void ClientTable::RecordLock::lock() noexcept {
  while (held_.exchange(true, std::memory_order_acquire)) {
    while (held_.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
  }
}

ClientTable::ClientTable(Admission& admission, AnswerCache& answers)
    : admission_(admission), answers_(answers) {
  // The memory a client costs is the record; the lock must not add a word to it.
  static_assert(sizeof(Record) == 56, "a record is 56 bytes");
}

ClientTable::~ClientTable() {
  for (std::size_t number = 0; number < next_; ++number) {
    destroy(record(static_cast<std::int64_t>(number)));
  }
  MemoryAccount& account = admission_.account();
  Record** const index = index_.load(std::memory_order_relaxed);
  for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
    AccountedAllocator<Record>(account).deallocate(index[chunk], kChunk);
  }
  std::size_t size = index_size_;
  if (index != nullptr) {
    AccountedAllocator<Record*>(account).deallocate(index, size);
  }
  while (!retired_.empty()) {
    size /= 2;
    AccountedAllocator<Record*>(account).deallocate(retired_.back(), size);
    retired_.pop_back();
  }
}

void ClientTable::destroy(Record& made) noexcept {
  made.answers.give_back(admission_.account());
  made.~Record();
}

ClientTable::Record& ClientTable::record(std::int64_t number) noexcept {
  const auto at = static_cast<std::size_t>(number);
  return index_.load(std::memory_order_acquire)[at / kChunk][at % kChunk];
}

ClientTable::Record* ClientTable::find(std::int64_t number) noexcept {
  if (number < 0 || number >= registered()) {
    return nullptr;
  }
  return &record(number);
}

std::size_t ClientTable::record_growth(std::size_t number) const noexcept {
  if (number / kChunk < chunks_) {
    return 0;
  }
  std::size_t growth = AccountedAllocator<Record>::bytes_of(kChunk);
  if (chunks_ == index_size_) {
    growth += AccountedAllocator<Record*>::bytes_of(std::max(kFirstIndex, 2 * index_size_));
  }
  return growth;
}

std::size_t ClientTable::first_record_bytes() noexcept {
  return AccountedAllocator<Record>::bytes_of(kChunk) +
         AccountedAllocator<Record*>::bytes_of(kFirstIndex);
}

ClientTable::Registration ClientTable::add_record(const net::Address& sender, bool bounded) {
  const std::size_t growth = record_growth(next_);
  // Admission: room for the record. A client taken over needs none, and holds none.
  const MemoryAccount::Reservation room = admission_.account().reserve(bounded ? growth : 0);
  if (bounded && !room) {
    return {std::nullopt, admission_.too_many_clients()};
  }
  if (growth != 0) {
    add_chunk();
  }
  new (&record(static_cast<std::int64_t>(next_))) Record(sender);
  return {static_cast<std::int64_t>(next_++), {}};
}

void ClientTable::add_chunk() {
  AccountedAllocator<Record> chunks(admission_.account());
  AccountedAllocator<Record*> indexes(admission_.account());
  Record** index = index_.load(std::memory_order_relaxed);
  Record* const chunk = chunks.allocate(kChunk);
  absl::Cleanup free_chunk = [&] { chunks.deallocate(chunk, kChunk); };
  if (chunks_ == index_size_) {
    const std::size_t size = std::max(kFirstIndex, 2 * index_size_);
    retired_.reserve(retired_.size() + 1);
    Record** const grown = indexes.allocate(size);
    std::copy(index, index + chunks_, grown);
    if (index != nullptr) {
      retired_.push_back(index);
    }
    index = grown;
    index_size_ = size;
  }
  std::move(free_chunk).Cancel();
  index[chunks_++] = chunk;
  // Published with the number that needs it (given_out_), or before it.
  index_.store(index, std::memory_order_release);
}

ClientTable::Registration ClientTable::register_client(const net::Address& sender) {
  const std::lock_guard lock(registration_lock_);
  // Admission: room for the record before the rate, so that a registration refused for
  // memory takes no token.
  if (!admission_.account().fits(record_growth(next_))) {
    return {std::nullopt, admission_.too_many_clients()};
  }
  if (!admission_.may_register(sender)) {
    return {std::nullopt, {.kind = Refusal::Kind::registration_rate}};
  }
  // A registration that does not go through gives its token back.
  absl::Cleanup give_token_back = [&] { admission_.registration_undone(sender); };
  Registration made = add_record(sender);
  if (made.refusal) {
    return made;
  }
  std::move(give_token_back).Cancel();
  given_out_.store(*made.number + 1, std::memory_order_release);
  return made;
}

ClientTable::Answer ClientTable::answer(const Request& request, const net::Address& sender) {
  Record* const client = find(request.client_number);
  if (client == nullptr || client->address != net::PackedAddress(sender)) {
    return {.refusal = {.kind = Refusal::Kind::unknown_client,
                        .client_number = request.client_number,
                        .other_sender = client != nullptr}};
  }
  const std::lock_guard lock(client->lock);
  if (client->highest_counter >= request.transmission_counter) {
    return {.refusal = {.kind = Refusal::Kind::duplicate}};
  }
  // The answer's place first: making it may allocate, and a datagram dropped for want of
  // memory leaves the counter as it was.
  const CachedArea cached = answers_.area_for(client->answers, request);
  client->highest_counter = request.transmission_counter;
  return {.cached = cached};
}

ClientTable::Registration ClientTable::hold_back(const net::Address& sender) {
  const std::lock_guard lock(registration_lock_);
  return add_record(sender);
}

void ClientTable::take_over(const net::Address& sender) {
  const std::lock_guard lock(registration_lock_);
  (void)add_record(sender, /*bounded=*/false);
}

std::int64_t ClientTable::made() {
  const std::lock_guard lock(registration_lock_);
  return static_cast<std::int64_t>(next_);
}

void ClientTable::give_out_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  given_out_.store(static_cast<std::int64_t>(next_), std::memory_order_release);
}

void ClientTable::undo_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  const auto given_out = static_cast<std::size_t>(given_out_.load(std::memory_order_relaxed));
  while (next_ > given_out) {
    --next_;
    destroy(record(static_cast<std::int64_t>(next_)));
  }
}

}  // namespace circle::server
