#!/usr/bin/env python3
"""The server's default memory bound against a flood of answers it would cache: the real
server in a memory cgroup of the test's own, limited to 64 MiB, without CIRCLE_SERVER_MEMORY.

It says a bound of half the cgroup's limit in "server listens incoming messages from
clients". A few registered clients then send requests with new request numbers, each an
answer to cache, as fast as they can: mostly in each client's order, which it may have cached
up to the bound, and among them random ones, which its share of the answers out of order
leaves uncached. Its resident memory (VmRSS), sampled over time, grows until its answer
cache stops growing at the bound, and stays flat from then on while every client is still
answered; it never passes the bound by more than what the program itself holds. Without a
bound the cache grows until the cgroup's limit ends the server.

The cgroup is made where this system lets a test make one: with cgroup v1, under the root of
the memory hierarchy; with v2, under the cgroup the test runs in, where that one can give its
children the memory controller. Its name starts with CGROUP_PREFIX and carries the test's
process id; it is removed at the end, and at the start any left over by a run whose process
is gone. Where no cgroup can be made (not root, no memory controller to give) the test is
skipped with the reason. Under a sanitizer, whose shadow memory and quarantine the bound does
not count, the cgroup's limit is 1 GiB and the memory figures are only reported. The figures
go to standard error.
"""

from __future__ import annotations

import multiprocessing
import multiprocessing.sharedctypes
import os
import random
import secrets
import select
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    Server,
    free_tcp_port,
    metric_samples,
    request,
    resident_kib,
    sanitized,
    scrape,
)

CGROUP_PREFIX = "circle-rss-"
LIMIT = (1 << 30) if sanitized() else (64 << 20)  # bytes, the cgroup's
CLIENTS = 4
BURST = 64  # requests a client sends before it reads its answers
RANDOM_EVERY = 8  # of a client's requests, one with a random request number
IN_ORDER_AHEAD = 48  # below the server's window of answers cached out of order (64)
ANSWER_WAIT = 0.02  # seconds a burst waits for its answers
SAMPLE_EVERY = 0.5  # seconds
FULL_WINDOW = 4  # samples over which a full cache grows by at most FULL_GROWTH
FULL_GROWTH = 0.005  # of the answers cached
FILL_DEADLINE = 90.0  # seconds; the flood filled 24 MiB of 32 in some 40
FLAT_SECONDS = 8.0  # of flood after the cache is full
FLAT_SLACK_KIB = 2048  # what the resident memory may still grow once the cache is full
# What the process holds beside its state: the program (about 4 MiB), the log's ring, the
# workers' batches and stacks, the metrics endpoint's threads.
PROCESS_SLACK_KIB = 16 << 10
SANITIZED_FLOOD_SECONDS = 5.0


