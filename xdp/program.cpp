/*
 * Loads the built-in redirect program into the kernel, tells it which address and port to take,
 * and attaches it to one device. find_device() supplies the index that attach() links to; after
 * that, hand_queue() writes sockets into the program's map and passed() reads its counters back. A
 * Loaded owns the kernel objects, and a Program owns the Loaded. Libbpf's messages reach errors by
 * a side path: keep_warning() stores the latest one and library_failure() appends it.
 */
#include "xdp/program.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "result/system_failure.hpp"
#include "xdp/redirect_object.hpp"
#include "xdp/redirect_shared.h"

namespace circle::xdp {
namespace {

// What libbpf last said when something failed (a verifier's complaint), so that the failure
// can carry it: the library talks through one process-wide printer.
std::mutex library_said_lock;
std::string library_said;  // guarded by library_said_lock

int keep_warning(libbpf_print_level level, const char* format, va_list arguments) {
  if (level == LIBBPF_DEBUG) {
    return 0;
  }
  // vsnprintf returns the length the whole message would have had, so it is capped at what fits: a
  // message of 600 characters reports 600, but 511 are kept.
  std::array<char, 512> line{};
  const int written = std::vsnprintf(line.data(), line.size(), format, arguments);
  if (written <= 0) {
    return 0;
  }
  std::string text(line.data(), std::min(static_cast<std::size_t>(written), line.size() - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  // Each message replaces the one before, so only the last is there for library_failure() to
  // quote.
  const std::lock_guard guard(library_said_lock);
  library_said = std::move(text);
  return 0;
}

// A failure of libbpf's call `what`, which returned -`code`.
Error library_failure(std::string what, int code) {
  Error failure = refusal(std::move(what), code);
  const std::lock_guard guard(library_said_lock);
  // A permission failure keeps the capability advice from refusal() without the library's text.
  // Otherwise the text is used once and cleared, so that a later failure doesn't repeat it.
  if (!library_said.empty() && code != EPERM && code != EACCES) {
    Error detailed(failure.kind(), failure.description() + " (" + library_said + ")",
                   failure.system_error());
    library_said.clear();
    return detailed;
  }
  return failure;
}

// The receive queues of the device: its combined channels, or one where the driver does not
// say (a device of one queue need not, and then refuses the question as not supported).
Result<unsigned> receive_queues(const std::string& name) {
  // Nothing is sent on this socket; the ioctl only needs a descriptor to go through.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return system_failure("open a socket to ask the device " + name + " for its queues", errno);
  }
  ethtool_channels channels{};
  channels.cmd = ETHTOOL_GCHANNELS;
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&channels);
  const int asked = ::ioctl(probe, SIOCETHTOOL, &request);
  // Saved before close(), which may overwrite errno.
  const int code = errno;
  (void)::close(probe);
  if (asked != 0) {
    if (code == EOPNOTSUPP) {
      return 1U;
    }
    return system_failure("ask the device " + name + " for its queues", code);
  }
  // A driver may report shared channels, receive-only ones or both: 4 combined and 0 receive-only
  // give 4, 2 and 2 give 4, and 0 and 0 fall back to 1.
  const unsigned queues = channels.combined_count + channels.rx_count;
  return queues == 0 ? 1U : queues;
}

}  // namespace

// For EPERM and EACCES the kind and code stay as system_failure() set them; only the description
// grows.
Error refusal(std::string what, int code) {
  Error failure = system_failure(std::move(what), code);
  if (code != EPERM && code != EACCES) {
    return failure;
  }
  return {failure.kind(),
          failure.description() +
              ": the XDP path needs the capabilities CAP_NET_ADMIN, CAP_BPF and CAP_NET_RAW "
              "(and CAP_IPC_LOCK, or a LimitMEMLOCK= of 4M a queue), which the service's unit "
              "grants with AmbientCapabilities= (see circle-server(1))",
          code};
}

Result<Device> find_device(std::string_view name) {
  Device device;
  device.name = std::string(name);
  // IFNAMSIZ counts the terminating zero, so a name of exactly that length is already too long.
  // Checking here also keeps receive_queues() from asking about a truncated name.
  if (device.name.empty() || device.name.size() >= IFNAMSIZ) {
    return Error(ErrorKind::setting, "no such device: \"" + device.name + "\"");
  }
  device.index = ::if_nametoindex(device.name.c_str());
  if (device.index == 0) {
    const int code = errno;
    if (code == ENODEV || code == ENXIO) {
      return Error(ErrorKind::setting,
                   "no such device in this network namespace: \"" + device.name + "\"");
    }
    return system_failure("find the device " + device.name, code);
  }
  auto queues = receive_queues(device.name);
  if (!queues) {
    return queues.error();
  }
  device.queues = *queues;
  return device;
}

// Owns the object and the link. The two map descriptors belong to the object and are closed with
// it, so they must not be closed separately. The defaults let the destructor run on a half-built
// instance, which is how an early return from attach() cleans up.
struct Program::Loaded {
  bpf_object* object = nullptr;
  int link = -1;
  int sockets = -1;   // the map of AF_XDP sockets by queue
  int counters = -1;  // the per-CPU counters
  Mode mode = Mode::native;

  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  Loaded(Loaded&&) = delete;
  Loaded& operator=(Loaded&&) = delete;
  ~Loaded() {
    if (link >= 0) {
      (void)::close(link);  // detaches: nothing else holds the link
    }
    bpf_object__close(object);
  }
};

// These members are defined here because unique_ptr can destroy a Loaded only where its type is
// complete.
Program::Program(std::unique_ptr<Loaded> loaded) noexcept : loaded_(std::move(loaded)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

// Like the other calls that read loaded_, this must not be made on a Program that has been moved
// from.
Mode Program::mode() const noexcept {
  return loaded_->mode;
}

// The order matters: map descriptors exist only after loading, and the configuration is written
// before the link is created, so that no frame meets an unconfigured program.
Result<Program> Program::attach(const Device& device, const net::Address& listening,
                                std::uint32_t most_frame_bytes) {
  (void)libbpf_set_print(keep_warning);
  auto loaded = std::make_unique<Loaded>();
  LIBBPF_OPTS(bpf_object_open_opts, open_options, .object_name = "circle");
  loaded->object =
      bpf_object__open_mem(redirect_object().data(), redirect_object().size(), &open_options);
  if (loaded->object == nullptr) {
    return library_failure("open the XDP program", errno);
  }
  // The load returns a negative error code, whereas the failure helpers expect a positive one.
  if (const int failed = bpf_object__load(loaded->object); failed != 0) {
    return library_failure("load the XDP program", -failed);
  }
  loaded->sockets = bpf_object__find_map_fd_by_name(loaded->object, "circle_sockets");
  loaded->counters = bpf_object__find_map_fd_by_name(loaded->object, "circle_counters");
  const int config_map = bpf_object__find_map_fd_by_name(loaded->object, "circle_config");
  bpf_program* program = bpf_object__find_program_by_name(loaded->object, "circle_redirect");
  if (loaded->sockets < 0 || loaded->counters < 0 || config_map < 0 || program == nullptr) {
    return Error(ErrorKind::system, "the XDP program built into the server lacks its maps", 0);
  }

  circle_xdp_config config{};
  config.most_frame_bytes = most_frame_bytes;
  if (listening.family() == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(listening.data());
    config.take_ipv4 = 1;
    // Address and port are copied in network byte order, as the socket address holds them.
    config.ipv4 = ipv4->sin_addr.s_addr;
    config.any_ipv4 = ipv4->sin_addr.s_addr == htonl(INADDR_ANY) ? 1 : 0;
    config.port = ipv4->sin_port;
  } else {
    // Any family other than AF_INET is read as IPv6, so the caller must pass one of the two.
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(listening.data());
    config.take_ipv6 = 1;
    std::memcpy(config.ipv6, &ipv6->sin6_addr, sizeof(config.ipv6));
    const bool any = IN6_IS_ADDR_UNSPECIFIED(&ipv6->sin6_addr);
    // Listening on "::" sets all four take and any flags; "::1" sets take_ipv6 alone.
    config.any_ipv6 = any ? 1 : 0;
    // A socket on "::" takes IPv4 as well, as the system's sockets do by default.
    config.take_ipv4 = any ? 1 : 0;
    config.any_ipv4 = config.take_ipv4;
    config.port = ipv6->sin6_port;
  }
  const std::uint32_t first = 0;
  if (::bpf_map_update_elem(config_map, &first, &config, BPF_ANY) != 0) {
    return library_failure("configure the XDP program", errno);
  }

  const int program_fd = bpf_program__fd(program);
  LIBBPF_OPTS(bpf_link_create_opts, native, .flags = XDP_FLAGS_DRV_MODE);
  loaded->link = ::bpf_link_create(program_fd, static_cast<int>(device.index), BPF_XDP, &native);
  // Only these two codes lead to the generic attempt; others, such as EBUSY or EPERM, are reported
  // from the native one.
  if (loaded->link < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
    LIBBPF_OPTS(bpf_link_create_opts, generic, .flags = XDP_FLAGS_SKB_MODE);
    // Must match the real attachment, since QueueSocket::open() chooses its XDP and bind flags by
    // a Mode.
    loaded->mode = Mode::generic;
    loaded->link = ::bpf_link_create(program_fd, static_cast<int>(device.index), BPF_XDP, &generic);
  }
  if (loaded->link < 0) {
    // Comes from whichever attempt ran last, and is saved before the string building below can
    // change errno.
    const int code = errno;
    if (code == EBUSY || code == EEXIST) {
      return Error(ErrorKind::system,
                   "attach the XDP program to " + device.name +
                       ": the device has another XDP program attached already",
                   code);
    }
    return library_failure("attach the XDP program to " + device.name, code);
  }
  return Program(std::move(loaded));
}

Status Program::hand_queue(unsigned queue, int socket) {
  // find_device() doesn't cap the queue count, so a device with more queues than the limit is
  // refused here.
  if (queue >= CIRCLE_XDP_MOST_QUEUES) {
    return Error(ErrorKind::setting, "receive queue " + std::to_string(queue) + " is beyond the " +
                                         std::to_string(CIRCLE_XDP_MOST_QUEUES) +
                                         " queues the XDP path serves");
  }
  // The queue number is the key and the socket's descriptor the value; BPF_ANY lets a second call
  // for a queue replace its socket.
  if (::bpf_map_update_elem(loaded_->sockets, &queue, &socket, BPF_ANY) != 0) {
    return refusal("hand receive queue " + std::to_string(queue) + " to its socket", errno);
  }
  return {};
}

Result<PassedCounts> Program::passed() const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) {
    return system_failure("count the possible CPUs", -cpus);
  }
  // A lookup in a per-CPU map writes one value for each possible CPU, online or not; a buffer
  // sized by online CPUs could be overrun.
  std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(cpus));
  std::array<std::uint64_t, CIRCLE_XDP_COUNTERS> totals{};
  for (std::uint32_t counter = 0; counter < CIRCLE_XDP_COUNTERS; ++counter) {
    if (::bpf_map_lookup_elem(loaded_->counters, &counter, per_cpu.data()) != 0) {
      return system_failure("read the XDP program's counters", errno);
    }
    // With two CPUs holding 3 and 5, the total is 8. Counters are read one after another while the
    // program may be running, so the totals are not one snapshot.
    for (const std::uint64_t value : per_cpu) {
      totals[counter] += value;
    }
  }
  // The order must follow the fields of PassedCounts: fragments, options, oversize.
  return PassedCounts{totals[CIRCLE_XDP_PASSED_FRAGMENT], totals[CIRCLE_XDP_PASSED_OPTIONS],
                      totals[CIRCLE_XDP_PASSED_OVERSIZE]};
}

}  // namespace circle::xdp
