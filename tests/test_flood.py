#!/usr/bin/env python3
"""A flood against the real server (bench-style, bounded): a million datagrams over loopback
from several sockets, mixing garbage, cut and oversized requests, registration look-alikes,
unknown and foreign client numbers, exact repeats and valid requests.

Each worker process owns a registered socket, which sends its valid requests and most of the
hostile traffic, and a socket that never registers. A worker sends a round of datagrams,
then waits for the answers to that round's valid requests and re-sends (with a new
transmission counter) those that got none, since loopback drops what overflows the server's
receive buffer. Waiting per round keeps the number in flight near what that buffer holds:
enough to overflow it now and then, so re-sends happen, never by much.

Checked: the server stays up and still registers and answers; every valid request gets its
exact answer and no request gets more answers than copies were sent; nothing ever answers
a datagram that is not a valid request of its sender, except with the re-registration
notice for a client text that the socket claimed without holding it; and the server's
resident memory
grows by at most 4 MiB plus 128 bytes per valid request (MEMORY_SLACK_KIB,
CACHE_ENTRY_BYTES): each valid request adds one cache entry, and the allowance covers a hash
table at its lowest load just after it doubled. A leak of even one small allocation per
hostile datagram would exceed it.

CIRCLE_FLOOD_DATAGRAMS overrides the size. Under a sanitizer the memory figures are only
reported: the sanitizer's allocator keeps freed memory in quarantine and adds shadow memory.
The figures go to standard error.
"""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import os
import random
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    Server,
    area_text,
    request,
    resident_kib,
    sanitized,
    udp_socket_stats,
)

DATAGRAMS = int(os.environ.get("CIRCLE_FLOOD_DATAGRAMS", 1_000_000))
WORKERS = 4
ROUND = 100  # datagrams per worker per round
VALID_PER_ROUND = 10
ANSWER_WAIT = 0.5  # seconds a round waits for its answers before re-sending
MAX_RESENDS = 20
CACHE_ENTRY_BYTES = 128
MEMORY_SLACK_KIB = 4096
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def never_given_out() -> list[str]:
    """Client texts that name no registered client."""
    return [str(WORKERS + k) for k in range(3)] + [
        "-1",
        str(INT64_MAX),
        str(INT64_MIN),
        "99999999999999999999",
        "-99999999999999999999",
    ]


def notices(texts: list[str]) -> set[bytes]:
    """The re-registration notices for requests that claimed these client texts."""
    return {b"-1,unknown client " + text.encode() for text in texts}


def hostile_pool(
    rng: random.Random, own: str, others: list[str], count: int
) -> list[tuple[bool, bytes]]:
    """`count` hostile datagrams for one worker, each with whether it leaves from the socket
    that never registered. Requests claiming a registered number carry the highest
    transmission counter: accepting one would lock its client out for good."""
    numbers = never_given_out()

    def claimed(client: str) -> bytes:
        points = (rng.randrange(-50, 50), 7, rng.randrange(-50, 50), -7)
        return request(rng.randrange(30000), INT64_MAX, points, client)

    makers = [
        lambda: (False, bytes(rng.randrange(256) for _ in range(rng.randrange(129)))),
        lambda: (True, bytes(rng.randrange(256) for _ in range(rng.randrange(200)))),
        lambda: (False, claimed(own)[: rng.randrange(1, 95)]),  # cut short
        lambda: (False, claimed(own)[:-1] + b' ' * 40 + b"}"),  # cut at 128 by the server
        lambda: (False, claimed(rng.choice(others))),  # another client's number
        lambda: (False, claimed(rng.choice(numbers))),  # never given out
        lambda: (True, claimed(rng.choice([own, *others, *numbers, "", "x", "+0", "01"]))),
        lambda: (False, rng.choice([b"", b"conn\n", b"Conn", b"connconn", b" conn", b"[]"])),
        lambda: (False, rng.choice([b"null", b"{}", b'{"Numpackage":1e3}', b"[" * 127])),
    ]
    return [rng.choice(makers)() for _ in range(count)]


