#!/usr/bin/env python3
"""The server with several workers on one port: every client sees one server.

- Many clients, each on a socket of its own (so the system spreads them over the workers),
  register and send requests with several in flight: each gets one number, numbers are
  0 to N-1 without a gap, and each request is answered exactly once with its exact area.
- A client whose datagrams reach another worker than its registration's (its registration
  sent from one socket of the group's port, its requests after a restart with another number
  of workers) is answered all the same: see test_restart.py.
"""

from __future__ import annotations

import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

WORKERS = "4"
CLIENTS = 64
REQUESTS = 24  # per client
IN_FLIGHT = 8  # per client
REPLY_TIMEOUT = 5.0  # seconds, a guard against a hang
QUIET = 0.3  # seconds in which no reply more may come


def points(client: int, request: int) -> tuple[int, int, int, int]:
    return (client, -request, client * 7 + request, request * 3 - client)


class ManyClientsOverAllWorkers(unittest.TestCase):

    def test_each_request_is_answered_once_and_exactly(self) -> None:
        server = programs.Server(CIRCLE_SERVER_WORKERS=WORKERS, CIRCLE_LOG="~=INF")
        self.addCleanup(server.stop)
        server.start()
        sockets = []
        for _ in range(CLIENTS):
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(client.close)
            client.connect(server.address)
            client.settimeout(REPLY_TIMEOUT)
            sockets.append(client)
        for client in sockets:
            client.send(b"conn")
        numbers = [int(client.recv(128)) for client in sockets]
        self.assertEqual(sorted(numbers), list(range(CLIENTS)), "numbers dense from 0")

        answers: list[list[bytes]] = [[] for _ in sockets]
        sent = [0] * CLIENTS
        counter = [0] * CLIENTS

        def send_next(i: int) -> None:
            request = sent[i]
            sockets[i].send(programs.request(request, counter[i], points(i, request),
                                             str(numbers[i])))
            sent[i] += 1
            counter[i] += 1

        for i in range(CLIENTS):
            for _ in range(IN_FLIGHT):
                send_next(i)
        deadline = time.monotonic() + 30
        while any(len(a) < REQUESTS for a in answers):
            self.assertLess(time.monotonic() - deadline, 0, "answers missing")
            ready, _, _ = select.select(sockets, [], [], REPLY_TIMEOUT)
            self.assertTrue(ready, "no answer within the time-out")
            for client in ready:
                i = sockets.index(client)
                answers[i].append(client.recv(128))
                if sent[i] < REQUESTS:
                    send_next(i)
        # Nothing more: no request was answered twice.
        ready, _, _ = select.select(sockets, [], [], QUIET)
        self.assertEqual(ready, [], "a reply more than the requests")
        for i, got in enumerate(answers):
            expected = sorted(
                f"{r},{programs.area_text(*points(i, r))}".encode() for r in range(REQUESTS))
            self.assertEqual(sorted(got), expected, f"client {numbers[i]}")

        listening = server.entries_with("server listens incoming messages from clients")
        self.assertEqual(len(listening), 1)
        self.assertEqual(listening[0]["workers"], int(WORKERS))


if __name__ == "__main__":
    unittest.main()
