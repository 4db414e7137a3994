#!/usr/bin/env python3
"""Floods of registrations against the real server, bounded in time, and its bounds' settings.

- From one address, through many ports: the registrations given out stay within the rate
  limit (a burst of 100, then 100 a second), and once the address's bucket has refilled it
  registers again.
- From many ports of several loopback addresses, with the rate limit off and a memory bound:
  the registrations stop at the bound, with the growth of the server's resident memory within
  it, while an earlier client is still answered, from the cache too.
- A malformed bound or idle time, or a bound too small for one client, ends the start-up
  with an Error entry and exit status 1.
- A state file with more clients than the bound holds is loaded whole, with a Warning: its
  clients are answered, a new one is refused.

The figures go to standard error. Under a sanitizer the memory figures are only reported.
"""

from __future__ import annotations

import json
import multiprocessing
import multiprocessing.connection
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    Server,
    environment,
    log_entries,
    program,
    request,
    resident_kib,
    sanitized,
)

RATE = 100  # the default registrations a second from one address, and its burst
BOUND = 4 << 20  # bytes, for the memory-bound flood
SENDERS = 4  # processes, each on its own loopback address
PORTS = 8  # sockets per sender
RECORD_BYTES = 128  # a client record takes less than this, with its share of the list
# What the process itself touches first in the flood, on top of the state's bound: each
# worker's stack, its log buffer and the last page of the heap.
PROCESS_SLACK = 256 << 10
HANG_GUARD = 60.0  # seconds; only a server that stopped taking datagrams takes this long


def conn_flood(host: str, server: tuple[str, int], stop, report) -> None:
    """Sends "conn" from PORTS sockets bound to `host` until `stop` is set, then reports the
    highest client number that came back."""
    sockets = []
    for _ in range(PORTS):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((host, 0))
        sock.setblocking(False)
        sockets.append(sock)
    highest = -1
    sent = 0
    try:
        while not stop.is_set():
            for sock in sockets:
                for _ in range(16):
                    try:
                        sock.sendto(b"conn", server)
                        sent += 1
                    except BlockingIOError:
                        break
                while True:
                    try:
                        highest = max(highest, int(sock.recv(128)))
                    except BlockingIOError:
                        break
    finally:
        for sock in sockets:
            sock.close()
        report.send({"highest": highest, "sent": sent})


