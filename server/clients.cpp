#include "server/clients.hpp"

#include <bit>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace circle::server {
namespace {

constexpr double kPi = 3.141592653589793;

// The registrations that may wait for the registrar at once: while a commit stalls, a flood
// of "conn" must not grow the queue without end. Far above what arrives in one commit's time
// at the registration rate.
constexpr std::size_t kMostQueued = 4096;

std::int64_t wrapping_difference(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

Refusal refusal_of(Refusal::Kind kind) noexcept {
  Refusal refusal;
  refusal.kind = kind;
  return refusal;
}

}  // namespace

double circle_area(Point centre, Point on_circle) noexcept {
  const auto dx = static_cast<double>(wrapping_difference(centre.x, on_circle.x));
  const auto dy = static_cast<double>(wrapping_difference(centre.y, on_circle.y));
  // Each operation must round on its own. Writing them apart does not ensure that: only the
  // build's -ffp-contract=off keeps the compiler from fusing a product and the sum that
  // takes it into one multiply-add with a single rounding.
  const double square_x = dx * dx;
  const double square_y = dy * dy;
  const double sum = square_x + square_y;
  return sum * kPi;
}

void Clients::RecordLock::lock() noexcept {
  while (held_.exchange(true, std::memory_order_acquire)) {
    while (held_.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
  }
}

Clients::Clients(const Limits& limits, Clock::time_point (*clock)()) : admission_(limits, clock) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_.emplace_back(admission_.account());
  }
}

Clients::~Clients() {
  for (std::size_t number = 0; number < next_; ++number) {
    Record& held = record(static_cast<std::int64_t>(number));
    admission_.account().release(held_bytes(held.answers));
    held.~Record();
  }
  Record** const index = index_.load(std::memory_order_relaxed);
  for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
    AccountedAllocator<Record>(admission_.account()).deallocate(index[chunk], kChunk);
  }
  std::size_t size = index_size_;
  if (index != nullptr) {
    AccountedAllocator<Record*>(admission_.account()).deallocate(index, size);
  }
  while (!retired_.empty()) {
    size /= 2;
    AccountedAllocator<Record*>(admission_.account()).deallocate(retired_.back(), size);
    retired_.pop_back();
  }
}

Clients::Record& Clients::record(std::int64_t number) noexcept {
  const auto at = static_cast<std::size_t>(number);
  return index_.load(std::memory_order_acquire)[at / kChunk][at % kChunk];
}

std::size_t Clients::record_growth(std::size_t number) const noexcept {
  if (number / kChunk < chunks_) {
    return 0;
  }
  std::size_t growth = AccountedAllocator<Record>::bytes_of(kChunk);
  if (chunks_ == index_size_) {
    growth += AccountedAllocator<Record*>::bytes_of(std::max(kFirstIndex, 2 * index_size_));
  }
  return growth;
}

std::uint64_t Clients::least_memory_bound(std::uint32_t registrations_per_second) {
  // Measured on an empty table of the same kind, so that the figure is the one its own
  // admission counts.
  const Clients empty(Limits{std::nullopt, registrations_per_second});
  return empty.memory().used() + empty.record_growth(0) +
         append_growth(decltype(Record::answers){});
}

Status Clients::keep_in(store::StateFile& state) {
  const auto damaged = [&](std::int64_t number, std::string_view why) {
    std::string text = "state file \"";
    text.append(state.path()).append("\": client ").append(std::to_string(number));
    text.append(": ").append(why);
    return Error(ErrorKind::storage, std::move(text));
  };
  const std::lock_guard lock(registration_lock_);
  Status loaded = state.each_client([&](const store::ClientRow& row) -> Status {
    if (row.number != static_cast<std::int64_t>(next_)) {
      return damaged(row.number, "the numbers stored are not 0, 1, 2, ... without a gap");
    }
    const auto address = net::parse_address(row.address);
    if (!address) {
      return damaged(row.number, address.error().description());
    }
    // Every client stored is taken over, bound or not: they were given out already.
    (void)add_record(*address, /*bounded=*/false);
    return {};
  });
  if (!loaded) {
    undo_locked();
    return loaded;
  }
  given_out_.store(static_cast<std::int64_t>(next_), std::memory_order_release);
  durable_ = true;
  return {};
}

Refusal Clients::add_record(const net::Address& sender, bool bounded) {
  const std::size_t growth = bounded ? record_growth(next_) : 0;
  // Admission: room for the record.
  if (bounded && !admission_.account().reserve(growth)) {
    Refusal refusal = refusal_of(Refusal::Kind::too_many_clients);
    refusal.limit = memory().bound().value_or(0);
    return refusal;
  }
  if (record_growth(next_) != 0) {
    try {
      add_chunk();
    } catch (const std::bad_alloc&) {
      admission_.account().settle(growth);
      throw;
    }
  }
  admission_.account().settle(growth);
  new (&record(static_cast<std::int64_t>(next_))) Record(sender);
  ++next_;
  return {};
}

