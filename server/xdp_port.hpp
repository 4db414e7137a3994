// The server's second door: a worker's Port on one receive queue of a device, through an
// AF_XDP socket that the XDP program (xdp/program.hpp) feeds with the server's datagrams. The
// worker's own socket of the group stays beside it: what the program leaves to the kernel (a
// fragment, IP options, a frame over the frame size, a frame of a queue without a worker)
// arrives there and is answered there, and the stop signals wake the worker through it as
// they do on the socket path. So the loop, the handler and the log see the same datagrams,
// senders and replies through either door.
//
// An answer leaves by the way its request came (symmetric routing): back through the frame's
// device, to its link-layer source, from the address and port it was sent to.
//
// Who calls what: an XdpPort's receive() and send() only its worker, on its thread — the
// batch in hand and its ways back are that thread's alone, so unlike a SocketPort it takes
// no sends from the registrar. The registrar sends through its own XdpReplyPort on the first
// worker's queue, whose transmit side (xdp::QueueSocket::send_answers) is serialised by the
// queue's send mutex; the ways back it needs are in ReturnPaths, under a mutex of its own.
// The XdpDoor is opened and destroyed on the serving thread, before any worker serves and
// after every worker and the registrar have ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "result/result.hpp"
#include "server/port.hpp"
#include "server/settings.hpp"
#include "xdp/frame.hpp"
#include "xdp/program.hpp"
#include "xdp/queue_socket.hpp"

namespace circle::server {

// A worker's batch through XDP: four times a socket's, since what a batch costs whatever its size
// (the kick of the kernel's transmit, the wake-up of the device that takes the answers) is a
// larger share of an answer's cost here.
inline constexpr std::size_t kXdpBatchSize = xdp::kAnswersPerKick;

// The way back to the senders of registrations, shared by the ports of one device: the
// registrar answers a registration once it is stored, from its own thread and through the
// first worker's queue, whichever queue the registration came in on. Registrations are few (a
// rate per sender bounds them), so one lock serves.
class ReturnPaths {
 public:
  // The most senders kept; past it the table starts again, and an answer whose way back is
  // no longer known leaves through the server's socket instead.
  static constexpr std::size_t kMostPaths = 65536;

  void learn(const net::Address& sender, const xdp::ReturnPath& path);
  [[nodiscard]] std::optional<xdp::ReturnPath> find(const net::Address& sender) const;

 private:
  mutable std::mutex lock_;
  absl::flat_hash_map<net::PackedAddress, xdp::ReturnPath> paths_;  // guarded by lock_
};

// The replies of one send that leave as answers through a queue, which both ports gather and
// hand over alike.
struct QueuedAnswers {
  std::vector<xdp::Answer> answers;
  std::vector<std::size_t> replies;  // the reply each answer is
  std::vector<Status> outcomes;

  void reserve(std::size_t count);
  // Forgets the answers of the last send.
  void clear() noexcept;
  // Hands the answers to `queue`'s transmit ring in one go and gives each its reply's outcome
  // in `batch`; does nothing when there are none.
  void send(xdp::QueueSocket& queue, net::ReplyBatch& batch);
};

// A worker's door on one queue.
class XdpPort final : public Port {
 public:
  // `queue` receives the program's frames of this worker's queue; `socket` is the worker's
  // socket of the group and `stop` watches it. All must outlive the port. `form` is how
  // senders are shown (as `socket` shows them). `paths` learns the registrations' ways back
  // for the registrar; null when no registrar answers, so that nothing is kept for nobody.
  XdpPort(xdp::QueueSocket& queue, const net::BoundSocket& socket, const net::StopSignals& stop,
          ReturnPaths* paths, xdp::SenderForm form, std::size_t batch_size = kXdpBatchSize);

  // The frames waiting in the ring, or else the datagrams waiting on the socket, or a stop.
  [[nodiscard]] Result<int> receive(net::DatagramBatch& batch) override;
  // Sends each reply through the door its datagram came in by.
  void send(net::ReplyBatch& replies) override;

  // The frames received that were no datagram of the server's as the socket would take it
  // (the kernel would have dropped them); read by other threads.
  [[nodiscard]] std::uint64_t dropped_frames() const noexcept;

 private:
  // Places the frames waiting in the ring into `batch`.
  void take_frames(net::DatagramBatch& batch);
  // Watches the empty ring for a moment: true when frames came.
  [[nodiscard]] bool watch_ring() const noexcept;

