// The registered clients of the whole process, shared by every worker: each client's record
// (its address, the highest transmission counter accepted from it, its answers), the answers
// that came out of order, and the bounds (server/admission.hpp). Whatever worker receives a
// client's datagram finds the same record, so a client sees one server however the kernel
// spreads its datagrams.
//
// Who writes what: a record's address is written once, before its number is given out, and
// only read afterwards; its counter and answers are written under the record's own lock, which
// only the workers handling that one client take, so in the common case (a client's
// datagrams reach one worker) it is never contended. Numbers are given out under the
// registration lock, which the request path never takes. The answers out of order sit in
// maps sharded by client number, each under a lock of its own.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/net.hpp"
#include "result/result.hpp"
#include "server/admission.hpp"
#include "server/memory.hpp"
#include "server/outcome.hpp"
#include "store/state_file.hpp"

namespace circle::server {

// A point of the plane as a request gives it.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The area of the circle around `centre` through `on_circle`: the differences of the
// coordinates wrap around in 64 bits, then the squares, their sum and the product with pi
// are each one correctly rounded double operation. Finite, never negative, 0 only for equal
// points.
[[nodiscard]] double circle_area(Point centre, Point on_circle) noexcept;

class Clients {
 public:
  using Clock = Admission::Clock;

  // The state stays within `limits`; `clock` gives the time for the registration rate (none:
  // the steady clock).
  explicit Clients(const Limits& limits = {}, Clock::time_point (*clock)() = nullptr);
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  ~Clients();

  // Takes over the clients stored in `state` (numbers 0, 1, 2, ... with their addresses);
  // from then on a registration is queued for the registrar (server/registrar.hpp), which
  // gives its number out once it is stored. Call it once, before any worker serves; `state`
  // must outlive the table. Fails, taking over nothing, when the stored numbers have a gap
  // or an address does not read back.
  [[nodiscard]] Status keep_in(store::StateFile& state);

  // What a "conn" from a worker comes to: the number given out, or a refusal; neither when
  // the registration is queued for the registrar.
  struct Registration {
    std::optional<std::int64_t> number;
    Refusal refusal;
  };
  // Registers `sender` unless its address is over its registration rate or the state is at
  // its memory bound; with a state file, queues it instead once its rate lets it through.
  // Throws std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] Registration register_client(const net::Address& sender);

  // What a request of a registered client comes to: its area, or a refusal.
  struct Answer {
    double area = 0;
    Refusal refusal;
    bool from_cache = false;    // the area was cached before
    bool newly_cached = false;  // the area was computed now and is cached from now on
  };
  // The request `request_number` of client `client_number`, sent with `counter` from
  // `sender`, for the circle around `centre` through `on_circle`: refused unless the number
  // is given out to `sender` and `counter` is above the highest accepted from it; the area is
  // the cached one, or computed and cached unless that needs memory beyond the bound. Throws
  // std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] Answer answer(std::int64_t client_number, std::int64_t request_number,
                              std::int64_t counter, Point centre, Point on_circle,
                              const net::Address& sender);

  // For the registrar. Waits until a registration is queued (when `wait`) or the queue is
  // closed, then moves up to `most` of the queued senders into `into`: false when the queue is
  // closed and empty.
  [[nodiscard]] bool take_queued(std::vector<net::Address>& into, std::size_t most, bool wait);
  // Closes the queue: take_queued() hands out what is left, then returns false.
  void close_queue();
  // Adds a record for `sender` that is held back, not given out: its number, or the refusal
  // "too many clients". Throws std::bad_alloc, adding nothing.
  [[nodiscard]] Registration hold_back(const net::Address& sender);
  // Gives out every record held back, or undoes them all (their numbers go to the next
  // registrations; their tokens are given back with registration_undone()).
  void give_out_held() noexcept;
  void undo_held() noexcept;
  // Asked before a re-registration notice is sent to `sender`: false when its sender is over
  // its notice rate (Admission::may_notify()).
  [[nodiscard]] bool may_notify(const net::Address& sender) {
    return admission_.may_notify(sender);
  }
  // Gives back the registration token of `sender`, whose registration did not go through.
  void registration_undone(const net::Address& sender) noexcept {
    admission_.registration_undone(sender);
  }

