// The registered clients of the whole process, shared by every worker: a record per client
// number with the client's address, the highest transmission counter accepted from it, its
// last activity and its answers in order (server/answer_cache.hpp). Whatever worker receives
// a client's datagram finds the same record, so a client sees one server however the kernel
// spreads its datagrams.
//
// Who writes what: a record's address is written once, before its number is given out, and
// only read afterwards; its counter, its last activity and its answers only under the
// record's own lock, which only the workers handling that one client take, and the sweep when
// it forgets the client; so in the common case (a client's datagrams reach one worker) it is
// never contended. Records are made, given out, held back, undone and forgotten, and their
// chunks freed, under the registration lock, which the request path never takes: by the
// workers when registrations are kept in memory only, and otherwise by the registrar alone
// (server/registrar.hpp), which gives a number out only once it is stored; and by whoever
// sweeps the idle clients (server/idle_sweep.hpp).
//
// Forgetting. A client that has been idle for long is forgotten: its record is marked so,
// its answers are freed, and once every client of a chunk of records is forgotten the chunk
// goes back to the system. A worker finds a record without a lock, so a chunk is freed only
// once no worker can still be looking at it: each worker's lookups run inside a read section
// of its Reader, and the table waits, before it frees what it has unlinked, until every
// reader has been seen outside its section (synchronize()). Numbers are never given out
// twice: a forgotten number stays unknown.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "net/net.hpp"
#include "server/activity_clock.hpp"
#include "server/admission.hpp"
#include "server/answer_cache.hpp"
#include "server/outcome.hpp"
#include "server/request.hpp"

namespace circle::server {

// Why a client was forgotten.
enum class ForgetReason : std::uint8_t {
  idle,          // no accepted request and no registration for the idle time
  memory_bound,  // a registration needed its room, and it was the client idle the longest
};
inline constexpr std::size_t kForgetReasons = 2;

// When clients are forgotten, in ticks of the activity clock; 0: never.
struct ForgetRules {
  ActivityClock::Ticks idle = 0;      // idle this long, a client is forgotten
  ActivityClock::Ticks min_idle = 0;  // idle at least this long, it may make room for another

  // True when a client may be forgotten to make room for another.
  [[nodiscard]] constexpr bool makes_room() const noexcept { return idle != 0 && min_idle != 0; }
};

// A client's last activity, as the sweep reports it for the state file.
struct ClientActivity {
  std::int64_t number = 0;
  ActivityClock::Ticks stamp = 0;
};

class ClientTable {
 public:
  // What a registration comes to: the number it got, or the refusal; neither when it is
  // queued for the registrar instead (server/registration_queue.hpp).
  struct Registration {
    std::optional<std::int64_t> number{};
    Refusal refusal{};
  };

  // What a request of a registered client comes to: its area from the cache, or a refusal.
  struct Answer {
    Refusal refusal{};
    CachedArea cached{};
  };

  // A thread that looks records up without a lock (a worker), enrolled with the table for
  // as long as it exists, so that the table frees nothing that it may still be looking at.
  // Only its own thread uses it.
  class alignas(64) Reader {
   public:
    explicit Reader(ClientTable& table);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

   private:
    friend class ClientTable;
    ClientTable& table_;
    // Odd while a lookup is under way.
    std::atomic<std::uint64_t> sequence_{0};
    Reader* next_ = nullptr;  // the table's list of readers
  };

  // A part of a pass over the records (sweep()): what it found.
  struct Swept {
    std::vector<std::int64_t> forgotten;  // for the state file: the rows to remove
    std::vector<ClientActivity> active;   // active since the pass's `active_since`

    // Empties both, keeping their room, once what they found is kept or needs no keeping.
    void clear() noexcept {
      forgotten.clear();
      active.clear();
    }
  };