class Worker:
    """One sender. It registers and warms up in the test's process, then floods in a process
    of its own, so that the senders do not share one interpreter lock."""

    def __init__(self, index: int, server: tuple[str, int], quota: int) -> None:
        self.index = index
        self.server = server
        self.quota = quota
        self.own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for sock in (self.own, self.stranger):
            sock.bind(("127.0.0.1", 0))
        self.number = ""
        self.sent = 0
        self.valid = 0  # distinct valid requests
        self.resent = 0
        self.expected: dict[int, bytes] = {}
        self.copies: dict[int, int] = {}
        self.answers: dict[int, int] = {}
        self.faults: list[str] = []
        self.own_notices: set[bytes] = set()
        self.stranger_notices: set[bytes] = set()
        self._counter = 0
        self._pool: list[tuple[bool, bytes]] = []
        self._next = 0

    def register(self) -> None:
        self.own.settimeout(5)
        self.own.sendto(b"conn", self.server)
        self.number = self.own.recv(128).decode()
        self.own.setblocking(False)
        self.stranger.setblocking(False)

    def arm(self, others: list[str]) -> None:
        self._pool = hostile_pool(random.Random(self.index), self.number, others, 997)
        # What each socket may be told of the numbers it claimed without holding them.
        self.own_notices = notices([*others, *never_given_out()])
        self.stranger_notices = notices([self.number, *others, *never_given_out(),
                                         "", "x", "+0", "01"])

    def flood(self, report: multiprocessing.connection.Connection) -> None:
        """Sends rounds until the quota is reached, then reports to the test's process."""
        error = None
        try:
            while self.sent < self.quota:
                self.round()
            # Whatever comes late still has to be an answer the worker is owed.
            time.sleep(0.2)
            self.receive(set())
            self.check_stranger()
        except BaseException as failure:  # reported by the test's process
            error = repr(failure)
        report.send(
            {
                "error": error,
                "sent": self.sent,
                "valid": self.valid,
                "resent": self.resent,
                "faults": self.faults[:5],
                "unanswered": sorted(set(self.expected) - set(self.answers))[:10],
                "over": {n: c for n, c in self.answers.items() if c > self.copies[n]},
            }
        )

    def round(self) -> None:
        numbers = []
        for slot in range(ROUND):
            if slot % (ROUND // VALID_PER_ROUND) == 0:
                numbers.append(self.send_valid(self.valid))
                self.valid += 1
                if slot == 0:
                    self.repeat_last()
            else:
                stranger, payload = self._pool[self._next]
                self._next = (self._next + 1) % len(self._pool)
                (self.stranger if stranger else self.own).sendto(payload, self.server)
                self.sent += 1
        self.collect(numbers)

    def send_valid(self, request_number: int) -> int:
        points = (self.index, request_number, request_number % 977 - self.index, -request_number)
        self.expected[request_number] = b"%d,%s" % (request_number, area_text(*points).encode())
        self._last = request(request_number, self._counter, points, self.number)
        self._counter += 1
        self.copies[request_number] = self.copies.get(request_number, 0) + 1
        self.own.sendto(self._last, self.server)
        self.sent += 1
        return request_number

    def repeat_last(self) -> None:
        """The same datagram again, as a network that duplicates would deliver it."""
        self.own.sendto(self._last, self.server)
        self.sent += 1

    def collect(self, numbers: list[int]) -> None:
        waiting = set(numbers)
        for _ in range(MAX_RESENDS):
            deadline = time.monotonic() + ANSWER_WAIT
            while waiting and time.monotonic() < deadline:
                ready, _, _ = select.select([self.own], [], [], deadline - time.monotonic())
                if ready:
                    self.receive(waiting)
            if not waiting:
                break
            for request_number in sorted(waiting):
                self.resent += 1
                self.send_valid(request_number)
        else:
            raise AssertionError(
                f"worker {self.index}: no answer to {sorted(waiting)}; faults: {self.faults[:3]}"
            )
        self.receive(waiting)
        self.check_stranger()

    def check_stranger(self) -> None:
        while True:
            try:
                stray = self.stranger.recv(256)
            except BlockingIOError:
                return
            if stray not in self.stranger_notices:
                self.faults.append(f"answer to an unregistered socket: {stray!r}")

    def receive(self, waiting: set[int]) -> None:
        while True:
            try:
                answer = self.own.recv(256)
            except BlockingIOError:
                return
            if answer in self.own_notices:
                continue
            request_number = int(answer.split(b",", 1)[0]) if answer[:1].isdigit() else -1
            if self.expected.get(request_number) != answer:
                self.faults.append(f"unexpected answer {answer!r}")
                continue
            self.answers[request_number] = self.answers.get(request_number, 0) + 1
            waiting.discard(request_number)

    def close(self) -> None:
        self.own.close()
        self.stranger.close()


class FloodTest(unittest.TestCase):
    def test_server_survives_a_flood_and_answers_every_valid_request(self) -> None:
        # Every hostile datagram costs an ERR entry. In the JSON layout each one carries the
        # logging thread's call stack, whose capture takes about 0.2 ms and would hold the
        # server to some 5000 datagrams a second; the text layout writes the same entries
        # without it, so the flood still runs through the whole logging path.
        with Server(keep_output=False, CIRCLE_LOG_FORMAT="text") as server:
            workers = [Worker(i, server.address, DATAGRAMS // WORKERS) for i in range(WORKERS)]
            for worker in workers:
                self.addCleanup(worker.close)
                worker.register()
            numbers = [worker.number for worker in workers]
            for worker in workers:
                worker.arm([n for n in numbers if n != worker.number])
            # One round each first, so that buffers the server allocates once are in place
            # before memory is measured.
            for worker in workers:
                worker.round()
            baseline_valid = sum(worker.valid for worker in workers)
            rss_before = resident_kib(server.process.pid)
            started = time.monotonic()
            reports = self.flood(workers)
            elapsed = time.monotonic() - started
            rss_after = resident_kib(server.process.pid)
            stats = udp_socket_stats(server.process.pid) or {}

            self.assertTrue(server.alive(), f"the server died in the flood: {server.errors()}")
            self.assertEqual(server.errors(), "", "a sanitizer's report, or worse")
            self.assert_still_serving(server, len(workers))

        for index, report in enumerate(reports):
            with self.subTest(worker=index):
                self.assertIsNone(report["error"])
                self.assertEqual(report["faults"], [])
                self.assertEqual(report["unanswered"], [])
                self.assertEqual(report["over"], {}, "answers beyond the copies sent")

        sent = sum(report["sent"] for report in reports)
        valid = sum(report["valid"] for report in reports) - baseline_valid
        resent = sum(report["resent"] for report in reports)
        growth = rss_after - rss_before
        bound = MEMORY_SLACK_KIB + valid * CACHE_ENTRY_BYTES // 1024
        print(
            f"\nflood: {sent} datagrams from {2 * WORKERS} sockets in {elapsed:.1f} s"
            f" ({sent / elapsed:.0f}/s); {valid} valid requests, {resent} re-sent;"
            f" dropped at the server's socket: {stats.get('drops', '?')};"
            f" VmRSS {rss_before} KiB -> {rss_after} KiB (+{growth} KiB, bound {bound} KiB)",
            file=sys.stderr,
        )
        if not sanitized():
            self.assertLessEqual(growth, bound)

    def flood(self, workers: list[Worker]) -> list[dict]:
        """Runs every worker's flood in a process of its own; returns their reports."""
        context = multiprocessing.get_context("fork")
        running = []
        for worker in workers:
            receiver, sender = context.Pipe(duplex=False)
            process = context.Process(target=worker.flood, args=(sender,), daemon=True)
            process.start()
            sender.close()
            running.append((process, receiver))
        reports = []
        for process, receiver in running:
            # A worker that dies without a word must not leave the test waiting for it.
            try:
                reports.append(receiver.recv())
            except EOFError:
                self.fail(f"a flood worker ended without a report, status {process.exitcode}")
            process.join()
        return reports

    def assert_still_serving(self, server: Server, registered: int) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(5)
            sock.connect(server.address)
            sock.send(b"conn")
            self.assertEqual(sock.recv(128), str(registered).encode())
            sock.send(request(0, 0, (0, 0, 3, 4), str(registered)))
            self.assertEqual(sock.recv(128), b"0,78.539816")


if __name__ == "__main__":
    unittest.main()
