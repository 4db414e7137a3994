#include "server/client_table.hpp"

#include <absl/cleanup/cleanup.h>

#include <algorithm>
#include <memory>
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

// Entered with a full fence (a sequentially consistent exchange), so that the table, which
// unlinks with sequentially consistent stores and then reads every reader's sequence the same
// way, either sees this section or is seen by its lookups: never a chunk freed under a reader.
class ClientTable::ReadSection {
 public:
  explicit ReadSection(Reader& reader) noexcept
      : reader_(reader), sequence_(reader.sequence_.load(std::memory_order_relaxed) + 1) {
    (void)reader_.sequence_.exchange(sequence_, std::memory_order_seq_cst);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
  ~ReadSection() { reader_.sequence_.store(sequence_ + 1, std::memory_order_release); }

 private:
  Reader& reader_;
  std::uint64_t sequence_;
};

ClientTable::Reader::Reader(ClientTable& table) : table_(table) {
  const std::lock_guard lock(table_.readers_lock_);
  next_ = table_.readers_;
  table_.readers_ = this;
}

ClientTable::Reader::~Reader() {
  const std::lock_guard lock(table_.readers_lock_);
  Reader** link = &table_.readers_;
  while (*link != this) {
    link = &(*link)->next_;
  }
  *link = next_;
}

ClientTable::ClientTable(Admission& admission, AnswerCache& answers, const ActivityClock& clock,
                         const ForgetRules& rules)
    : admission_(admission),
      answers_(answers),
      clock_(clock),
      rules_(rules),
      retired_(AccountedAllocator<Slot*>(admission.account())) {
  // The memory a client costs is the record; its lock and its last activity must not add a
  // word to it.
  static_assert(sizeof(Record) == 56, "a record is 56 bytes");
  if (rules_.makes_room()) {
    candidates_.reserve(kCandidates);
  }
}

ClientTable::~ClientTable() {
  Slot* const index = index_.load(std::memory_order_relaxed);
  const std::size_t slots = slots_of(index);
  for (std::size_t i = 1; i <= slots; ++i) {
    const std::uint64_t key = index[i].key.load(std::memory_order_relaxed);
    if (key != kEmpty && key != kRemoved) {
      free_chunk(index[i].chunk.load(std::memory_order_relaxed));
    }
  }
  free_unlinked();
  if (index != nullptr) {
    free_index(index);
  }
}

void ClientTable::destroy(Record& made) noexcept {
  made.answers.give_back(admission_.account());
  std::destroy_at(&made);
}

void ClientTable::free_chunk(Chunk* chunk) noexcept {
  for (Record& record : chunk->records) {
    record.answers.give_back(admission_.account());
  }
  std::destroy_at(chunk);
  AccountedAllocator<Chunk>(admission_.account()).deallocate(chunk, 1);
}

void ClientTable::free_index(Slot* index) noexcept {
  AccountedAllocator<Slot>(admission_.account()).deallocate(index, slots_of(index) + 1);
}

std::size_t ClientTable::slots_of(const Slot* index) noexcept {
  return index == nullptr ? 0 : index[0].key.load(std::memory_order_relaxed) + 1;
}

bool ClientTable::remakes_index() const noexcept {
  return 4 * (slots_used_ + 1) > 3 * slots_of(index_.load(std::memory_order_relaxed));
}

ClientTable::Chunk* ClientTable::chunk_in(const Slot* index, std::uint64_t chunk) noexcept {
  if (index == nullptr) {
    return nullptr;
  }
  const std::uint64_t mask = index[0].key.load(std::memory_order_relaxed);
  for (std::uint64_t at = chunk & mask;; at = (at + 1) & mask) {
    const Slot& slot = index[at + 1];
    const std::uint64_t key = slot.key.load(std::memory_order_seq_cst);
    if (key == chunk + 1) {
      return slot.chunk.load(std::memory_order_acquire);
    }
    if (key == kEmpty) {
      return nullptr;
    }
  }
}

ClientTable::Record* ClientTable::find(std::int64_t number) noexcept {
  if (number < 0 || number >= registered()) {
    return nullptr;
  }
  const auto at = static_cast<std::uint64_t>(number);
  Chunk* const chunk = chunk_in(index_.load(std::memory_order_seq_cst), at / kChunk);
  return chunk != nullptr ? &chunk->records[at % kChunk] : nullptr;
}

std::size_t ClientTable::slots_for_one_more() const noexcept {
  // At most half full once made again, so that it is made again only after as many chunks
  // more as it holds: a constant cost per chunk, and never more than four slots per chunk.
  std::size_t slots = kFirstSlots;
  while (slots < 2 * (chunks_ + 1)) {
    slots *= 2;
  }
  return slots;
}

std::size_t ClientTable::record_growth(std::size_t number) const noexcept {
  const Slot* const index = index_.load(std::memory_order_relaxed);
  if (chunk_in(index, number / kChunk) != nullptr) {
    return 0;
  }
  std::size_t growth = AccountedAllocator<Chunk>::bytes_of(1);
  if (remakes_index()) {
    growth += AccountedAllocator<Slot>::bytes_of(slots_for_one_more() + 1);
    if (index != nullptr && retired_.size() == retired_.capacity()) {
      growth += AccountedAllocator<Slot*>::bytes_of(retired_.size() + 1);
    }
  }
  return growth;
}

std::size_t ClientTable::first_record_bytes() noexcept {
  return AccountedAllocator<Chunk>::bytes_of(1) +
         AccountedAllocator<Slot>::bytes_of(kFirstSlots + 1);
}

void ClientTable::add_chunk(std::uint64_t number) {
  AccountedAllocator<Chunk> chunks(admission_.account());
  AccountedAllocator<Slot> indexes(admission_.account());
  Chunk* const chunk = new (chunks.allocate(1)) Chunk();
  absl::Cleanup free_chunk = [&] {
    std::destroy_at(chunk);
    chunks.deallocate(chunk, 1);
  };
  Slot* index = index_.load(std::memory_order_relaxed);
  if (remakes_index()) {
    const std::size_t slots = slots_of(index);
    // Made again without the marks of the chunks removed, and large enough for one more.
    const std::size_t size = slots_for_one_more();
    if (index != nullptr) {
      retired_.reserve(retired_.size() + 1);
    }
    Slot* const grown = indexes.allocate(size + 1);
    std::uninitialized_default_construct_n(grown, size + 1);
    grown[0].key.store(size - 1, std::memory_order_relaxed);
    for (std::size_t i = 1; i <= slots; ++i) {
      const std::uint64_t key = index[i].key.load(std::memory_order_relaxed);
      if (key == kEmpty || key == kRemoved) {
        continue;
      }
      std::uint64_t at = (key - 1) & (size - 1);
      while (grown[at + 1].key.load(std::memory_order_relaxed) != kEmpty) {
        at = (at + 1) & (size - 1);
      }
      grown[at + 1].chunk.store(index[i].chunk.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      grown[at + 1].key.store(key, std::memory_order_relaxed);
    }
    slots_used_ = chunks_;
    // The readers of the old index may go on reading it: it is freed once none can.
    index_.store(grown, std::memory_order_seq_cst);
    if (index != nullptr) {
      retired_.push_back(index);
    }
    index = grown;
  }
  std::move(free_chunk).Cancel();
  const std::uint64_t mask = index[0].key.load(std::memory_order_relaxed);
  std::uint64_t at = number & mask;
  // A removed chunk's slot is never taken again: a reader that matched its number must not
  // find another chunk there.
  while (index[at + 1].key.load(std::memory_order_relaxed) != kEmpty) {
    at = (at + 1) & mask;
  }
  index[at + 1].chunk.store(chunk, std::memory_order_relaxed);
  // Published with the number that needs it (given_out_), or before it.
  index[at + 1].key.store(number + 1, std::memory_order_release);
  ++slots_used_;
  ++chunks_;
}

ClientTable::Registration ClientTable::add_record(const net::Address& sender,
                                                  ActivityClock::Ticks stamp,
                                                  std::vector<std::int64_t>* forgotten,
                                                  bool bounded) {
  const std::size_t growth = record_growth(next_);
  // Admission: room for the record, made by forgetting the clients idle the longest where
  // the bound has none. A client taken over needs none, and holds none.
  if (bounded && !admission_.account().fits(growth)) {
    (void)make_room(growth, forgotten);
  }
  const MemoryAccount::Reservation room = admission_.account().reserve(bounded ? growth : 0);
  if (bounded && !room) {
    return {std::nullopt, admission_.too_many_clients()};
  }
  if (growth != 0) {
    add_chunk(next_ / kChunk);
  }
  Chunk* const chunk = chunk_in(index_.load(std::memory_order_relaxed), next_ / kChunk);
  Record& record = chunk->records[next_ % kChunk];
  std::destroy_at(&record);
  new (&record) Record(sender, stamp);
  ++chunk->live;
  ++held_;
  return {static_cast<std::int64_t>(next_++), {}};
}

ClientTable::Registration ClientTable::register_client(const net::Address& sender) {
  const std::lock_guard lock(registration_lock_);
  // Admission: room for the record before the rate, so that a registration refused for
  // memory takes no token, unless forgetting an idle client may make room.
  if (!rules_.makes_room() && !admission_.account().fits(record_growth(next_))) {
    return {std::nullopt, admission_.too_many_clients()};
  }
  if (!admission_.may_register(sender)) {
    return {std::nullopt, {.kind = Refusal::Kind::registration_rate}};
  }
  // A registration that does not go through gives its token back.
  absl::Cleanup give_token_back = [&] { admission_.registration_undone(sender); };
  Registration made = add_record(sender, clock_.now(), nullptr);
  if (made.refusal) {
    return made;
  }
  std::move(give_token_back).Cancel();
  give_out();
  return made;
}

ClientTable::Answer ClientTable::answer(const Request& request, const net::Address& sender,
                                        Reader& reader) {
  const ReadSection section(reader);
  Record* const client = find(request.client_number);
  // A number given out whose client is gone was forgotten.
  const auto unknown = [&](bool other_sender) {
    const bool forgotten =
        !other_sender && request.client_number >= 0 && request.client_number < registered();
    return Answer{.refusal = {.kind = Refusal::Kind::unknown_client,
                              .client_number = request.client_number,
                              .other_sender = other_sender,
                              .forgotten = forgotten}};
  };
  if (client == nullptr) {
    return unknown(false);
  }
  if (client->address != net::PackedAddress(sender)) {
    return unknown(client->last_active.load(std::memory_order_relaxed) != ActivityClock::kNever);
  }
  const std::lock_guard lock(client->lock);
  if (client->last_active.load(std::memory_order_relaxed) == ActivityClock::kNever) {
    return unknown(false);
  }
  if (client->highest_counter >= request.transmission_counter) {
    return {.refusal = {.kind = Refusal::Kind::duplicate}};
  }
  // The answer's place first: making it may allocate, and a datagram dropped for want of
  // memory leaves the counter as it was.
  const CachedArea cached = answers_.area_for(client->answers, request);
  client->highest_counter = request.transmission_counter;
  // Activity: one relaxed store of the coarse clock, read by the sweep.
  client->last_active.store(clock_.now(), std::memory_order_relaxed);
  return {.cached = cached};
}

ClientTable::Registration ClientTable::hold_back(const net::Address& sender,
                                                 std::vector<std::int64_t>& forgotten) {
  const std::lock_guard lock(registration_lock_);
  return add_record(sender, clock_.now(), &forgotten);
}

void ClientTable::take_over(std::int64_t number, const net::Address& sender,
                            ActivityClock::Ticks stamp) {
  const std::lock_guard lock(registration_lock_);
  next_ = std::max(next_, static_cast<std::size_t>(number));
  (void)add_record(sender, stamp, nullptr, /*bounded=*/false);
}

std::int64_t ClientTable::made() {
  const std::lock_guard lock(registration_lock_);
  return static_cast<std::int64_t>(next_);
}

void ClientTable::skip_to(std::int64_t next) {
  const std::lock_guard lock(registration_lock_);
  next_ = std::max(next_, static_cast<std::size_t>(std::max<std::int64_t>(next, 0)));
}

void ClientTable::give_out() noexcept {
  live_.fetch_add(static_cast<std::int64_t>(std::exchange(held_, 0)), std::memory_order_relaxed);
  given_out_.store(static_cast<std::int64_t>(next_), std::memory_order_release);
}

void ClientTable::give_out_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  give_out();
}

void ClientTable::undo_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  const auto given_out = static_cast<std::size_t>(given_out_.load(std::memory_order_relaxed));
  const Slot* const index = index_.load(std::memory_order_relaxed);
  while (next_ > given_out) {
    --next_;
    Chunk* const chunk = chunk_in(index, next_ / kChunk);
    if (chunk == nullptr) {
      continue;  // a number skipped over, in a chunk never made
    }
    Record& record = chunk->records[next_ % kChunk];
    if (record.last_active.load(std::memory_order_relaxed) != ActivityClock::kNever) {
      --chunk->live;
    }
    destroy(record);
    new (&record) Record();
  }
  held_ = 0;
}

