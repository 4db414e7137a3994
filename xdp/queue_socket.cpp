#include "xdp/queue_socket.hpp"

#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <xdp/xsk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "result/system_failure.hpp"

namespace circle::xdp {
namespace {

// Frames for receiving and as many for answers; each ring holds its half whole. 2048 frames of
// 2 KiB are 4 MiB of locked memory a queue (RLIMIT_MEMLOCK, unless CAP_IPC_LOCK).
constexpr std::uint32_t kRingEntries = 1024;
constexpr std::uint32_t kFrames = 2 * kRingEntries;
constexpr std::size_t kAreaBytes = std::size_t{kFrames} * kFrameBytes;
// How often one send asks the kernel to go on with the answers it has not sent yet: it takes
// a few dozen a call.
constexpr int kMostKicks = 64;
// How long a queue that the kernel is still releasing is waited for: 40 times 50 ms.
constexpr int kMostBusyAttempts = 40;
constexpr std::chrono::milliseconds kBusyPause{50};
// The socket option that sets how many frames one kick of the kernel's copying transmit sends:
// XDP_MAX_TX_SKB_BUDGET of newer kernels' linux/if_xdp.h than the headers this is built with.
constexpr int kTransmitBudgetOption = 9;
// A frame's first bytes that a receive reads at once: the headers and a datagram of the
// receive limit.
constexpr std::uint32_t kCacheLine = 64;
constexpr std::uint32_t kPrefetchedBytes = 192;
// How many frames ahead of the one read the next are fetched.
constexpr std::uint32_t kFetchedAhead = 6;

}  // namespace

struct QueueSocket::Rings {
  void* area = MAP_FAILED;
  xsk_umem* umem = nullptr;
  xsk_socket* socket = nullptr;
  xsk_ring_prod fill{};
  xsk_ring_cons completion{};
  xsk_ring_cons receive{};
  xsk_ring_prod transmit{};
  bool zero_copy = false;
  unsigned queue = 0;

  // The frames taken from the receive ring and not yet released.
  std::uint32_t taken = 0;
  std::uint32_t taken_at = 0;

  std::mutex sending;               // guards the transmit and completion rings and free_
  std::vector<std::uint64_t> free;  // answer frames not on their way out

  Rings() = default;
  Rings(const Rings&) = delete;
  Rings& operator=(const Rings&) = delete;
  Rings(Rings&&) = delete;
  Rings& operator=(Rings&&) = delete;
  ~Rings() {
    if (socket != nullptr) {
      xsk_socket__delete(socket);
    }
    if (umem != nullptr) {
      (void)xsk_umem__delete(umem);
    }
    if (area != MAP_FAILED) {
      (void)::munmap(area, kAreaBytes);
    }
  }

  [[nodiscard]] std::uint8_t* frame(std::uint64_t address) const noexcept {
    return static_cast<std::uint8_t*>(xsk_umem__get_data(area, address));
  }

  // Asks for the first bytes of taken frame `index` to be brought into the cache.
  void fetch(std::uint32_t index) const noexcept {
    const xdp_desc* entry = xsk_ring_cons__rx_desc(&receive, taken_at + index);
    const std::uint8_t* data = frame(entry->addr);
    for (std::uint32_t line = 0; line < std::min(entry->len, kPrefetchedBytes);
         line += kCacheLine) {
      __builtin_prefetch(data + line);
    }
  }