void Clients::add_chunk() {
  AccountedAllocator<Record> chunks(admission_.account());
  AccountedAllocator<Record*> indexes(admission_.account());
  Record** index = index_.load(std::memory_order_relaxed);
  Record* const chunk = chunks.allocate(kChunk);
  if (chunks_ == index_size_) {
    const std::size_t size = std::max(kFirstIndex, 2 * index_size_);
    Record** grown = nullptr;
    try {
      retired_.reserve(retired_.size() + 1);
      grown = indexes.allocate(size);
    } catch (const std::bad_alloc&) {
      chunks.deallocate(chunk, kChunk);
      throw;
    }
    std::copy(index, index + chunks_, grown);
    if (index != nullptr) {
      retired_.push_back(index);
    }
    index = grown;
    index_size_ = size;
  }
  index[chunks_++] = chunk;
  // Published with the number that needs it (given_out_), or before it.
  index_.store(index, std::memory_order_release);
}

Clients::Registration Clients::register_client(const net::Address& sender) {
  if (durable_) {
    if (!admission_.may_register(sender)) {
      return {std::nullopt, refusal_of(Refusal::Kind::registration_rate)};
    }
    {
      const std::lock_guard lock(queue_lock_);
      if (queued_.size() < kMostQueued) {
        try {
          queued_.push_back(sender);
        } catch (const std::bad_alloc&) {
          admission_.registration_undone(sender);
          throw;
        }
        queue_filled_.notify_one();
        return {};
      }
    }
    admission_.registration_undone(sender);
    Refusal refusal = refusal_of(Refusal::Kind::too_many_clients);
    refusal.limit = memory().bound().value_or(0);
    return {std::nullopt, refusal};
  }
  const std::lock_guard lock(registration_lock_);
  // Admission: room for the record before the rate, so that a registration refused for
  // memory takes no token.
  if (!admission_.account().fits(record_growth(next_))) {
    Refusal refusal = refusal_of(Refusal::Kind::too_many_clients);
    refusal.limit = memory().bound().value_or(0);
    return {std::nullopt, refusal};
  }
  if (!admission_.may_register(sender)) {
    return {std::nullopt, refusal_of(Refusal::Kind::registration_rate)};
  }
  Refusal refused;
  try {
    refused = add_record(sender);
  } catch (const std::bad_alloc&) {
    admission_.registration_undone(sender);
    throw;
  }
  if (refused) {
    admission_.registration_undone(sender);
    return {std::nullopt, refused};
  }
  const auto number = static_cast<std::int64_t>(next_ - 1);
  given_out_.store(number + 1, std::memory_order_release);
  return {number, {}};
}

Clients::Answer Clients::answer(std::int64_t client_number, std::int64_t request_number,
                                std::int64_t counter, Point centre, Point on_circle,
                                const net::Address& sender) {
  Answer answer;
  if (client_number < 0 || client_number >= registered()) {
    answer.refusal = refusal_of(Refusal::Kind::unknown_client);
    answer.refusal.client_number = client_number;
    return answer;
  }
  Record& client = record(client_number);
  if (client.address != net::PackedAddress(sender)) {
    answer.refusal = refusal_of(Refusal::Kind::unknown_client);
    answer.refusal.client_number = client_number;
    answer.refusal.other_sender = true;
    return answer;
  }
  const std::lock_guard lock(client.lock);
  if (client.highest_counter >= counter) {
    answer.refusal = refusal_of(Refusal::Kind::duplicate);
    return answer;
  }
  // The answer's place first: making it may allocate, and a datagram dropped for want of
  // memory leaves the counter as it was.
  cached_or_computed(client, client_number, request_number, centre, on_circle, answer);
  client.highest_counter = counter;
  return answer;
}