def refused(server: tuple[str, int], host: str, tries: int = 3) -> bool:
    """True when "conn" from a fresh socket on `host` gets no reply, `tries` times."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((host, 0))
        sock.settimeout(0.5)
        for _ in range(tries):
            sock.sendto(b"conn", server)
            try:
                sock.recv(128)
                return False
            except socket.timeout:
                continue
    return True


def entries_named(server: Server, message: str) -> list[dict]:
    return [e for e in log_entries(server.output()) if e["_m"] == message]


class RegistrationRate(unittest.TestCase):
    def test_one_address_gets_a_burst_then_the_rate(self) -> None:
        with Server() as server:
            senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
            try:
                for sock in senders:
                    sock.bind(("127.0.0.1", 0))
                started = time.monotonic()
                for n in range(3000):
                    senders[n % len(senders)].sendto(b"conn", server.address)
                # A bucket refills within a second, however long the flood took.
                time.sleep(1.1)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                    probe.bind(("127.0.0.1", 0))
                    probe.settimeout(5)
                    probe.sendto(b"conn", server.address)
                    number = int(probe.recv(128))
                elapsed = time.monotonic() - started
            finally:
                for sock in senders:
                    sock.close()
            print(f"rate: 3000 registrations from one address, {number} given out in "
                  f"{elapsed:.2f} s", file=sys.stderr)
            # The burst at least (less what the socket may have dropped), the rate at most.
            self.assertGreaterEqual(number, RATE // 2)
            self.assertLessEqual(number, RATE + RATE * elapsed + 1)
            refusals = entries_named(server, "registration rate exceeded")
            self.assertTrue(refusals)
            self.assertTrue(all(e["client"].startswith("127.0.0.1:") for e in refusals))


class MemoryBound(unittest.TestCase):
    def test_a_flood_from_many_ports_stops_at_the_bound(self) -> None:
        with Server(CIRCLE_SERVER_MEMORY=str(BOUND), CIRCLE_SERVER_REGISTRATIONS="0") as server:
            keeper = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(keeper.close)
            keeper.settimeout(5)
            keeper.connect(server.address)
            keeper.send(b"conn")
            number = keeper.recv(128).decode()
            keeper.send(request(0, 0, (0, 0, 3, 4), number))
            self.assertEqual(keeper.recv(128), b"0,78.539816")
            rss_before = resident_kib(server.process.pid)

            context = multiprocessing.get_context("fork")
            stop = context.Event()
            running = []
            for k in range(SENDERS):
                receiver, sender = context.Pipe(duplex=False)
                process = context.Process(
                    target=conn_flood,
                    args=(f"127.0.0.{k + 2}", server.address, stop, sender),
                    daemon=True,
                )
                process.start()
                sender.close()
                running.append((process, receiver))
            started = time.monotonic()
            try:
                while not entries_named(server, "too many clients"):
                    self.assertTrue(server.alive(), server.errors())
                    self.assertLess(time.monotonic() - started, HANG_GUARD,
                                    "the flood never reached the bound")
                    time.sleep(0.05)
                # A while at the bound, so that whatever more could be taken would be.
                time.sleep(0.5)
            finally:
                stop.set()
                reports = []
                for process, receiver in running:
                    try:
                        reports.append(receiver.recv())
                    except EOFError:
                        reports.append({"highest": -1, "sent": 0})
                    process.join()
            elapsed = time.monotonic() - started
            rss_after = resident_kib(server.process.pid)
            registered = max(r["highest"] for r in reports) + 1
            growth = (rss_after - rss_before) * 1024
            print(f"memory: {sum(r['sent'] for r in reports)} registrations sent from "
                  f"{SENDERS} addresses in {elapsed:.1f} s, {registered} given out under a "
                  f"bound of {BOUND} bytes ({BOUND / max(registered, 1):.1f} bytes each); "
                  f"VmRSS {rss_before} KiB -> {rss_after} KiB (+{growth} bytes)",
                  file=sys.stderr)

            self.assertTrue(refused(server.address, "127.0.0.9"))
            limits = {e["limit"] for e in entries_named(server, "too many clients")}
            self.assertEqual(limits, {BOUND})
            self.assertGreaterEqual(registered, BOUND // RECORD_BYTES)
            # The earlier client is answered from its cache, whatever its points, and its
            # next request from its own points.
            keeper.send(request(0, 1, (1, 1, 1, 1), number))
            self.assertEqual(keeper.recv(128), b"0,78.539816")
            keeper.send(request(1, 2, (0, 0, 1, 0), number))
            self.assertEqual(keeper.recv(128), b"1,3.141593")
            if not sanitized():
                self.assertLessEqual(growth, BOUND + PROCESS_SLACK)


class MalformedBound(unittest.TestCase):
    def test_the_server_refuses_to_start(self) -> None:
        for variable, value in (("CIRCLE_SERVER_MEMORY", "200MB"),
                                ("CIRCLE_SERVER_MEMORY", "0"),
                                # Meant as 192M: too small for one client.
                                ("CIRCLE_SERVER_MEMORY", "192"),
                                ("CIRCLE_SERVER_REGISTRATIONS", "-5"),
                                # Durations need their unit.
                                ("CIRCLE_SERVER_CLIENT_IDLE", "10"),
                                ("CIRCLE_SERVER_CLIENT_IDLE", "1x"),
                                ("CIRCLE_SERVER_CLIENT_IDLE", "-1h"),
                                ("CIRCLE_SERVER_CLIENT_IDLE", "h"),
                                ("CIRCLE_SERVER_CLIENT_MIN_IDLE", "60")):
            with self.subTest(variable=variable, value=value):
                done = subprocess.run(
                    [program("server"), "-addr", "127.0.0.1:0"],
                    env=environment(**{variable: value}),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=HANG_GUARD,
                    check=False,
                )
                self.assertEqual(done.returncode, 1)
                entries = log_entries(done.stdout)
                self.assertEqual([(e["_l"], e["_m"]) for e in entries],
                                 [("ERR", "reading server settings")])
                self.assertTrue(entries[0]["error"].startswith(f'{variable}="{value}": '),
                                entries[0])
                if value == "192":
                    self.assertRegex(entries[0]["error"], r"need at least \d+ bytes \(\d+K\)$")


class StateOverTheBound(unittest.TestCase):
    CLIENTS = 1000
    BOUND = 16 << 10  # bytes: room for a few hundred records

    def test_the_state_is_loaded_whole_and_told(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = os.path.join(folder.name, "state.db")
        with sqlite3.connect(state) as db:
            db.executescript(
                "CREATE TABLE clients (number INTEGER PRIMARY KEY NOT NULL,"
                " address TEXT NOT NULL) STRICT;"
                "PRAGMA application_id = 1128878659; PRAGMA user_version = 1;")
            db.executemany("INSERT INTO clients VALUES (?, ?)",
                           ((n, f"127.0.0.1:{10000 + n}") for n in range(self.CLIENTS)))
        db.close()
        server = Server(CIRCLE_SERVER_STATE=state, CIRCLE_SERVER_MEMORY=str(self.BOUND),
                        CIRCLE_SERVER_REGISTRATIONS="0", CIRCLE_LOG="~=WRN")
        self.addCleanup(server.stop)
        server.start()
        told = server.entries_with("state exceeds memory bound")
        self.assertEqual(len(told), 1, log_entries(server.output()))
        self.assertEqual((told[0]["_l"], told[0]["clients"], told[0]["limit"]),
                         ("WRN", self.CLIENTS, self.BOUND))
        self.assertGreater(told[0]["bytes"], self.BOUND)
        # The last client loaded is known; a newcomer finds no room.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as last:
            last.bind(("127.0.0.1", 10000 + self.CLIENTS - 1))
            last.settimeout(5)
            last.sendto(request(0, 0, (0, 0, 3, 4), str(self.CLIENTS - 1)), server.address)
            self.assertEqual(last.recv(128), b"0,78.539816")
        self.assertTrue(refused(server.address, "127.0.0.1", tries=1))
        self.assertEqual(len(server.entries_with("too many clients")), 1)


if __name__ == "__main__":
    unittest.main()