  // Takes back the answer frames the kernel has sent.
  void reclaim() noexcept {
    std::uint32_t at = 0;
    const std::uint32_t done = xsk_ring_cons__peek(&completion, kRingEntries, &at);
    for (std::uint32_t i = 0; i < done; ++i) {
      free.push_back(*xsk_ring_cons__comp_addr(&completion, at + i));
    }
    xsk_ring_cons__release(&completion, done);
  }
};

QueueSocket::QueueSocket(std::unique_ptr<Rings> rings) noexcept : rings_(std::move(rings)) {}
QueueSocket::~QueueSocket() = default;

int QueueSocket::descriptor() const noexcept {
  return xsk_socket__fd(rings_->socket);
}
bool QueueSocket::zero_copy() const noexcept {
  return rings_->zero_copy;
}

Result<std::unique_ptr<QueueSocket>> QueueSocket::open(const Device& device, unsigned queue,
                                                       Mode mode) {
  auto rings = std::make_unique<Rings>();
  rings->queue = queue;
  const std::string where = device.name + " queue " + std::to_string(queue);
  rings->area = ::mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (rings->area == MAP_FAILED) {
    return system_failure("map the frames of " + where, errno);
  }
  const xsk_umem_config umem_config{.fill_size = kRingEntries,
                                    .comp_size = kRingEntries,
                                    .frame_size = kFrameBytes,
                                    .frame_headroom = 0,
                                    .flags = 0};
  if (const int failed = xsk_umem__create(&rings->umem, rings->area, kAreaBytes, &rings->fill,
                                          &rings->completion, &umem_config);
      failed != 0) {
    if (-failed == ENOBUFS || -failed == ENOMEM) {
      return system_failure("lock the " + std::to_string(kAreaBytes >> 20U) + " MiB of frames of " +
                                where + " (grant CAP_IPC_LOCK, or raise LimitMEMLOCK= to " +
                                std::to_string(kAreaBytes >> 20U) + "M a queue)",
                            -failed);
    }
    return refusal("register the frames of " + where, -failed);
  }

  xsk_socket_config config{};
  config.rx_size = kRingEntries;
  config.tx_size = kRingEntries;
  // The server's own program hands the frames over: libxdp loads none of its own.
  config.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
  config.xdp_flags = mode == Mode::native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
  // A socket of the server before, just ended, holds the queue until the kernel has
  // released it, which it does a moment later: a restart waits for that.
  int failed = -EBUSY;
  for (int attempt = 0; failed == -EBUSY && attempt < kMostBusyAttempts; ++attempt) {
    if (attempt != 0) {
      std::this_thread::sleep_for(kBusyPause);
    }
    failed = -EOPNOTSUPP;
    if (mode == Mode::native) {
      config.bind_flags = XDP_ZEROCOPY | XDP_USE_NEED_WAKEUP;
      failed = xsk_socket__create(&rings->socket, device.name.c_str(), queue, rings->umem,
                                  &rings->receive, &rings->transmit, &config);
      rings->zero_copy = failed == 0;
    }
    if (failed == -EOPNOTSUPP || failed == -EINVAL) {
      rings->socket = nullptr;  // the refused attempt left nothing to delete
      config.bind_flags = XDP_COPY | XDP_USE_NEED_WAKEUP;
      failed = xsk_socket__create(&rings->socket, device.name.c_str(), queue, rings->umem,
                                  &rings->receive, &rings->transmit, &config);
    }
  }
  if (failed != 0) {
    rings->socket = nullptr;
    return refusal("open an AF_XDP socket on " + where, -failed);
  }

  // A kernel without the option sends its default per kick, and send_answers() kicks again
  // until the ring is sent: the budget only saves the system calls.
  (void)::setsockopt(xsk_socket__fd(rings->socket), SOL_XDP, kTransmitBudgetOption,
                     &kAnswersPerKick, sizeof kAnswersPerKick);
  // The first half of the frames to receive into, the second half for answers.
  std::uint32_t at = 0;
  if (xsk_ring_prod__reserve(&rings->fill, kRingEntries, &at) != kRingEntries) {
    return Error(ErrorKind::system, "fill the receive frames of " + where, 0);
  }
  for (std::uint32_t i = 0; i < kRingEntries; ++i) {
    *xsk_ring_prod__fill_addr(&rings->fill, at + i) = std::uint64_t{i} * kFrameBytes;
  }
  xsk_ring_prod__submit(&rings->fill, kRingEntries);
  rings->free.reserve(kRingEntries);
  for (std::uint32_t i = kRingEntries; i < kFrames; ++i) {
    rings->free.push_back(std::uint64_t{i} * kFrameBytes);
  }
  return std::unique_ptr<QueueSocket>(new QueueSocket(std::move(rings)));
}

Result<Ready> QueueSocket::wait(int other, int timeout_ms) {
  if (frames_waiting()) {
    return Ready{.frames = true};
  }
  std::array<pollfd, 2> watched{pollfd{descriptor(), POLLIN, 0}, pollfd{other, POLLIN, 0}};
  const nfds_t count = other >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(watched.data(), count, timeout_ms);
    if (ready >= 0) {
      return Ready{.frames = (watched[0].revents & POLLIN) != 0,
                   .other = count == 2 && watched[1].revents != 0};
    }
    if (errno != EINTR) {
      return system_failure("wait on the AF_XDP socket of queue " + std::to_string(rings_->queue),
                            errno);
    }
  }
}

bool QueueSocket::frames_waiting() const noexcept {
  return xsk_cons_nb_avail(&rings_->receive, 1) != 0;
}

