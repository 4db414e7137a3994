#!/usr/bin/env python3
"""The fault-injecting relay against an echo socket: forwarding, each fault at rates 0 and
1, repeatable decisions, and the command line."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay import Faults, Relay  # noqa: E402


class Echo:
    """A UDP socket that sends every datagram back to its source and remembers it."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.received: list[tuple[tuple, bytes, float]] = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def address(self) -> tuple:
        return self.sock.getsockname()

    def payloads(self) -> list[bytes]:
        return [payload for _, payload, _ in self.received]

    def _run(self) -> None:
        while not self._stop:
            try:
                payload, source = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.received.append((source, payload, time.monotonic()))
            self.sock.sendto(payload, source)

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        self.sock.close()


def receive_all(sock: socket.socket) -> list[bytes]:
    """Everything that arrives until the socket has been quiet for its time-out."""
    got = []
    while True:
        try:
            got.append(sock.recv(65535))
        except socket.timeout:
            return got


PAYLOADS = [b"p%d" % i for i in range(20)]


def leaders(order: list[int]) -> set[int]:
    """The indexes in `order` that exceed every index before them."""
    found, highest = set(), -1
    for index in order:
        if index > highest:
            found.add(index)
            highest = index
    return found


class RelayTest(unittest.TestCase):
    def setUp(self) -> None:
        self.echo = Echo()
        self.addCleanup(self.echo.close)

    def relay(self, **kwargs) -> Relay:
        relay = Relay(self.echo.address, **kwargs).start()
        self.addCleanup(relay.stop)
        return relay

    def client(self, relay: Relay) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.connect(relay.address)
        sock.settimeout(0.3)
        return sock

    def test_forwards_each_client_through_its_own_upstream_address(self) -> None:
        relay = self.relay()
        clients = [self.client(relay) for _ in range(2)]
        client_addresses = {sock.getsockname() for sock in clients}
        for index, sock in enumerate(clients):
            for payload in PAYLOADS:
                sock.send(b"%d:" % index + payload)
        for index, sock in enumerate(clients):
            self.assertEqual(receive_all(sock), [b"%d:" % index + p for p in PAYLOADS])
        sources = {source for source, _, _ in self.echo.received}
        self.assertEqual(len(sources), 2)
        self.assertTrue(sources.isdisjoint(client_addresses))
        for source in sources:
            prefixes = {payload[:2] for s, payload, _ in self.echo.received if s == source}
            self.assertEqual(len(prefixes), 1, "one upstream address carries one client")
        self.assertEqual(relay.clients, 2)
        for counters in (relay.up, relay.down):
            self.assertEqual((counters.received, counters.sent), (40, 40))
            self.assertEqual((counters.dropped, counters.duplicated, counters.delayed), (0, 0, 0))

    def test_rate_one_applies_each_fault_to_every_datagram_of_its_direction(self) -> None:
        n = len(PAYLOADS)
        cases = [
            # faults up, faults down, echoed, returned, counter checks
            ("drop up", Faults(drop=1), Faults(), [], [], ("up", "dropped", n)),
            ("drop down", Faults(), Faults(drop=1), PAYLOADS, [], ("down", "dropped", n)),
            (
                "dup up",
                Faults(dup=1),
                Faults(),
                [p for p in PAYLOADS for _ in (0, 1)],
                [p for p in PAYLOADS for _ in (0, 1)],
                ("up", "duplicated", n),
            ),
            (
                "dup down",
                Faults(),
                Faults(dup=1),
                PAYLOADS,
                [p for p in PAYLOADS for _ in (0, 1)],
                ("down", "duplicated", n),
            ),
            # Everything held back the same time keeps its order.
            ("delay up", Faults(reorder=1), Faults(), PAYLOADS, PAYLOADS, ("up", "delayed", n)),
        ]
        for name, up, down, echoed, returned, (direction, counter, value) in cases:
            with self.subTest(name):
                self.echo.received.clear()
                relay = Relay(self.echo.address, up=up, down=down, hold=0.2).start()
                sock = self.client(relay)
                start = time.monotonic()
                for payload in PAYLOADS:
                    sock.send(payload)
                self.assertEqual(receive_all(sock), returned)
                sock.close()
                relay.stop()
                self.assertEqual(self.echo.payloads(), echoed)
                self.assertEqual(getattr(getattr(relay, direction), counter), value)
                if counter == "delayed":
                    self.assertGreaterEqual(self.echo.received[0][2] - start, 0.2)

    def test_a_delayed_datagram_is_sent_right_after_the_next_one(self) -> None:
        relay = self.relay(up=Faults(reorder=0.5), seed=3, hold=0.5)
        sock = self.client(relay)
        sock.settimeout(1.0)
        for payload in PAYLOADS:
            sock.send(payload)
        receive_all(sock)
        order = [PAYLOADS.index(payload) for payload in self.echo.payloads()]
        self.assertEqual(sorted(order), list(range(len(PAYLOADS))))
        self.assertNotEqual(order, sorted(order))
        on_time = leaders(order)
        self.assertGreaterEqual(relay.up.delayed, len(order) - len(on_time))
        # A datagram that came late follows the first datagram sent after it.
        current = -1
        for index in order:
            if index in on_time:
                current = index
            else:
                self.assertEqual(current, min(i for i in on_time if i > index), order)

    def test_the_same_seed_makes_the_same_decisions(self) -> None:
        outcomes = []
        for seed in (7, 7, 8):
            self.echo.received.clear()
            relay = Relay(self.echo.address, up=Faults(drop=0.5, dup=0.3), seed=seed).start()
            sock = self.client(relay)
            for payload in PAYLOADS:
                sock.send(payload)
            receive_all(sock)
            sock.close()
            relay.stop()
            outcomes.append(self.echo.payloads())
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertNotEqual(outcomes[0], outcomes[2])

    def test_spare_passes_the_first_datagram_of_each_direction(self) -> None:
        relay = self.relay(up=Faults(drop=1), down=Faults(drop=1), spare=1)
        sock = self.client(relay)
        for payload in PAYLOADS[:3]:
            sock.send(payload)
        self.assertEqual(receive_all(sock), PAYLOADS[:1])
        self.assertEqual(self.echo.payloads(), PAYLOADS[:1])
        self.assertEqual((relay.up.spared, relay.up.dropped), (1, 2))

    def test_command_line_prints_its_port_and_relays_until_stopped(self) -> None:
        host, port = self.echo.address
        command = [
            sys.executable,
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay.py"),
            "--listen=127.0.0.1:0",
            f"--server={host}:{port}",
            "--up-dup=1",
            "--seed=1",
        ]
        with subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        ) as process:
            listen_port = int(process.stdout.readline())
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.connect(("127.0.0.1", listen_port))
                sock.settimeout(0.3)
                sock.send(b"hello")
                self.assertEqual(receive_all(sock), [b"hello", b"hello"])
            process.send_signal(signal.SIGTERM)
            _, stderr = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 0)
        self.assertIn("'duplicated': 1", stderr)


if __name__ == "__main__":
    unittest.main()
