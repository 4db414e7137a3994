/*
 * Keeps parallel arrays in which a message header, its buffer entry, its slot and its address
 * share one index. The constructors wire the headers' pointers once; later calls change lengths,
 * addresses and bytes. On receiving, prepare() comes before the system call, and placed()
 * afterwards turns the raw headers into the size, lengths and senders that the accessors read. On
 * sending, add() fills the slots in order.
 */
#include "net/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/failure.hpp"

namespace circle::net {

DatagramBatch::DatagramBatch(std::size_t capacity)
    : slots_(std::max<std::size_t>(capacity, 1)),
      names_(slots_.size()),
      senders_(slots_.size()),
      buffers_(slots_.size()),
      headers_(slots_.size()),
      lengths_(slots_.size()) {
  // The headers point into the other vectors, so none of these may be resized after this. Moving a
  // batch keeps the pointers valid, as a moved vector hands over its storage.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    buffers_[i] = {slots_[i].data(), slots_[i].size()};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_name = &names_[i];
    headers_[i].msg_hdr.msg_iov = &buffers_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

void DatagramBatch::prepare() noexcept {
  size_ = 0;
  for (mmsghdr& header : headers_) {
    // The system overwrites this with the length of the address it stored, so the full size has to
    // be restored before the next receive.
    header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    header.msg_hdr.msg_flags = 0;
    header.msg_len = 0;
  }
}

void DatagramBatch::placed(std::size_t count) noexcept {
  // A socket whose receiving side is shut (a stop, net/signals.hpp) ends what it has queued
  // with an empty entry without a sender, which is no datagram.
  std::size_t datagrams = 0;
  while (datagrams < count && headers_[datagrams].msg_hdr.msg_namelen != 0) {
    ++datagrams;
  }
  count = datagrams;
  size_ = count;
  for (std::size_t i = 0; i < count; ++i) {
    // Received with MSG_TRUNC, the length is the datagram's own, which may exceed its slot.
    lengths_[i] = headers_[i].msg_len;
    // payload() takes its size from msg_len: a 200-byte datagram keeps 200 in lengths_ but gets
    // 128 here, so the view stays inside the slot.
    headers_[i].msg_len = std::min<unsigned>(headers_[i].msg_len, kDatagramSlot);
    senders_[i] =
        Address(reinterpret_cast<const sockaddr*>(&names_[i]), headers_[i].msg_hdr.msg_namelen);
  }
}

void DatagramBatch::move_entry(std::size_t from, std::size_t to) noexcept {
  // drop_if() calls this only for differing places, as memcpy needs. names_ can stay behind
  // because senders_ already holds the address.
  std::memcpy(slots_[to].data(), slots_[from].data(), headers_[from].msg_len);
  headers_[to].msg_len = headers_[from].msg_len;
  lengths_[to] = lengths_[from];
  senders_[to] = senders_[from];
}

bool DatagramBatch::add(std::string_view payload, const Address& sender) noexcept {
  if (size_ == capacity()) {
    return false;
  }
  const std::size_t length = std::min(payload.size(), kDatagramSlot);
  std::memcpy(slots_[size_].data(), payload.data(), length);
  headers_[size_].msg_len = static_cast<unsigned>(length);
  lengths_[size_] = payload.size();
  senders_[size_] = sender;
  ++size_;
  return true;
}

ReplyBatch::ReplyBatch(std::size_t capacity)
    : slots_(std::max<std::size_t>(capacity, 1)),
      destinations_(slots_.size()),
      buffers_(slots_.size()),
      headers_(slots_.size()),
      outcomes_(slots_.size()) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    buffers_[i] = {slots_[i].data(), 0};
    headers_[i] = {};
    // The system only reads the name of a datagram it sends.
    headers_[i].msg_hdr.msg_name = const_cast<sockaddr*>(destinations_[i].data());
    headers_[i].msg_hdr.msg_iov = &buffers_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

bool ReplyBatch::add(std::string_view payload, const Address& to) noexcept {
  if (full() || payload.size() > kDatagramSlot) {
    return false;
  }
  std::memcpy(slots_[size_].data(), payload.data(), payload.size());
  buffers_[size_].iov_len = payload.size();
  destinations_[size_] = to;
  headers_[size_].msg_hdr.msg_namelen = to.size();
  // Slots are reused after clear(), so an earlier send's failure would otherwise show up for this
  // datagram.
  outcomes_[size_] = {};
  ++size_;
  return true;
}

}  // namespace circle::net
