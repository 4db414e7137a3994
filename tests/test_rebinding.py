#!/usr/bin/env python3
"""Clients that the server stops knowing come back: they register again and every pass of
their run is answered.

- Behind a relay standing in for a NAT whose mapping times out: the server sees the client
  from a new port between two passes, and once in the middle of a pass's re-sends (its first
  copy lost). Every pass gets its exact area, the run ends with 0, the server logs "unknown
  client" and one new registration per new port, the client one "registering again" each.
- A server killed and started again without a state file while a client waits (its first
  copy met the closed port): the new server's first copy from it leads to the answer.
"""

from __future__ import annotations

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402
import relay  # noqa: E402

HANG_GUARD = 30.0  # seconds a step may take before the test gives up
CIRCLES = [(0, 0, 3, 4), (1, 1, 4, 5), (-2, 7, 3, -1)]


def messages(server: programs.Server, message: str, count: int) -> list[dict]:
    """The server's entries with `message` once `count` are written: its log's own thread
    writes them a moment after the answers the client has already read."""
    return server.entries_with(message, count)


class BehindANat(unittest.TestCase):
    def test_a_new_outside_port_costs_one_registration_and_no_pass(self) -> None:
        server = programs.Server(CIRCLE_LOG="~=INF")
        self.addCleanup(server.stop)
        server.start()
        with relay.Relay(server.address) as nat:
            host, port = nat.address
            client = programs.InteractiveClient(self, f"{host}:{port}", len(CIRCLES))
            client.type(CIRCLES[0])
            client.await_area()

            nat.rebind()  # between two passes
            client.type(CIRCLES[1])
            client.await_area()

            nat.blocked = True  # the next pass's first copy is lost
            client.type(CIRCLES[2])
            deadline = time.monotonic() + HANG_GUARD
            while nat.up.dropped == 0:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            nat.rebind()  # its re-send leaves from the new port
            self.assertEqual(client.finish(), 0)

        self.assertEqual(programs.without_log(client.output),
                         programs.expected_output(CIRCLES))
        self.assertEqual(client.messages(), ["registering again"] * 2)
        self.assertEqual([e["_"] for e in messages(server, "new client", 3)], [0, 1, 2])
        self.assertGreaterEqual(len(messages(server, "unknown client", 2)), 2)
        self.assertEqual(len(messages(server, "successful interaction to client", len(CIRCLES))),
                         len(CIRCLES))


class ServerRestartedWithoutState(unittest.TestCase):
    def test_the_waiting_request_is_answered_by_the_new_server(self) -> None:
        first = programs.Server()
        self.addCleanup(first.stop)
        first.start()
        client = programs.InteractiveClient(self, first.endpoint, 2)
        client.type(CIRCLES[0])
        client.await_area()

        first.end(signal.SIGKILL)
        client.type(CIRCLES[1])  # its first copy meets the closed port
        time.sleep(0.5)
        second = programs.Server(port=first.port, CIRCLE_LOG="~=INF")
        self.addCleanup(second.stop)
        second.start()
        self.assertEqual(client.finish(), 0)

        self.assertEqual(programs.without_log(client.output),
                         programs.expected_output(CIRCLES[:2]))
        self.assertEqual(client.messages(),
                         ["receiving answer from server", "registering again"])
        # The first copy that reached the new server brought the notice: the one after it
        # was the answered one.
        self.assertEqual(len(messages(second, "unknown client", 1)), 1)
        self.assertEqual([e["_"] for e in messages(second, "new client", 1)], [0])
        self.assertEqual(len(messages(second, "successful interaction to client", 1)), 1)


if __name__ == "__main__":
    unittest.main()