def memory_hierarchy() -> tuple[str, str]:
    """The folder under which to make the test's memory cgroup and the file that limits one,
    or skips the test with the reason none can be made here."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root (a memory cgroup of the test's own)")
    v1 = "/sys/fs/cgroup/memory"
    if os.path.isfile(os.path.join(v1, "memory.limit_in_bytes")):
        return v1, "memory.limit_in_bytes"
    root = "/sys/fs/cgroup"
    if not os.path.isfile(os.path.join(root, "cgroup.controllers")):
        raise unittest.SkipTest("no memory cgroup: neither a v1 memory hierarchy nor cgroup v2")
    with open("/proc/self/cgroup") as own:
        path = next((line[3:].strip() for line in own if line.startswith("0::")), None)
    if path is None:
        raise unittest.SkipTest("the test's own cgroup v2 is not in /proc/self/cgroup")
    parent = os.path.join(root, path.lstrip("/"))
    control = os.path.join(parent, "cgroup.subtree_control")
    with open(control) as given:
        enabled = given.read().split()
    if "memory" not in enabled:
        try:
            with open(control, "w") as give:
                give.write("+memory")
        except OSError as failed:
            # v2 gives a controller to the children of a cgroup that holds processes only at
            # the root; a test that runs in a leaf cannot.
            raise unittest.SkipTest(
                f"the test's cgroup {path} cannot give its children the memory controller: "
                f"{failed.strerror}"
            ) from None
    return parent, "memory.max"


def cgroup_processes(cgroup: str) -> list[int]:
    with open(os.path.join(cgroup, "cgroup.procs")) as procs:
        return [int(pid) for pid in procs.read().split()]


def remove_cgroup(cgroup: str) -> None:
    """Removes `cgroup`, whose servers have all been ended: a process just reaped may still
    hold it for a moment."""
    deadline = time.monotonic() + 10
    while True:
        try:
            os.rmdir(cgroup)
            return
        except FileNotFoundError:
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def sweep_leftovers(parent: str) -> None:
    """Removes the cgroups an earlier run of this test left under `parent`, and ends the
    servers it left in them: those whose maker's process is gone, so that a run going on at
    the same time keeps its own."""
    for name in os.listdir(parent):
        if not name.startswith(CGROUP_PREFIX):
            continue
        maker = name[len(CGROUP_PREFIX):].split("-", 1)[0]
        if not maker.isdigit() or os.path.exists(f"/proc/{maker}"):
            continue
        cgroup = os.path.join(parent, name)
        for pid in cgroup_processes(cgroup):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        remove_cgroup(cgroup)


def make_cgroup(limit: int) -> str:
    """A memory cgroup of the test's own, limited to `limit` bytes, after the sweep of the
    ones left over; skips the test with the reason where none can be made."""
    parent, limit_file = memory_hierarchy()
    sweep_leftovers(parent)
    cgroup = os.path.join(parent, f"{CGROUP_PREFIX}{os.getpid()}-{secrets.token_hex(4)}")
    try:
        os.mkdir(cgroup)
    except OSError as failed:
        raise unittest.SkipTest(f"cannot make a cgroup under {parent}: {failed.strerror}") from None
    try:
        with open(os.path.join(cgroup, limit_file), "w") as limited:
            limited.write(str(limit))
    except BaseException:
        remove_cgroup(cgroup)
        raise
    return cgroup


def new_requests(server: tuple[str, int], seed: int, stop, answered) -> None:
    """Registers a socket of its own, then sends requests with new request numbers from it
    until `stop` is set, counting the answers into `answered`: 0, 1, 2, ... in order, those
    whose answer did not come sent again, never more than IN_ORDER_AHEAD ahead of the first
    unanswered, so that each is cached; and every RANDOM_EVERY-th a random one."""
    rng = random.Random(seed)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(1)
        client = None
        for _ in range(10):
            sock.sendto(b"conn", server)
            try:
                client = sock.recv(64).decode()
                break
            except socket.timeout:
                continue
        if client is None:
            raise RuntimeError("the server registered no client")
        sock.setblocking(False)
        counter = 0
        unanswered: set[int] = set()  # in order, sent
        next_new = 0
        while not stop.is_set():
            lowest = min(unanswered, default=next_new)
            numbers = sorted(unanswered)[:BURST]
            while len(numbers) < BURST and next_new < lowest + IN_ORDER_AHEAD:
                numbers.append(next_new)
                unanswered.add(next_new)
                next_new += 1
            for number in numbers:
                for _ in range(2 if (counter + 1) % RANDOM_EVERY == 0 else 1):
                    counter += 1
                    sent = rng.getrandbits(62) if counter % RANDOM_EVERY == 0 else number
                    points = (counter % 1000, 0, 0, 1)
                    try:
                        sock.sendto(request(sent, counter, points, client), server)
                    except BlockingIOError:
                        pass
            # The burst's answers, or what came of them within ANSWER_WAIT: the rest is sent
            # again.
            got = 0
            waited_until = time.monotonic() + ANSWER_WAIT
            while unanswered and select.select([sock], [], [], ANSWER_WAIT)[0]:
                while True:
                    try:
                        answer = sock.recv(128)
                    except BlockingIOError:
                        break
                    got += 1
                    unanswered.discard(int(answer.split(b",", 1)[0]))
                if time.monotonic() > waited_until:
                    break
            with answered.get_lock():
                answered.value += got


class Sample:
    """The server's resident memory and its answer cache at one moment, with the answers the
    clients had by then."""

    def __init__(self, server: Server, metrics_port: int, answered) -> None:
        self.at = time.monotonic()
        self.rss_kib = resident_kib(server.process.pid)
        values = metric_samples(scrape(metrics_port))
        self.cached = values["circle_server_cached_answers"]
        self.state_bytes = values["circle_server_memory_bytes"]
        self.answered = answered.value

    def __str__(self) -> str:
        return (f"rss {self.rss_kib} KiB, state {int(self.state_bytes) >> 10} KiB, "
                f"{int(self.cached)} cached, {self.answered} answered")


class DefaultBound(unittest.TestCase):
    def test_new_answers_leave_the_resident_memory_flat_at_the_bound(self) -> None:
        cgroup = make_cgroup(LIMIT)
        server = None
        stop = multiprocessing.Event()
        clients: list[multiprocessing.Process] = []
        try:
            metrics_port = free_tcp_port()
            server = Server(cgroup=cgroup, CIRCLE_LOG="~=INF", CIRCLE_SERVER_MEMORY="",
                            CIRCLE_SERVER_METRICS=f"127.0.0.1:{metrics_port}").start()
            self.assertEqual(cgroup_processes(cgroup), [server.process.pid])
            listens = server.entries_with("server listens incoming messages from clients")
            self.assertEqual(len(listens), 1, server.output())
            bound = LIMIT // 2
            self.assertEqual(listens[0].get("memory_bound"), bound, listens[0])

            answered = multiprocessing.Value("Q", 0)
            for seed in range(CLIENTS):
                clients.append(multiprocessing.Process(
                    target=new_requests, args=(server.address, seed, stop, answered)))
                clients[-1].start()
            if sanitized():
                self.flood_briefly(server, metrics_port, answered, bound)
            else:
                self.flood_to_the_bound(server, metrics_port, answered, bound)
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=10)
                if client.is_alive():
                    client.kill()
                    client.join()
            if server is not None:
                server.stop()
            remove_cgroup(cgroup)
        for client in clients:
            self.assertEqual(client.exitcode, 0, "a client failed")

    def sample(self, server: Server, metrics_port: int, answered) -> Sample:
        self.assertTrue(server.alive(), f"the server ended: {server.errors()}")
        return Sample(server, metrics_port, answered)

    def flood_to_the_bound(self, server: Server, metrics_port: int, answered,
                           bound: int) -> None:
        filling = [self.sample(server, metrics_port, answered)]
        while True:
            self.assertLess(filling[-1].at - filling[0].at, FILL_DEADLINE,
                            f"the answer cache was still growing: {filling[-1]}")
            time.sleep(SAMPLE_EVERY)
            filling.append(self.sample(server, metrics_port, answered))
            if len(filling) > FULL_WINDOW:
                before = filling[-1 - FULL_WINDOW]
                if (filling[-1].cached - before.cached <= FULL_GROWTH * filling[-1].cached
                        and filling[-1].answered > before.answered):
                    break
        full = filling[-1]
        print(f"full after {full.at - filling[0].at:.1f} s: {full}", file=sys.stderr)
        # The cache stopped at the bound, not for want of requests.
        self.assertGreater(full.state_bytes, bound // 2, str(full))

        flat = [full]
        while flat[-1].at - full.at < FLAT_SECONDS:
            time.sleep(SAMPLE_EVERY)
            flat.append(self.sample(server, metrics_port, answered))
        last = flat[-1]
        print(f"after {last.at - full.at:.1f} s more: {last}; resident "
              f"{min(s.rss_kib for s in flat)}..{max(s.rss_kib for s in flat)} KiB",
              file=sys.stderr)
        self.assertGreater(last.answered - full.answered, 1000, "the clients were answered")
        self.assertLessEqual(max(s.rss_kib for s in flat) - full.rss_kib, FLAT_SLACK_KIB,
                             [str(s) for s in flat])
        for taken in filling + flat:
            self.assertLessEqual(taken.state_bytes, bound, str(taken))
            self.assertLessEqual(taken.rss_kib, (bound >> 10) + PROCESS_SLACK_KIB, str(taken))

    def flood_briefly(self, server: Server, metrics_port: int, answered, bound: int) -> None:
        first = self.sample(server, metrics_port, answered)
        time.sleep(SANITIZED_FLOOD_SECONDS)
        last = self.sample(server, metrics_port, answered)
        print(f"sanitized, bound {bound >> 20} MiB: {first}, then {last}", file=sys.stderr)
        self.assertGreater(last.answered, first.answered, "the clients were answered")
        self.assertLessEqual(last.state_bytes, bound)


if __name__ == "__main__":
    unittest.main()
