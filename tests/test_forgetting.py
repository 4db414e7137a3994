#!/usr/bin/env python3
"""Clients that leave are forgotten, and come back when they return.

- With an idle time of 1 s, the real client pauses 2.5 s between two passes: the server has
  forgotten it, its next request gets the notice, it registers again (a new number, never
  the old one) and the pass is answered; the server tells "clients forgotten" once.
- A client that asks every half second is never forgotten.
- A state file whose clients were last active before an outage longer than the idle time:
  at the restart the expired one is forgotten at once (counted in the metrics, its row
  removed), the other is answered.
"""

from __future__ import annotations

import os
import signal
import socket
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

CIRCLES = [(0, 0, 3, 4), (1, 1, 4, 5), (-2, 7, 3, -1), (5, 5, 6, 6), (0, 0, 1, 0), (2, 2, 0, 0)]
REPLY_TIMEOUT = 5.0  # seconds, a guard against a hang


class IdleClients(unittest.TestCase):
    def server(self) -> programs.Server:
        server = programs.Server(CIRCLE_LOG="~=INF", CIRCLE_SERVER_CLIENT_IDLE="1s")
        self.addCleanup(server.stop)
        return server.start()

    def test_a_client_back_after_the_idle_time_registers_again_and_is_answered(self) -> None:
        server = self.server()
        client = programs.InteractiveClient(self, server.endpoint, 2)
        client.type(CIRCLES[0])
        client.await_area()
        time.sleep(2.5)
        client.type(CIRCLES[1])
        self.assertEqual(client.finish(), 0)
        self.assertEqual(programs.without_log(client.output),
                         programs.expected_output(CIRCLES[:2]))
        self.assertEqual(client.messages(), ["registering again"])
        self.assertEqual([e["_"] for e in server.entries_with("new client", 2)], [0, 1])
        unknown = server.entries_with("unknown client")
        self.assertTrue(unknown)
        self.assertEqual(unknown[0]["error"], "client 0 is forgotten")
        forgotten = server.entries_with("clients forgotten")
        self.assertEqual([(e["count"], e["reason"]) for e in forgotten], [(1, "idle")])

    def test_a_client_that_keeps_asking_is_never_forgotten(self) -> None:
        server = self.server()
        client = programs.InteractiveClient(self, server.endpoint, len(CIRCLES))
        for circle in CIRCLES:
            time.sleep(0.5)
            client.type(circle)
            client.await_area()
        self.assertEqual(client.finish(), 0)
        self.assertEqual(programs.without_log(client.output), programs.expected_output(CIRCLES))
        self.assertEqual(client.messages(), [])
        # (Once its run is over, it is forgotten in its turn.)
        self.assertEqual(server.entries_with("unknown client", timeout=0), [])
        self.assertEqual(len(server.entries_with("new client")), 1)


class Outage(unittest.TestCase):
    def test_the_clients_expired_meanwhile_are_forgotten_at_once(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = os.path.join(folder.name, "state.db")
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        for sock in sockets:
            self.addCleanup(sock.close)
            sock.bind(("127.0.0.1", 0))
            sock.settimeout(REPLY_TIMEOUT)

        first = programs.Server(CIRCLE_SERVER_STATE=state)
        self.addCleanup(first.stop)
        first.start()
        for number, sock in enumerate(sockets):
            sock.sendto(b"conn", first.address)
            self.assertEqual(sock.recv(128), str(number).encode())
        self.assertEqual(first.end(signal.SIGTERM), 0)
        # Client 0 was last seen two hours before the restart, client 1 a minute before.
        with sqlite3.connect(state) as db:
            db.execute("UPDATE clients SET last_active = last_active - 7200 WHERE number = 0")
            db.execute("UPDATE clients SET last_active = last_active - 60 WHERE number = 1")
        db.close()

        server = programs.MetricsServer(self, CIRCLE_SERVER_STATE=state, CIRCLE_LOG="~=INF",
                                        CIRCLE_SERVER_CLIENT_IDLE="1h")
        sockets[0].sendto(programs.request(0, 0, (0, 0, 3, 4), "0"), server.address)
        self.assertEqual(sockets[0].recv(128), b"-1,unknown client 0")
        sockets[1].sendto(programs.request(0, 0, (0, 0, 3, 4), "1"), server.address)
        self.assertEqual(sockets[1].recv(128), b"0,78.539816")
        found = programs.metric_samples(programs.scrape(server.metrics_port))
        self.assertEqual(found['circle_server_clients_forgotten_total{reason="idle"}'], 1)
        self.assertEqual(found['circle_server_clients_forgotten_total{reason="memory_bound"}'], 0)
        self.assertEqual(found["circle_server_clients"], 1)
        forgotten = server.entries_with("clients forgotten")
        self.assertEqual([(e["count"], e["reason"]) for e in forgotten], [(1, "idle")])
        # Its row goes with the registrar's first commit, within a tick.
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            with sqlite3.connect(f"file:{state}?mode=ro", uri=True) as db:
                rows = [row[0] for row in db.execute("SELECT number FROM clients")]
            db.close()
            if rows == [1] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(rows, [1])


if __name__ == "__main__":
    unittest.main()
