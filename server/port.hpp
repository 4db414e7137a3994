// The socket as the server's loops see it: a worker's Loop (server/loop.hpp) receives and
// sends through a Port, and the registrar (server/registrar.hpp) sends its replies through the
// first worker's. Behind it, the program has its bound socket (SocketPort) or its XDP path
// (server/xdp_port.hpp, which gives the registrar a send-only port of its own); the tests have
// stand-ins that hand out batches and fail chosen sends.
#pragma once

#include "net/batch.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "result/result.hpp"

namespace circle::server {

// Who calls what: receive() only the one worker whose port it is, on its thread; send() that
// worker and, on the port the registrar is given (the first worker's, unless a port says
// otherwise), the registrar from its own thread, at the same time. Such a port must take
// sends from two threads at once: each with a batch of its own, so each datagram leaves
// whole.
class Port {
 public:
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  virtual ~Port() = default;

  // Waits for datagrams and places those waiting in `batch`; returns 0, or the number of a
  // signal that has come (a stop signal, or one to ignore: net::StopSignals::stops()), with
  // the datagrams that came before it (perhaps none), which are still to be handled.
  [[nodiscard]] virtual Result<int> receive(net::DatagramBatch& batch) = 0;
  // Sends every datagram of `replies` to its destination, in order, recording each outcome in
  // `replies`.
  virtual void send(net::ReplyBatch& replies) = 0;

 protected:
  Port(Port&&) = default;
  Port& operator=(Port&&) = default;
};

// The server's bound socket, with the stop signals watched beside it. The socket takes sends
// from several threads at once (net::BoundSocket), as a Port must.
class SocketPort final : public Port {
 public:
  // Both must outlive the port.
  SocketPort(const net::BoundSocket& socket, const net::StopSignals& stop) noexcept
      : socket_(socket), stop_(stop) {}

  [[nodiscard]] Result<int> receive(net::DatagramBatch& batch) override;
  void send(net::ReplyBatch& replies) override;

 private:
  const net::BoundSocket& socket_;
  const net::StopSignals& stop_;
};

}  // namespace circle::server