  // The clients idle the longest, oldest first, as a pass over the records found them.
  struct Candidate {
    ActivityClock::Ticks stamp = 0;
    std::int64_t number = 0;
  };
  static constexpr std::size_t kCandidates = 4096;

  // The records of a chunk, the unit a sweep's part counts in (sweep()).
  static constexpr std::size_t kChunk = 64;

  // The records count their memory into the account of `admission`, whose registration rate
  // `register_client()` asks; their answers are cached in `answers`; `clock` dates their
  // activity; `rules` say when they are forgotten. All must outlive the table.
  ClientTable(Admission& admission, AnswerCache& answers, const ActivityClock& clock,
              const ForgetRules& rules = {});
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;
  ~ClientTable();

  // Registers `sender` and gives its number out at once, unless the state is at its memory
  // bound (and no client is idle enough to make room: make_room()) or the address is over its
  // registration rate: for registrations kept in memory only. Throws std::bad_alloc, changing
  // nothing, when memory runs out.
  [[nodiscard]] Registration register_client(const net::Address& sender);

  // What `request`, received from `sender`, comes to: refused unless its client number is
  // given out to `sender` and not forgotten, and its transmission counter is above the
  // highest accepted from that client; otherwise the counter is accepted, the client's last
  // activity is now and the area comes from the answer cache. `reader` is the calling
  // thread's. Throws std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] Answer answer(const Request& request, const net::Address& sender, Reader& reader);

  // For the registrar. Adds a record for `sender` that is held back, not given out: its
  // number, or the refusal "too many clients". The numbers of the clients it forgot to make
  // room are added to `forgotten`. Throws std::bad_alloc, adding nothing.
  [[nodiscard]] Registration hold_back(const net::Address& sender,
                                       std::vector<std::int64_t>& forgotten);
  // The same for client `number`, whose number was given out before, as a state file keeps
  // it, with its last activity `stamp`: whatever the bound, since refusing it would strand it.
  // `number` must not be below made(); the numbers skipped are never given out.
  void take_over(std::int64_t number, const net::Address& sender, ActivityClock::Ticks stamp);
  // The records made: the numbers given out, then those held back; so the number that the
  // next record gets.
  [[nodiscard]] std::int64_t made();
  // Numbers below `next` are never given out from now on (a state file's, whose clients
  // were forgotten).
  void skip_to(std::int64_t next);
  // Gives out every record held back, or undoes them all (their numbers go to the next
  // records).
  void give_out_held() noexcept;
  void undo_held() noexcept;