bool ClientTable::make_room(std::size_t growth, std::vector<std::int64_t>* forgotten) {
  if (!rules_.makes_room()) {
    return false;
  }
  const ActivityClock::Ticks idle_before = clock_.now() - rules_.min_idle;
  while (!admission_.account().fits(growth)) {
    if (candidates_.empty()) {
      wants_candidates_.store(true, std::memory_order_relaxed);
      return false;
    }
    const Candidate oldest = candidates_.back();
    if (oldest.stamp > idle_before) {
      return false;  // the candidates after it are younger still
    }
    candidates_.pop_back();
    const auto number = static_cast<std::uint64_t>(oldest.number);
    Chunk* const chunk = chunk_in(index_.load(std::memory_order_relaxed), number / kChunk);
    if (chunk == nullptr ||
        !forget(*chunk, oldest.number, idle_before, ForgetReason::memory_bound)) {
      continue;
    }
    if (forgotten != nullptr) {
      // Should this fail, the client's row stays in the state file, an idle client that a
      // restart loads and forgets again in time.
      forgotten->push_back(oldest.number);
    }
    if (unlinked_ != nullptr) {
      synchronize();
      free_unlinked();
    }
  }
  return true;
}

bool ClientTable::forget(Chunk& chunk, std::int64_t number, ActivityClock::Ticks idle_before,
                         ForgetReason reason) noexcept {
  Record& client = chunk.records[static_cast<std::size_t>(number) % kChunk];
  {
    const std::lock_guard lock(client.lock);
    const ActivityClock::Ticks stamp = client.last_active.load(std::memory_order_relaxed);
    if (stamp == ActivityClock::kNever || stamp > idle_before) {
      return false;
    }
    client.last_active.store(ActivityClock::kNever, std::memory_order_relaxed);
    answers_forgotten_.fetch_add(answers_.forget(client.answers, number),
                                 std::memory_order_relaxed);
  }
  --chunk.live;
  live_.fetch_sub(1, std::memory_order_relaxed);
  forgotten_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t chunk_number = static_cast<std::uint64_t>(number) / kChunk;
  if (chunk.live == 0 && (chunk_number + 1) * kChunk <= next_) {
    unlink(chunk_number, &chunk);
  }
  return true;
}

