// BoundSocket: the server's socket, bound to its address, with its single and batched calls.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/batch.hpp"
#include "net/failure.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"

namespace circle::net {

Result<BoundSocket> BoundSocket::bind(const Address& local) {
  auto opened = SocketFile::open(local, "bind", [](int fd, const Address& address) {
    return ::bind(fd, address.data(), address.size()) == 0 ? 0 : errno;
  });
  if (!opened) {
    return opened.error();
  }
  return BoundSocket(std::move(*opened));
}

Result<std::vector<BoundSocket>> bind_group(const Address& local, std::size_t count) {
  std::vector<BoundSocket> group;
  if (count <= 1) {
    auto single = BoundSocket::bind(local);
    if (!single) {
      return single.error();
    }
    group.push_back(std::move(*single));
    return group;
  }
  group.reserve(count);
  Address at = local;
  for (std::size_t i = 0; i < count; ++i) {
    auto opened = SocketFile::open(at, "bind", [](int fd, const Address& address) {
      const int on = 1;
      if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return errno;
      }
      return ::bind(fd, address.data(), address.size()) == 0 ? 0 : errno;
    });
    if (!opened) {
      return opened.error();
    }
    // A port the system chose is the group's: the others join the first.
    at = opened->opened_at();
    group.push_back(BoundSocket(std::move(*opened)));
  }
  return group;
}

Result<BufferSizes> set_buffer_sizes(const BoundSocket& socket, std::size_t bytes) {
  const SocketFile& file = socket.file_;
  if (file.fd() < 0) {
    return closed_failure(file.action("setsockopt SO_RCVBUF", nullptr, nullptr));
  }
  const int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  BufferSizes given;
  for (const auto& [option, name, size] : {std::tuple{SO_RCVBUF, "SO_RCVBUF", &given.receive},
                                           std::tuple{SO_SNDBUF, "SO_SNDBUF", &given.send}}) {
    if (::setsockopt(file.fd(), SOL_SOCKET, option, &asked, sizeof asked) != 0) {
      return system_failure(file.action(std::string("setsockopt ") + name, nullptr, nullptr),
                            errno);
    }
    int kept = 0;
    socklen_t length = sizeof kept;
    if (::getsockopt(file.fd(), SOL_SOCKET, option, &kept, &length) != 0) {
      return system_failure(file.action(std::string("getsockopt ") + name, nullptr, nullptr),
                            errno);
    }
    // The system reports twice what it gives datagrams: the other half is its bookkeeping.
    *size = static_cast<std::size_t>(kept) / 2;
  }
  return given;
}

Result<std::size_t> BoundSocket::receive_from(std::span<char> buffer, Address& sender) const {
  if (file_.fd() < 0) {
    return closed_failure(file_.action("recvfrom", nullptr, nullptr));
  }
  for (;;) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    const ssize_t count = ::recvfrom(file_.fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&storage), &size);
    if (count >= 0) {
      sender = Address(reinterpret_cast<const sockaddr*>(&storage), size);
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return system_failure(file_.action("recvfrom", nullptr, nullptr), errno);
    }
  }
}

Status BoundSocket::send_to(std::string_view payload, const Address& to) const {
  if (file_.fd() < 0) {
    return closed_failure(file_.action("send", &to, nullptr));
  }
  for (;;) {
    if (::sendto(file_.fd(), payload.data(), payload.size(), MSG_NOSIGNAL, to.data(), to.size()) >=
        0) {
      return {};
    }
    if (errno != EINTR) {
      return system_failure(file_.action("send", &to, nullptr), errno);
    }
  }
}

Status BoundSocket::receive_batch(DatagramBatch& batch) const {
  batch.prepare();
  if (file_.fd() < 0) {
    // No call is made: the failure is the receive's, the same as receive_from()'s.
    return closed_failure(file_.action("recvfrom", nullptr, nullptr));
  }
  for (;;) {
    // MSG_WAITFORONE: block for the first datagram only, so that a lone datagram is handled
    // as soon as it arrives. MSG_TRUNC: each length is the datagram's own, so one longer than
    // its slot is known to be cut.
    const int count =
        ::recvmmsg(file_.fd(), batch.headers_.data(), static_cast<unsigned>(batch.capacity()),
                   MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (count >= 0) {
      batch.placed(static_cast<std::size_t>(count));
      return {};
    }
    const int code = errno;
    if (code != EINTR) {
      return system_failure(file_.action("recvmmsg", nullptr, nullptr), code);
    }
    batch.prepare();
  }
}

std::size_t BoundSocket::send_batch(ReplyBatch& replies) const {
  const std::size_t count = replies.size();
  if (file_.fd() < 0) {
    for (std::size_t i = 0; i < count; ++i) {
      replies.outcomes_[i] =
          closed_failure(file_.action("send", &replies.destinations_[i], nullptr));
    }
    return count;
  }
  std::size_t failed = 0;
  std::size_t next = 0;
  while (next < count) {
    // The call sends from `next` on and stops at the first datagram it cannot send; that one
    // fails again on its own in the next call, which then tells why.
    const int sent = ::sendmmsg(file_.fd(), &replies.headers_[next],
                                static_cast<unsigned>(count - next), MSG_NOSIGNAL);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    const int code = errno;
    if (code == EINTR) {
      continue;
    }
    replies.outcomes_[next] =
        system_failure(file_.action("send", &replies.destinations_[next], nullptr), code);
    ++failed;
    ++next;
  }
  return failed;
}

Result<int> BoundSocket::receive_batch(DatagramBatch& batch, const StopSignals& stop) const {
  // Two signals to ignore can come with one wake-up's worth of datagrams taken: the second is
  // told before the receive waits again.
  if (stop.received() == 0) {
    if (const int ignored = stop.take_ignored(); ignored != 0) {
      batch.clear();
      return ignored;
    }
  }
  // A signal that came before this call shut the socket already, so the receive returns at
  // once: there is no moment in which one could come unseen.
  if (Status received = receive_batch(batch); !received) {
    return received.error();
  }
  // The wake-ups carry nothing; what woke the receive is in the notes.
  batch.drop_if([&](std::string_view payload, const Address& sender) {
    return payload.empty() && stop.is_wakeup(sender);
  });
  if (const int signal = stop.received(); signal != 0) {
    return signal;
  }
  return stop.take_ignored();
}

}  // namespace circle::net