std::size_t QueueSocket::take_received(std::size_t most) noexcept {
  Rings& rings = *rings_;
  rings.taken =
      xsk_ring_cons__peek(&rings.receive, static_cast<std::uint32_t>(most), &rings.taken_at);
  for (std::uint32_t i = 0; i < std::min(rings.taken, kFetchedAhead); ++i) {
    rings.fetch(i);
  }
  return rings.taken;
}

std::span<const std::uint8_t> QueueSocket::received(std::size_t index) const noexcept {
  Rings& rings = *rings_;
  const auto at = static_cast<std::uint32_t>(index);
  // The kernel wrote each frame from another CPU, so each is a cache miss when first read:
  // fetched a few frames ahead of their reading, the misses overlap with the work on the
  // frames before them.
  if (at + kFetchedAhead < rings.taken) {
    rings.fetch(at + kFetchedAhead);
  }
  const xdp_desc* entry = xsk_ring_cons__rx_desc(&rings.receive, rings.taken_at + at);
  return {rings.frame(entry->addr), entry->len};
}

void QueueSocket::release_received() noexcept {
  Rings& rings = *rings_;
  if (rings.taken == 0) {
    return;
  }
  std::uint32_t at = 0;
  // The fill ring holds every receive frame, so it has room for those given back.
  const std::uint32_t room = xsk_ring_prod__reserve(&rings.fill, rings.taken, &at);
  for (std::uint32_t i = 0; i < room; ++i) {
    const xdp_desc* entry = xsk_ring_cons__rx_desc(&rings.receive, rings.taken_at + i);
    // The kernel received at an offset within the frame: the frame starts at its boundary.
    *xsk_ring_prod__fill_addr(&rings.fill, at + i) = entry->addr - (entry->addr % kFrameBytes);
  }
  xsk_ring_prod__submit(&rings.fill, room);
  xsk_ring_cons__release(&rings.receive, rings.taken);
  rings.taken = 0;
  if (xsk_ring_prod__needs_wakeup(&rings.fill)) {
    // A driver that ran out of frames waits to be told of the new ones.
    (void)::recvfrom(descriptor(), nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
  }
}

void QueueSocket::send_answers(std::span<const Answer> answers, std::span<Status> outcomes) {
  Rings& rings = *rings_;
  const std::lock_guard guard(rings.sending);
  rings.reclaim();
  std::size_t fitting = 0;
  for (const Answer& answer : answers) {
    fitting += answer_bytes(*answer.path, answer.payload.size()) <= kFrameBytes ? 1 : 0;
  }
  // The ring has room for every free frame, so the reservation is whole.
  const auto wanted = static_cast<std::uint32_t>(std::min(fitting, rings.free.size()));
  std::uint32_t at = 0;
  const std::uint32_t reserved = xsk_ring_prod__reserve(&rings.transmit, wanted, &at);
  std::uint32_t placed = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    if (answer_bytes(*answer.path, answer.payload.size()) > kFrameBytes) {
      outcomes[i] = Error(ErrorKind::system, "an answer larger than a frame", EMSGSIZE);
      continue;
    }
    if (placed == reserved) {
      outcomes[i] = system_failure(
          "send on queue " + std::to_string(rings.queue) + ": every answer frame is on its way out",
          ENOBUFS);
      continue;
    }
    const std::uint64_t address = rings.free.back();
    rings.free.pop_back();
    const std::size_t length =
        write_answer({rings.frame(address), kFrameBytes}, *answer.path, answer.payload);
    xdp_desc* entry = xsk_ring_prod__tx_desc(&rings.transmit, at + placed);
    entry->addr = address;
    entry->len = static_cast<std::uint32_t>(length);
    entry->options = 0;
    ++placed;
    outcomes[i] = Status{};
  }
  xsk_ring_prod__submit(&rings.transmit, placed);
  if (placed == 0 || !xsk_ring_prod__needs_wakeup(&rings.transmit)) {
    return;
  }
  for (int kick = 0; kick < kMostKicks; ++kick) {
    if (::sendto(descriptor(), nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0) {
      return;
    }
    const int code = errno;
    // EAGAIN: the kernel sent what one call takes and more wait; EINTR: ask again. EBUSY and
    // ENOBUFS: the device is busy, and what waits in the ring leaves with the next send.
    if (code == EBUSY || code == ENOBUFS) {
      return;
    }
    if (code != EAGAIN && code != EINTR) {
      const Error failure = system_failure("send on queue " + std::to_string(rings.queue), code);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (outcomes[i]) {
          outcomes[i] = failure;
        }
      }
      return;
    }
  }
}

}  // namespace circle::xdp