void ClientTable::unlink(std::uint64_t number, Chunk* chunk) noexcept {
  Slot* const index = index_.load(std::memory_order_relaxed);
  const std::uint64_t mask = index[0].key.load(std::memory_order_relaxed);
  std::uint64_t at = number & mask;
  while (index[at + 1].key.load(std::memory_order_relaxed) != number + 1) {
    at = (at + 1) & mask;
  }
  index[at + 1].key.store(kRemoved, std::memory_order_seq_cst);
  --chunks_;
  chunk->next_unlinked = unlinked_;
  unlinked_ = chunk;
  while (first_chunk_ < next_ / kChunk && chunk_in(index, first_chunk_) == nullptr) {
    ++first_chunk_;
  }
}

void ClientTable::synchronize() noexcept {
  const std::lock_guard lock(readers_lock_);
  for (const Reader* reader = readers_; reader != nullptr; reader = reader->next_) {
    const std::uint64_t seen = reader->sequence_.load(std::memory_order_seq_cst);
    if (seen % 2 == 0) {
      continue;
    }
    while (reader->sequence_.load(std::memory_order_acquire) == seen) {
      std::this_thread::yield();
    }
  }
}

void ClientTable::free_unlinked() noexcept {
  free_unreachable(std::exchange(unlinked_, nullptr), retired_);
}

