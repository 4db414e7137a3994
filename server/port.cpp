#include "server/port.hpp"

namespace circle::server {

Result<int> SocketPort::receive(net::DatagramBatch& batch) {
  return socket_.receive_batch(batch, stop_);
}

void SocketPort::send(net::ReplyBatch& replies) {
  // Each failure is in the outcome of its datagram, which the loop reports.
  (void)socket_.send_batch(replies);
}

}  // namespace circle::server