void Clients::cached_or_computed(Record& client, std::int64_t client_number,
                                 std::int64_t request_number, Point centre, Point on_circle,
                                 Answer& answer) {
  // A slot of the cache: its area, or one computed now and kept there. An area of 0 is
  // computed again whenever it is asked, so it does not count as cached.
  const auto from_slot = [&](double& slot) {
    answer.from_cache = slot != 0;
    if (slot == 0) {
      slot = circle_area(centre, on_circle);
      answer.newly_cached = slot != 0;
    }
    answer.area = slot;
  };
  MemoryAccount& account = admission_.account();
  auto& answers = client.answers;
  const auto next = static_cast<std::int64_t>(answers.size());
  if (request_number >= 0 && request_number < next) {
    from_slot(answers[static_cast<std::size_t>(request_number)]);
    return;
  }
  Shard& shard = shards_[static_cast<std::size_t>(client_number) % kShards];
  const std::lock_guard lock(shard.lock);
  const Key key{client_number, request_number};
  const auto found = shard.answers.find(key);
  if (request_number == next) {
    // Admission: room for the dense run to grow, else the answer stays where it is, if
    // anywhere.
    const std::size_t growth = append_growth(answers);
    if (!account.reserve(growth)) {
      if (found == shard.answers.end()) {
        answer.area = circle_area(centre, on_circle);
        return;
      }
      from_slot(found->second);
      return;
    }
    // An answer stored out of order earlier moves into the dense run once that catches up.
    const std::size_t held = growth == 0 ? 0 : held_bytes(answers);
    try {
      answers.emplace_back(found == shard.answers.end() ? 0 : found->second);
    } catch (const std::bad_alloc&) {
      account.settle(growth);
      throw;
    }
    if (growth != 0) {
      // The list moved into a new block, and held both until the move was done.
      account.add(held_bytes(answers));
      account.release(held);
    }
    account.settle(growth);
    if (found != shard.answers.end()) {
      shard.answers.erase(found);
    }
    from_slot(answers.back());
    return;
  }
  if (found != shard.answers.end()) {
    from_slot(found->second);
    return;
  }
  // Admission: room for the map to grow.
  const std::size_t growth = insert_growth(shard.answers);
  if (!account.reserve(growth)) {
    answer.area = circle_area(centre, on_circle);
    return;
  }
  // The map's growth leaves it broken when its allocation fails, so that is tried first.
  if (growth != 0 && !can_allocate(growth)) {
    account.settle(growth);
    throw std::bad_alloc();
  }
  const double area = circle_area(centre, on_circle);
  try {
    shard.answers[key] = area;
  } catch (const std::bad_alloc&) {
    account.settle(growth);
    throw;
  }
  account.settle(growth);
  answer.area = area;
  answer.newly_cached = area != 0;
}

bool Clients::take_queued(std::vector<net::Address>& into, std::size_t most, bool wait) {
  std::unique_lock lock(queue_lock_);
  if (wait) {
    queue_filled_.wait(lock, [&] { return !queued_.empty() || queue_closed_; });
  }
  if (queued_.empty()) {
    return !queue_closed_;
  }
  const std::size_t count = std::min(most, queued_.size());
  into.insert(into.end(), queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

void Clients::close_queue() {
  const std::lock_guard lock(queue_lock_);
  queue_closed_ = true;
  queue_filled_.notify_all();
}

Clients::Registration Clients::hold_back(const net::Address& sender) {
  const std::lock_guard lock(registration_lock_);
  if (Refusal refused = add_record(sender); refused) {
    return {std::nullopt, refused};
  }
  return {static_cast<std::int64_t>(next_ - 1), {}};
}

void Clients::give_out_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  given_out_.store(static_cast<std::int64_t>(next_), std::memory_order_release);
}

void Clients::undo_held() noexcept {
  const std::lock_guard lock(registration_lock_);
  undo_locked();
}

void Clients::undo_locked() noexcept {
  const auto given_out = static_cast<std::size_t>(given_out_.load(std::memory_order_relaxed));
  while (next_ > given_out) {
    --next_;
    Record& held = record(static_cast<std::int64_t>(next_));
    admission_.account().release(held_bytes(held.answers));
    held.~Record();
  }
}

std::optional<std::int64_t> Clients::highest_counter(std::int64_t client_number) {
  if (client_number < 0 || client_number >= registered()) {
    return std::nullopt;
  }
  Record& client = record(client_number);
  const std::lock_guard lock(client.lock);
  return client.highest_counter;
}

double Clients::cached(std::int64_t client_number, std::int64_t request_number) {
  if (client_number < 0 || client_number >= registered()) {
    return 0;
  }
  Record& client = record(client_number);
  const std::lock_guard lock(client.lock);
  const auto& answers = client.answers;
  if (request_number >= 0 && request_number < static_cast<std::int64_t>(answers.size())) {
    return answers[static_cast<std::size_t>(request_number)];
  }
  Shard& shard = shards_[static_cast<std::size_t>(client_number) % kShards];
  const std::lock_guard shard_lock(shard.lock);
  const auto found = shard.answers.find(Key{client_number, request_number});
  return found == shard.answers.end() ? 0 : found->second;
}

}  // namespace circle::server