  // The numbers given out so far: 0 to registered() - 1.
  [[nodiscard]] std::int64_t registered() const noexcept {
    return given_out_.load(std::memory_order_acquire);
  }
  // The highest transmission counter accepted from client `client_number`: -1 before its
  // first accepted request, none when the number was never given out.
  [[nodiscard]] std::optional<std::int64_t> highest_counter(std::int64_t client_number);
  // The area cached for request `request_number` of client `client_number`; 0 when there is
  // none.
  [[nodiscard]] double cached(std::int64_t client_number, std::int64_t request_number);
  // The memory the state holds, as counted against the bound.
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return admission_.account(); }

  // The least bound on the state's memory under which a table with
  // `registrations_per_second` serves one client: what the table holds before the first
  // datagram (the registration buckets), then the first client's record (its chunk and the
  // index) and its first answer cached. Under it every registration would be refused, or no
  // answer ever cached.
  [[nodiscard]] static std::uint64_t least_memory_bound(std::uint32_t registrations_per_second);

 private:
  // A spin lock of one byte: held for a few hundred nanoseconds by the worker handling the
  // client, and wanted by another only when the client's datagrams reach two workers at once.
  class RecordLock {
   public:
    void lock() noexcept;
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  // A registered client. Its answers to request numbers 0, 1, 2, ... sit in `answers` in
  // order, where 0 means "not cached yet"; real clients number their requests that way, so
  // the maps hold only what arrives out of that order.
  struct Record {
    explicit Record(const net::Address& sender) noexcept : address(sender) {}
    std::int64_t highest_counter = -1;  // under `lock`
    const net::PackedAddress address;   // written before the number is given out
    std::vector<double> answers;        // under `lock`
    RecordLock lock;
  };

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

  // The records sit in chunks of kChunk that never move, so a record found by number stays
  // where it is while others are added. The index of the chunks doubles as it fills; an index
  // it outgrows is kept until the table goes (a reader may still be looking at it), so a
  // reader needs no lock: it finds every record given out in whatever index it loads.
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kFirstIndex = 8;
  static constexpr std::size_t kShards = 16;

  [[nodiscard]] Record& record(std::int64_t number) noexcept;
  // The bytes that adding record `number` allocates: a new chunk, and a new index when the
  // index is full; or nothing.
  [[nodiscard]] std::size_t record_growth(std::size_t number) const noexcept;
  // Adds a chunk to the index, growing the index when it is full. Throws std::bad_alloc,
  // changing nothing.
  void add_chunk();
  // undo_held() with registration_lock_ held.
  void undo_locked() noexcept;
  // Adds the record of `sender` as number next_ (under registration_lock_), when the bound
  // lets it (or whatever the bound, unless `bounded`); the refusal otherwise.
  [[nodiscard]] Refusal add_record(const net::Address& sender, bool bounded = true);
  // The area of request `request_number` of `record`, whose number is `client_number`, for
  // the circle around `centre` through `on_circle`: from the cache, or computed and cached
  // unless that needs memory beyond the bound, saying which in `answer`. The record's lock is
  // held.
  void cached_or_computed(Record& record, std::int64_t client_number, std::int64_t request_number,
                          Point centre, Point on_circle, Answer& answer);

  Admission admission_;  // before the containers, which count into its account to the end
  std::atomic<Record**> index_{nullptr};
  std::size_t index_size_ = 0;     // the chunks the index has room for
  std::size_t chunks_ = 0;         // the chunks made
  std::vector<Record**> retired_;  // the indexes outgrown
  std::mutex registration_lock_;   // over next_, the chunks and the index
  std::size_t next_ = 0;           // the records made: given out, then held back
  std::atomic<std::int64_t> given_out_{0};
  bool durable_ = false;
  std::deque<Shard> shards_;  // kShards of them

  std::mutex queue_lock_;
  std::condition_variable queue_filled_;
  std::vector<net::Address> queued_;
  bool queue_closed_ = false;
};

}  // namespace circle::server
