// Datagrams in batches, for a server under load: one system call receives up to N datagrams,
// each into a 128-byte slot of its own with its source address, and one system call sends up
// to N datagrams, each to its own address, with an outcome per datagram. Both batches are
// built once and reused; receiving into them and sending from them allocate nothing, except
// to describe a failure. BoundSocket::receive_batch() and BoundSocket::send_batch() (net/net.hpp)
// fill and send them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.hpp"
#include "result/result.hpp"

namespace circle::net {

// The bytes a slot holds: a longer datagram is cut to them, and a longer reply does not fit.
inline constexpr std::size_t kDatagramSlot = 128;

// The number of slots a server's batches hold. Measured with the batched floor server on
// loopback (1 to 8 clients, 8 requests in flight each), 8, 16, 32 and 64 slots were level
// within the noise, at 1.17 to 1.21 times the rate of one datagram per call, though the
// batches filled; 32 takes a burst of that many in one call, and both batches of 32 take
// about 27 KB.
inline constexpr std::size_t kBatchSize = 32;

// The datagrams that one receive placed, in the order the socket delivered them.
class DatagramBatch {
 public:
  // A batch of `capacity` slots (at least 1).
  explicit DatagramBatch(std::size_t capacity);

  DatagramBatch(DatagramBatch&&) noexcept = default;
  DatagramBatch& operator=(DatagramBatch&&) noexcept = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;
  ~DatagramBatch() = default;

  // The most datagrams one receive places.
  [[nodiscard]] std::size_t capacity() const noexcept { return headers_.size(); }
  // The number of datagrams the last receive placed; 0 before the first and after a failure.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Datagram `index` (below size()), at most kDatagramSlot bytes; valid until the next
  // receive into this batch.
  [[nodiscard]] std::string_view payload(std::size_t index) const noexcept {
    return {slots_[index].data(), headers_[index].msg_len};
  }
  // The length datagram `index` (below size()) had as it was sent: above kDatagramSlot when
  // the receive cut it to its slot, and payload() is only its beginning.
  [[nodiscard]] std::size_t length(std::size_t index) const noexcept { return lengths_[index]; }
  [[nodiscard]] bool cut(std::size_t index) const noexcept {
    return lengths_[index] > kDatagramSlot;
  }
  // The source address of datagram `index` (below size()).
  [[nodiscard]] const Address& sender(std::size_t index) const noexcept { return senders_[index]; }
  // The source addresses of the datagrams, by their place.
  [[nodiscard]] std::span<const Address> senders() const noexcept {
    return {senders_.data(), size_};
  }

  // For a stand-in of a socket, such as a test's: empties the batch, or places `payload` from
  // `sender` after the datagrams already in it as a receive would (cut to a slot, its length
  // kept). add() is false, placing nothing, when the batch is full.
  void clear() noexcept { size_ = 0; }
  bool add(std::string_view payload, const Address& sender) noexcept;

  // Removes the datagrams for which `unwanted(payload, sender)` is true; the others keep
  // their order.
  template <class Predicate>
  void drop_if(Predicate unwanted) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (unwanted(payload(i), senders_[i])) {
        continue;
      }
      if (kept != i) {
        move_entry(i, kept);
      }
      ++kept;
    }
    size_ = kept;
  }

 private:
  friend class BoundSocket;
  // Readies every slot for a receive: full buffer and name lengths, no datagrams.
  void prepare() noexcept;
  // Records that the receive placed `count` entries: the datagrams among them.
  void placed(std::size_t count) noexcept;
  // Copies datagram `from` into the place of datagram `to`.
  void move_entry(std::size_t from, std::size_t to) noexcept;

  std::vector<std::array<char, kDatagramSlot>> slots_;
  std::vector<sockaddr_storage> names_;  // where the system writes each source address
  std::vector<Address> senders_;
  std::vector<iovec> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<std::size_t> lengths_;  // each datagram's length as sent
  std::size_t size_ = 0;
};

// Datagrams to send, each to its own address, in the order they were added; after a send,
// the outcome of each.
class ReplyBatch {
 public:
  // A list of at most `capacity` datagrams (at least 1).
  explicit ReplyBatch(std::size_t capacity);

  ReplyBatch(ReplyBatch&&) noexcept = default;
  ReplyBatch& operator=(ReplyBatch&&) noexcept = default;
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;
  ~ReplyBatch() = default;

  // Adds a copy of `payload` to be sent to `to`. False, adding nothing, when the list is full
  // or the payload is longer than kDatagramSlot.
  [[nodiscard]] bool add(std::string_view payload, const Address& to) noexcept;
  // Empties the list for the next replies.
  void clear() noexcept { size_ = 0; }

  [[nodiscard]] std::size_t capacity() const noexcept { return headers_.size(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] bool full() const noexcept { return size_ == capacity(); }

  // Datagram `index` (below size()) and its destination.
  [[nodiscard]] std::string_view payload(std::size_t index) const noexcept {
    return {slots_[index].data(), buffers_[index].iov_len};
  }
  [[nodiscard]] const Address& destination(std::size_t index) const noexcept {
    return destinations_[index];
  }
  // How sending datagram `index` went in the last send of this list: the same failure as
  // BoundSocket::send_to() gives, or success. Success until the list is sent.
  [[nodiscard]] const Status& outcome(std::size_t index) const noexcept { return outcomes_[index]; }
  // For a stand-in of a socket, such as a test's: records how sending datagram `index`
  // (below size()) went, as a send does.
  void set_outcome(std::size_t index, Status outcome) { outcomes_[index] = std::move(outcome); }

 private:
  friend class BoundSocket;

  std::vector<std::array<char, kDatagramSlot>> slots_;
  std::vector<Address> destinations_;
  std::vector<iovec> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<Status> outcomes_;
  std::size_t size_ = 0;
};

}  // namespace circle::net
