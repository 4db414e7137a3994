// The XDP program of the server's second door (xdp/redirect.bpf.c), loaded from the copy
// built into the server and attached to one device for as long as a Program lives. It is
// attached through a BPF link that nothing pins: the link ends, and the device is free of
// it, when the Program is destroyed or the process ends in any way, a kill -9 included. So
// no start-up has a leftover of an earlier run to clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "result/result.hpp"

namespace circle::xdp {

// Where the program runs: in the driver (native), or after the kernel has made a socket
// buffer of the frame, for a driver without XDP (generic).
enum class Mode { native, generic };

// A network device as the XDP path needs it.
struct Device {
  std::string name;
  unsigned index = 0;   // the interface number
  unsigned queues = 1;  // its receive queues (combined channels), one AF_XDP socket each
};

// The device named `name` in this process's network namespace; an ErrorKind::setting failure
// when there is none ("no such device").
[[nodiscard]] Result<Device> find_device(std::string_view name);

// What the kernel lacked or refused, said for a person who starts the server: `what` failed
// with `code`; for a refusal (EPERM, EACCES) the capabilities the XDP path needs are named.
[[nodiscard]] Error refusal(std::string what, int code);

// The server's datagrams that the program left to the kernel, by why, since it was attached.
struct PassedCounts {
  std::uint64_t fragments = 0;  // an IPv4 fragment or an IPv6 fragment header
  std::uint64_t options = 0;    // IPv4 options or IPv6 extension headers
  std::uint64_t oversize = 0;   // a frame larger than a socket's frame
};

class Program {
 public:
  // Loads the program for a server listening on `listening` (a wildcard takes every address
  // of its family; IPv6's "::" takes IPv4 as well) and attaches it to `device`, natively
  // where its driver can, generically otherwise. Frames over `most_frame_bytes` are passed.
  // Fails with the refusal() of the step that failed: loading (CAP_BPF), attaching
  // (CAP_NET_ADMIN; a device that has another XDP program already).
  [[nodiscard]] static Result<Program> attach(const Device& device, const net::Address& listening,
                                              std::uint32_t most_frame_bytes);

  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Detaches the program from the device.
  ~Program();

  [[nodiscard]] Mode mode() const noexcept;

  // From now on the program hands the server's datagrams that come in on receive queue
  // `queue` to the AF_XDP socket `socket` (xdp/queue_socket.hpp), which must be bound to that
  // queue of the device.
  [[nodiscard]] Status hand_queue(unsigned queue, int socket);

  // What the program has passed to the kernel so far; other threads may ask while the
  // server serves.
  [[nodiscard]] Result<PassedCounts> passed() const;

 private:
  struct Loaded;
  explicit Program(std::unique_ptr<Loaded> loaded) noexcept;

  std::unique_ptr<Loaded> loaded_;
};

}  // namespace circle::xdp