  xdp::QueueSocket& queue_;
  const net::BoundSocket& socket_;
  const net::StopSignals& stop_;
  ReturnPaths* paths_;
  xdp::SenderForm form_;
  // The batch in hand came from the ring: ways_back_ has each datagram's way back, and
  // batch_ (the loop's, which outlives the port) its sender.
  bool from_ring_ = false;
  const net::DatagramBatch* batch_ = nullptr;
  std::vector<xdp::ReturnPath> ways_back_;
  // Batches taken from the ring since the socket was last looked at: under a steady load the
  // ring is never empty, and the socket must not wait for ever.
  unsigned ring_batches_ = 0;
  bool socket_waits_ = false;
  QueuedAnswers answers_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The registrar's door on the first worker's queue: it only sends, along the ways back that
// the workers learnt, and through the server's socket where none is known.
class XdpReplyPort final : public Port {
 public:
  // All must outlive the port.
  XdpReplyPort(xdp::QueueSocket& queue, const net::BoundSocket& socket,
               const ReturnPaths& paths) noexcept
      : queue_(queue), socket_(socket), paths_(paths) {}

  // The registrar never receives: fails at once.
  [[nodiscard]] Result<int> receive(net::DatagramBatch& batch) override;
  void send(net::ReplyBatch& replies) override;

 private:
  xdp::QueueSocket& queue_;
  const net::BoundSocket& socket_;
  const ReturnPaths& paths_;
  std::vector<xdp::ReturnPath> paths_kept_;
  QueuedAnswers answers_;
};

// The device of CIRCLE_SERVER_XDP (settings.xdp_device), which has a worker per receive queue:
// a failure when it does not exist, or when CIRCLE_SERVER_WORKERS asks for another number.
[[nodiscard]] Result<xdp::Device> find_xdp_device(const Settings& settings);

// The whole second door of a server on one device: the XDP program attached, a socket and a
// port per receive queue (worker i on queue i), and the registrar's door. The program is
// detached when the door is destroyed, or by the kernel when the process ends.
class XdpDoor {
 public:
  // Attaches the program for a server listening on `listening` to `device` and opens a door
  // per queue beside `sockets` (one per queue, in order), which `stop` watches; all must
  // outlive the door. With `registrar_answers` the workers learn the registrations' ways back
  // and the door has the registrar's port; without, neither. The failure says what the kernel
  // refused (xdp::refusal()).
  [[nodiscard]] static Result<std::unique_ptr<XdpDoor>> open(
      const xdp::Device& device, const net::Address& listening,
      std::span<const net::BoundSocket> sockets, const net::StopSignals& stop,
      bool registrar_answers);

  XdpDoor(const XdpDoor&) = delete;
  XdpDoor& operator=(const XdpDoor&) = delete;
  XdpDoor(XdpDoor&&) = delete;
  XdpDoor& operator=(XdpDoor&&) = delete;
  ~XdpDoor() = default;

  // Worker i's port (below the device's queue count).
  [[nodiscard]] Port& port(std::size_t worker) noexcept { return *ports_[worker]; }
  // The port through which the registrar answers (only of a door opened with
  // `registrar_answers`).
  [[nodiscard]] Port& registrar_port() noexcept { return *registrar_port_; }

  // Logs that the door is open: Info "XDP path attached" with the device, the mode, how the
  // frames are had and the queues; a Warning in generic mode, which costs what the operator
  // should hear of.
  void report_attached(eventlog::Logger& log) const;
  // Logs Info "XDP path detached" with what the program passed to the kernel and the frames
  // the ports dropped, at the stop.
  void report_detached(eventlog::Logger& log) const;

 private:
  XdpDoor(const xdp::Device& device, xdp::Program program)
      : device_(device), program_(std::move(program)) {}

  [[nodiscard]] std::uint64_t dropped_frames() const noexcept;

  xdp::Device device_;

  // Destroyed in reverse: the ports, then the sockets, then the program detached.
  xdp::Program program_;
  std::vector<std::unique_ptr<xdp::QueueSocket>> queues_;
  ReturnPaths paths_;
  std::vector<std::unique_ptr<XdpPort>> ports_;
  std::unique_ptr<XdpReplyPort> registrar_port_;
};

}  // namespace circle::server
