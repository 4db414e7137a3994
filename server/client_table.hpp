// The registered clients of the whole process, shared by every worker: a record per client
// number with the client's address, the highest transmission counter accepted from it and its
// answers in order (server/answer_cache.hpp). Whatever worker receives a client's datagram
// finds the same record, so a client sees one server however the kernel spreads its datagrams.
//
// Who writes what: a record's address is written once, before its number is given out, and
// only read afterwards; its counter and answers only under the record's own lock, which only
// the workers handling that one client take, so in the common case (a client's datagrams
// reach one worker) it is never contended. Records are made, given out, held back and undone
// under the registration lock, which the request path never takes: by the workers when
// registrations are kept in memory only, and otherwise by the registrar alone
// (server/registrar.hpp), which gives a number out only once it is stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "net/net.hpp"
#include "server/admission.hpp"
#include "server/answer_cache.hpp"
#include "server/outcome.hpp"
#include "server/request.hpp"

namespace circle::server {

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

  // The records count their memory into the account of `admission`, whose registration rate
  // `register_client()` asks; their answers are cached in `answers`. Both must outlive the
  // table.
  ClientTable(Admission& admission, AnswerCache& answers);
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;
  ~ClientTable();

  // Registers `sender` and gives its number out at once, unless the state is at its memory
  // bound or the address is over its registration rate: for registrations kept in memory
  // only. Throws std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] Registration register_client(const net::Address& sender);

  // What `request`, received from `sender`, comes to: refused unless its client number is
  // given out to `sender` and its transmission counter is above the highest accepted from
  // that client; otherwise the counter is accepted and the area comes from the answer cache.
  // Throws std::bad_alloc, changing nothing, when memory runs out.
  [[nodiscard]] Answer answer(const Request& request, const net::Address& sender);

  // For the registrar. Adds a record for `sender` that is held back, not given out: its
  // number, or the refusal "too many clients". Throws std::bad_alloc, adding nothing.
  [[nodiscard]] Registration hold_back(const net::Address& sender);
  // The same for a client whose number was given out before, as a state file keeps it:
  // whatever the bound, since refusing it would strand it.
  void take_over(const net::Address& sender);
  // The records made: the numbers given out, then those held back; so the number that the
  // next record gets.
  [[nodiscard]] std::int64_t made();
  // Gives out every record held back, or undoes them all (their numbers go to the next
  // records).
  void give_out_held() noexcept;
  void undo_held() noexcept;

  // The numbers given out so far: 0 to registered() - 1.
  [[nodiscard]] std::int64_t registered() const noexcept {
    return given_out_.load(std::memory_order_acquire);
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

  // A registered client.
  struct Record {
    explicit Record(const net::Address& sender) noexcept : address(sender) {}
    std::int64_t highest_counter = -1;  // under `lock`
    // Written before the number is given out. The lock sits in its tail padding, which keeps
    // a record at 56 bytes.
    [[no_unique_address]] const net::PackedAddress address;
    RecordLock lock;
    AnswerList answers;  // under `lock`
  };

  // The records sit in chunks of kChunk that never move, so a record found by number stays
  // where it is while others are added. The index of the chunks doubles as it fills; an index
  // it outgrows is kept until the table goes (a reader may still be looking at it), so a
  // reader needs no lock: it finds every record given out in whatever index it loads.
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kFirstIndex = 8;

  // The record of number `number`, which must be made.
  [[nodiscard]] Record& record(std::int64_t number) noexcept;
  // The record of number `number` when that number is given out; none otherwise.
  [[nodiscard]] Record* find(std::int64_t number) noexcept;
  // The bytes that adding record `number` allocates: a new chunk, and a new index when the
  // index is full; or nothing.
  [[nodiscard]] std::size_t record_growth(std::size_t number) const noexcept;
  // Adds a chunk to the index, growing the index when it is full. Throws std::bad_alloc,
  // changing nothing.
  void add_chunk();
  // Adds the record of `sender` as number next_ (registration_lock_ held), when the bound
  // lets it (or whatever the bound, unless `bounded`); the refusal otherwise.
  [[nodiscard]] Registration add_record(const net::Address& sender, bool bounded = true);
  // Ends a record made: its answers given back to the account.
  void destroy(Record& made) noexcept;

  Admission& admission_;
  AnswerCache& answers_;
  std::atomic<Record**> index_{nullptr};
  std::size_t index_size_ = 0;     // the chunks the index has room for
  std::size_t chunks_ = 0;         // the chunks made
  std::vector<Record**> retired_;  // the indexes outgrown
  std::mutex registration_lock_;   // over next_, the chunks and the index
  std::size_t next_ = 0;           // the records made: given out, then held back
  std::atomic<std::int64_t> given_out_{0};
};

}  // namespace circle::server