void ClientTable::free_unreachable(Chunk* unlinked, RetiredIndexes& retired) noexcept {
  while (unlinked != nullptr) {
    free_chunk(std::exchange(unlinked, unlinked->next_unlinked));
  }
  for (Slot* index : retired) {
    free_index(index);
  }
  retired.clear();
}

std::uint64_t ClientTable::first_chunk() {
  const std::lock_guard lock(registration_lock_);
  return first_chunk_;
}

std::optional<std::uint64_t> ClientTable::sweep(std::uint64_t from, std::size_t chunks,
                                                std::optional<ActivityClock::Ticks> idle_before,
                                                ActivityClock::Ticks active_since, Swept& swept,
                                                std::vector<Candidate>& candidates) {
  const auto older = [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; };
  std::unique_lock lock(registration_lock_);
  const auto given_out = static_cast<std::uint64_t>(registered());
  const std::uint64_t end = (given_out + kChunk - 1) / kChunk;
  const Slot* const index = index_.load(std::memory_order_relaxed);
  std::uint64_t at = std::max(from, first_chunk_);
  // A record costs a look at its activity, a gap of chunks forgotten a lookup each, and a
  // client forgotten as much as kForgetCost looks (it frees its answers): so a part that
  // forgets holds the registration lock about as long as one that only looks.
  constexpr std::size_t kForgetCost = 8;
  const bool makes_room = rules_.makes_room();
  for (std::size_t visited = 0; at < end && visited < chunks * kChunk; ++at) {
    Chunk* const chunk = chunk_in(index, at);
    if (chunk == nullptr) {
      ++visited;
      continue;
    }
    visited += kChunk;
    for (std::size_t i = 0; i < kChunk; ++i) {
      const auto number = static_cast<std::int64_t>(at * kChunk + i);
      if (static_cast<std::uint64_t>(number) >= given_out) {
        break;
      }
      const Record& client = chunk->records[i];
      ActivityClock::Ticks stamp = client.last_active.load(std::memory_order_relaxed);
      if (stamp == ActivityClock::kNever) {
        continue;
      }
      if (idle_before && stamp <= *idle_before) {
        if (forget(*chunk, number, *idle_before, ForgetReason::idle)) {
          swept.forgotten.push_back(number);
          visited += kForgetCost - 1;
          continue;
        }
        stamp = client.last_active.load(std::memory_order_relaxed);  // active just now
      }
      if (stamp > active_since) {
        swept.active.push_back({number, stamp});
      }
      if (!makes_room) {
        continue;
      }
      if (candidates.size() < kCandidates) {
        candidates.push_back({stamp, number});
        std::push_heap(candidates.begin(), candidates.end(), older);
      } else if (stamp < candidates.front().stamp) {
        std::pop_heap(candidates.begin(), candidates.end(), older);
        candidates.back() = {stamp, number};
        std::push_heap(candidates.begin(), candidates.end(), older);
      }
    }
  }
  // What the part unlinked is freed without the lock, once no reader can see it.
  Chunk* unlinked = std::exchange(unlinked_, nullptr);
  RetiredIndexes retired(retired_.get_allocator());
  retired.swap(retired_);
  lock.unlock();
  if (unlinked != nullptr || !retired.empty()) {
    synchronize();
    free_unreachable(unlinked, retired);
  }
  if (at >= end) {
    return std::nullopt;
  }
  return at;
}

void ClientTable::replace_candidates(std::vector<Candidate>& candidates) {
  // Oldest last, where make_room() takes them from.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.stamp > b.stamp; });
  const std::lock_guard lock(registration_lock_);
  candidates_.swap(candidates);
  candidates.clear();
  wants_candidates_.store(false, std::memory_order_relaxed);
}

}  // namespace circle::server
