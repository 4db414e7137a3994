#!/usr/bin/env python3
"""A forged datagram cannot silence a client for good.

The real server and the real client on loopback. While the client waits at its first prompt,
a raw socket sends the server a request in the client's name, from the client's own address
and port, with the highest transmission counter there is: from then on the server takes
every copy the client sends for a duplicate and answers none. The client's third copy goes
unanswered, it registers again ("registering again", reason "no answer") and its next copy,
under the new number, is answered: the right area is printed and the run ends with status 0.

Needs root for the raw socket, and is skipped with the reason without it.
"""

from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

CIRCLE = (0, 0, 3, 4)


def forged_udp(source: tuple[str, int], destination: tuple[str, int], payload: bytes) -> bytes:
    """An IPv4 datagram from `source` to `destination`: the system fills in the IP header's
    length and checksum, and a UDP checksum of 0 means none."""
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    return ip + udp


@unittest.skipIf(os.geteuid() != 0, "needs root for a raw socket")
class ForgedCounter(unittest.TestCase):
    def test_the_client_registers_again_and_is_answered(self) -> None:
        server = programs.Server(CIRCLE_LOG="~=INF")
        self.addCleanup(server.stop)
        server.start()
        client = subprocess.Popen([programs.program("client"), "-server", server.endpoint,
                                   "-n", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=programs.environment(
                                      CIRCLE_LOG="~=WRN"))
        self.addCleanup(client.kill)
        self.assertEqual(len(server.entries_with("new client")), 1, server.output())
        stats = programs.udp_socket_stats(client.pid)
        self.assertIsNotNone(stats)
        victim = ("127.0.0.1", stats["port"])

        # Another request number, so that the forged request's own answer is passed over.
        forged = programs.request(99, 2**63 - 1, (7, 7, 7, 7), "0")
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.addCleanup(raw.close)
        raw.sendto(forged_udp(victim, server.address, forged), server.address)
        answered = server.entries_with("successful interaction to client")
        self.assertEqual(len(answered), 1, "the forgery did not reach the server as the client")

        started = time.monotonic()
        out, err = client.communicate(programs.circles_input([CIRCLE]), timeout=60)
        took = time.monotonic() - started
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(programs.without_log(out), programs.expected_output([CIRCLE]))
        warnings = [e for e in programs.log_entries(out) if e["_m"] == "registering again"]
        self.assertEqual([(w["client"], w["reason"]) for w in warnings], [("0", "no answer")])
        # Three copies at 0, 5 and 10 s, the fourth at 15 s under the new number.
        self.assertGreater(took, 14)
        self.assertLess(took, 40)
        self.assertEqual(len(server.entries_with("duplicate package", 3)), 3)


if __name__ == "__main__":
    unittest.main()
