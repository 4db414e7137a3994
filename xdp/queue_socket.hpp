// One AF_XDP socket: bound to one receive queue of a device, with its own memory of frames
// shared with the kernel (the UMEM) and its four rings. Half the frames wait in the fill ring
// for the kernel to receive into; the other half are the answers' frames, taken from a free
// list and given back through the completion ring once the kernel has sent them.
//
// Threads: one thread receives (wait(), take_received(), received(), release_received()),
// while any thread may send (send_answers() is serialised inside), as the registrar answers
// through the first worker's door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "result/result.hpp"
#include "xdp/frame.hpp"
#include "xdp/program.hpp"

namespace circle::xdp {

// The bytes of one frame of the UMEM, and the most a received frame may have: the kernel
// places it after the headroom that XDP keeps in front of every frame.
inline constexpr std::uint32_t kFrameBytes = 2048;
inline constexpr std::uint32_t kMostReceivedFrameBytes = kFrameBytes - 256;

// The answers a worker hands over in one send_answers(): the kernel is asked to send as many
// per kick of its transmit (by default it sends 32 and wants to be kicked again), so that a
// batch leaves in one system call.
inline constexpr std::uint32_t kAnswersPerKick = 128;

// One answer to send: its payload, back along the path its request came.
struct Answer {
  const ReturnPath* path = nullptr;
  std::string_view payload;
};

// What wait() found ready.
struct Ready {
  bool frames = false;  // frames wait in the receive ring
  bool other = false;   // the other descriptor is readable (or hung up)
};

class QueueSocket {
 public:
  // Binds a socket to queue `queue` of `device`, where `program` is attached: in zero-copy
  // mode where the driver has it, copying otherwise. Fails with refusal() when the kernel
  // refuses (CAP_NET_RAW for the socket, locked memory for its frames).
  [[nodiscard]] static Result<std::unique_ptr<QueueSocket>> open(const Device& device,
                                                                 unsigned queue, Mode mode);

  QueueSocket(const QueueSocket&) = delete;
  QueueSocket& operator=(const QueueSocket&) = delete;
  QueueSocket(QueueSocket&&) = delete;
  QueueSocket& operator=(QueueSocket&&) = delete;
  ~QueueSocket();

  // The socket's descriptor, which the XDP program's map of sockets takes.
  [[nodiscard]] int descriptor() const noexcept;
  // True when the frames are the device's own memory (zero-copy), false when copied.
  [[nodiscard]] bool zero_copy() const noexcept;

  // Waits until frames are received or `other` (a descriptor, or -1 for none) is readable,
  // for at most `timeout_ms` (-1: as long as it takes, 0: not at all).
  [[nodiscard]] Result<Ready> wait(int other, int timeout_ms);

  // True when received frames wait in the ring; no system call.
  [[nodiscard]] bool frames_waiting() const noexcept;

  // Takes up to `most` received frames; returns how many. Until release_received(),
  // received(i) is frame i of them; read in order, each call has a later frame fetched into
  // the cache meanwhile.
  [[nodiscard]] std::size_t take_received(std::size_t most) noexcept;
  [[nodiscard]] std::span<const std::uint8_t> received(std::size_t index) const noexcept;
  // Gives the frames taken back to the kernel to receive into.
  void release_received() noexcept;

  // Builds and sends the frame of each answer, in order, recording each outcome in
  // `outcomes` (as long as `answers`): an answer that gets no frame (every answer frame still
  // on its way out) or that the kernel refuses gets a failure; the others are handed to the
  // kernel, which sends them. Safe to call from any thread.
  void send_answers(std::span<const Answer> answers, std::span<Status> outcomes);

 private:
  struct Rings;
  explicit QueueSocket(std::unique_ptr<Rings> rings) noexcept;

  std::unique_ptr<Rings> rings_;
};

}  // namespace circle::xdp