  // The numbers given out so far: 0 to registered() - 1, forgotten ones included.
  [[nodiscard]] std::int64_t registered() const noexcept {
    return given_out_.load(std::memory_order_acquire);
  }
  // The clients given out and not forgotten.
  [[nodiscard]] std::int64_t live() const noexcept { return live_.load(std::memory_order_relaxed); }
  // The clients forgotten so far for `reason`, and the areas cached for them.
  [[nodiscard]] std::uint64_t forgotten(ForgetReason reason) const noexcept {
    return forgotten_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
  // Counts `count` clients forgotten for `reason` elsewhere: a state file's, expired while the
  // server was down.
  void count_forgotten(ForgetReason reason, std::uint64_t count) noexcept {
    forgotten_[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t answers_forgotten() const noexcept {
    return answers_forgotten_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] const ForgetRules& rules() const noexcept { return rules_; }

  // The sweep: one part of a pass over the records in number order, from chunk `from` on,
  // over at most `chunks` chunks, fewer when it forgets (a client forgotten costs the part as
  // much as eight looked at). Forgets every client whose last activity is at or before
  // `idle_before` (when given), adding its number to `swept.forgotten`; adds every other live
  // client active after `active_since` to `swept.active`, and offers it to `candidates` (a
  // heap of at most kCandidates). Frees the chunks it empties once no reader can still see
  // them. Returns the chunk to go on from, or none at the end of the records.
  [[nodiscard]] std::optional<std::uint64_t> sweep(std::uint64_t from, std::size_t chunks,
                                                   std::optional<ActivityClock::Ticks> idle_before,
                                                   ActivityClock::Ticks active_since, Swept& swept,
                                                   std::vector<Candidate>& candidates);
  // Where a pass begins: the lowest chunk that may hold a live client.
  [[nodiscard]] std::uint64_t first_chunk();
  // Takes the candidates that a whole pass found (a heap, as sweep() leaves it), in place of
  // those it has; the ones it had are handed back in `candidates`, emptied.
  void replace_candidates(std::vector<Candidate>& candidates);
  // True when a registration found no candidate left to make room: a pass should come soon.
  [[nodiscard]] bool wants_candidates() const noexcept {
    return wants_candidates_.load(std::memory_order_relaxed);
  }

  // The bytes that the first record takes: its chunk and the index of chunks.
  [[nodiscard]] static std::size_t first_record_bytes() noexcept;

 private:
  friend class StateProbe;

  // A spin lock of one byte: held for a few hundred nanoseconds by the worker handling the
  // client, and wanted by another only when the client's datagrams reach two workers at once.
  class RecordLock {
   public:
    void lock() noexcept;
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  // A client, or the place of a number that no client holds (never made, skipped or
  // forgotten: its last activity kNever).
  struct Record {
    Record() noexcept = default;
    Record(const net::Address& sender, ActivityClock::Ticks stamp) noexcept
        : address(sender), last_active(stamp) {}
    std::int64_t highest_counter = -1;  // under `lock`
    // Written before the number is given out. The lock sits in its tail padding.
    [[no_unique_address]] const net::PackedAddress address{};
    RecordLock lock;
    // Under `lock`; its count of answers out of order leaves room in its tail padding for the
    // last activity, which keeps a record at 56 bytes.
    [[no_unique_address]] AnswerList answers;
    // Written under `lock`, read by the sweep without it.
    std::atomic<ActivityClock::Ticks> last_active{ActivityClock::kNever};
  };

  // The records sit in chunks of kChunk that never move while a reader may see them, so a
  // record found by number stays where it is while others are added.
  struct Chunk {
    std::array<Record, kChunk> records{};
    std::uint32_t live = 0;          // records made and not forgotten (registration lock)
    Chunk* next_unlinked = nullptr;  // the table's list of chunks unlinked, not yet freed
  };

  // The index: an open-addressing table from chunk number to chunk, of the chunks that exist,
  // so that its size follows the chunks alive and not every number ever given out. A slot
  // once used is never used again (a removed chunk leaves a mark), so that a reader that
  // matched a slot's number reads that chunk or a removed mark, never another chunk; the table
  // is made again, without the marks, when they fill it. Slot 0 holds no chunk: its number
  // field holds the table's mask.
  struct Slot {
    std::atomic<std::uint64_t> key{kEmpty};  // the chunk number + 1
    std::atomic<Chunk*> chunk{nullptr};
  };
  static constexpr std::uint64_t kEmpty = 0;
  static constexpr std::uint64_t kRemoved = ~std::uint64_t{0};
  static constexpr std::size_t kFirstSlots = 16;
  // Indexes made again, freed once no reader can see them.
  using RetiredIndexes = std::vector<Slot*, AccountedAllocator<Slot*>>;

  // A read section of `reader`: no chunk or index it sees is freed before it ends.
  class ReadSection;

  // The record of number `number` when that number is given out and its chunk exists; none
  // otherwise. In a read section, or with the registration lock held.
  [[nodiscard]] Record* find(std::int64_t number) noexcept;
  // The chunk of number `chunk` in `index`; none when it has none.
  [[nodiscard]] static Chunk* chunk_in(const Slot* index, std::uint64_t chunk) noexcept;
  // The bytes that adding record `number` allocates: a new chunk, and a new index when the
  // index would be too full; or nothing.
  [[nodiscard]] std::size_t record_growth(std::size_t number) const noexcept;
  // The slots of `index` that may hold a chunk: none when there is no index.
  [[nodiscard]] static std::size_t slots_of(const Slot* index) noexcept;
  // True when adding one more chunk makes the index again, too full for it otherwise
  // (registration lock held): record_growth() reserves for what add_chunk() then allocates.
  [[nodiscard]] bool remakes_index() const noexcept;
  // The slots of a new index for the chunks there are now and one more.
  [[nodiscard]] std::size_t slots_for_one_more() const noexcept;
  // Adds a chunk of number `chunk` to the index, making the index again when it would be too
  // full. Throws std::bad_alloc, changing nothing.
  void add_chunk(std::uint64_t chunk);
  // Adds the record of `sender` as number next_ (registration lock held), when the bound
  // lets it (or whatever the bound, unless `bounded`), after forgetting the idle clients it
  // needs room from; the refusal otherwise.
  [[nodiscard]] Registration add_record(const net::Address& sender, ActivityClock::Ticks stamp,
                                        std::vector<std::int64_t>* forgotten, bool bounded = true);
  // Forgets the clients idle the longest, at least rules_.min_idle each, until `growth` bytes
  // fit within the bound (registration lock held): false when none is left that idle.
  [[nodiscard]] bool make_room(std::size_t growth, std::vector<std::int64_t>* forgotten);
  // Forgets the client of number `number` in `chunk` unless it was active after `idle_before`
  // (registration lock held): true when it did.
  bool forget(Chunk& chunk, std::int64_t number, ActivityClock::Ticks idle_before,
              ForgetReason reason) noexcept;
  // Gives out every record made (registration lock held).
  void give_out() noexcept;
  // Unlinks `chunk`, of number `number`, from the index, for free_unlinked().
  void unlink(std::uint64_t number, Chunk* chunk) noexcept;
  // Waits until every reader has been seen outside a read section that began before now.
  void synchronize() noexcept;
  // Frees the chunks and indexes unlinked (registration lock held), once no reader can see
  // them.
  void free_unlinked() noexcept;
  // Frees the chunks listed from `unlinked` and the indexes in `retired`, which it empties,
  // once no reader can see them.
  void free_unreachable(Chunk* unlinked, RetiredIndexes& retired) noexcept;
  // Ends a record made: its answers given back to the account.
  void destroy(Record& made) noexcept;
  // Frees `chunk`, its records' answers given back, and `index`, through the account.
  void free_chunk(Chunk* chunk) noexcept;
  void free_index(Slot* index) noexcept;

  Admission& admission_;
  AnswerCache& answers_;
  const ActivityClock& clock_;
  const ForgetRules rules_;
  std::atomic<Slot*> index_{nullptr};
  std::size_t slots_used_ = 0;     // slots of the index that hold a chunk or a mark
  std::size_t chunks_ = 0;         // the chunks alive
  std::uint64_t first_chunk_ = 0;  // no chunk below it is alive
  Chunk* unlinked_ = nullptr;      // chunks no longer in the index, not yet freed
  RetiredIndexes retired_;         // indexes made again, not yet freed
  std::mutex registration_lock_;   // over the records made, the chunks, the index, the candidates
  std::size_t next_ = 0;           // the records made: given out, then held back
  std::size_t held_ = 0;           // of those held back, the clients (not the numbers skipped)
  std::atomic<std::int64_t> given_out_{0};
  std::atomic<std::int64_t> live_{0};
  std::vector<Candidate> candidates_;  // oldest last, so that the next is taken from the back
  std::atomic<bool> wants_candidates_{false};
  std::array<std::atomic<std::uint64_t>, kForgetReasons> forgotten_{};
  std::atomic<std::uint64_t> answers_forgotten_{0};
  std::mutex readers_lock_;  // over the list of readers
  Reader* readers_ = nullptr;
};

}  // namespace circle::server
