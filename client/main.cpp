// The client program: parses the command line, connects to the server and runs a Session over
// standard input and standard output. Exit status 0 when the run ends normally or the help is
// shown, 1 when it cannot start or fails, 2 for a rejected command line.
#include <unistd.h>

#include <cstdio>

#include "client/options.hpp"
#include "client/session.hpp"
#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/wakeup.hpp"
#include "options/options.hpp"
#include "streams/streams.hpp"

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet options(argc > 0 ? argv[0] : "client");
  const auto [server_address, request_count, help_requested] = client::declare_options(options);
  if (const auto status = streams::start_program(options, argc, argv)) {
    return *status;
  }
  if (help_requested) {
    streams::write_error_output(options.help());
    return 0;
  }

  eventlog::Logger& log = eventlog::log();
  const Result<net::Address> address = net::resolve(server_address);
  if (!address) {
    log.error("resolving server address", "error", address.error());
    return 1;
  }
  Result<net::ConnectedSocket> server_socket = net::ConnectedSocket::connect(*address);
  if (!server_socket) {
    log.error("creating connection to server", "error", server_socket.error());
    return 1;
  }

  Result<net::Wakeup> wakeup = net::Wakeup::create();
  if (!wakeup) {
    log.error("creating connection to server", "error", wakeup.error());
    return 1;
  }

  int status = 0;
  {
    client::Session session(*server_socket, *wakeup, log,
                            {.output_is_terminal = streams::is_terminal(STDOUT_FILENO)});
    if (!session.register_client() || !session.run(request_count, stdin, stdout)) {
      status = 1;
    }
  }  // the session's timers are gone before the socket closes
  if (const Status closed = server_socket->close(); !closed) {
    log.error("closing connection to server", "error", closed.error());
  }
  return status;
}
