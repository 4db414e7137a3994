#!/usr/bin/env python3
"""What the real server tells its operators: the metrics endpoint, the service manager's
status line and its notices when the service manager does not read.

- Known datagrams (registrations, one refused by rate, misses, hits, a duplicate, junk, a
  stranger) show as exactly those counts in one scrape, summed over the workers, with the
  registrations kept in memory and in a state file (then counted by the registrar, with its
  commits), which `promtool check metrics` passes; every family has one label set, and the
  process metrics agree with what /proc tells of the server.
- The endpoint answers /, /healthz and /metrics and refuses the rest (404, 405), survives a
  1 MB request line, closes what one address opens beyond its limit and what stays silent
  past its time-out, and answers a scrape within a second while thousands of idle and
  drip-fed connections from many addresses are held open.
- A malformed CIRCLE_SERVER_METRICS, or an address that cannot be bound, ends the start-up
  with exit status 1; a host name and IPv6 addresses serve.
- STATUS= lines reach a stand-in for the service manager's socket with the clients and the
  answers and drops per second; a socket that never reads neither holds up the start nor
  keeps SIGTERM from ending the server, and its failed notices are counted.
- A Prometheus of the test's own, scraping the server every second, stores the same counts
  (skipped when Debian's prometheus package is not installed; dev builds only).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    HANG_GUARD,
    START_TIMEOUT,
    MetricsServer,
    Server,
    environment,
    free_tcp_port,
    http,
    log_entries,
    metric_samples,
    outcome,
    program,
    request,
    sanitized,
    scrape,
    status_code,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATUS_INTERVAL = 5.0  # seconds between two STATUS= lines
CIRCLE = (0, 0, 3, 4)
# The workers the test's server runs, as the test's environment asks.
WORKERS = int(os.environ.get("CIRCLE_SERVER_WORKERS", "1"))


def label_names(text: str) -> dict[str, set[tuple[str, ...]]]:
    """The label names of each sample of a scrape, by the family its # TYPE line names; a
    histogram's bucket bound is left out."""
    found: dict[str, set[tuple[str, ...]]] = {}
    family = ""
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            family = line.split()[2]
        elif line and not line.startswith("#"):
            labels = re.findall(r'(\w+)="', line.split("}")[0]) if "{" in line else []
            found.setdefault(family, set()).add(tuple(n for n in labels if n != "le"))
    return found


class Traffic:
    """A known set of datagrams from one socket and the counts they must show as."""

    EXPECTED = {
        "registered": 2,
        "registration_rate_exceeded": 1,
        "computed": 2,
        "answered_from_cache": 1,
        "duplicate": 1,
        "undecodable": 1,
        "unknown_client": 1,
        "memory_bound": 0,
        "out_of_memory": 0,
        "not_saved": 0,
    }
    # The server's registration rate, so that the third registration is refused.
    SETTINGS = {"CIRCLE_SERVER_REGISTRATIONS": "2"}

    @staticmethod
    def send(test: unittest.TestCase, address: tuple[str, int]) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.connect(address)
            sock.settimeout(5)

            def ask(payload: bytes, answered: bool = True) -> None:
                sock.send(payload)
                if answered:
                    sock.recv(128)

            ask(b"conn")
            ask(b"conn")
            ask(b"conn", answered=False)  # over the rate
            ask(request(0, 0, CIRCLE, "0"))  # computed
            ask(request(0, 1, CIRCLE, "0"))  # from the cache
            ask(request(0, 1, CIRCLE, "0"), answered=False)  # duplicate
            ask(request(1, 2, (1, 1, 2, 2), "0"))  # computed
            ask(b"junk", answered=False)
            ask(request(0, 0, CIRCLE, "7"))  # not registered: told to register again
            # A registration answered after all the rest shows the server has handled them.
            time.sleep(1.1)
            ask(b"conn")

    @staticmethod
    def settled_scrape(port: int) -> str:
        """A scrape once the last registration's reply is counted: a worker or the registrar
        counts its sends just after it makes them, so the client may ask a moment before."""
        deadline = time.monotonic() + HANG_GUARD
        while True:
            text = scrape(port)
            values = metric_samples(text)
            if (values.get("circle_server_replies_sent_total") == 6
                    or time.monotonic() > deadline):
                return text
            time.sleep(0.05)

    @classmethod
    def check(cls, test: unittest.TestCase, values: dict[str, float]) -> None:
        expected = dict(cls.EXPECTED, registered=cls.EXPECTED["registered"] + 1)
        test.assertEqual({name: values.get(outcome(name)) for name in expected}, expected)
        test.assertEqual(values["circle_server_replies_sent_total"], 6)
        test.assertEqual(values["circle_server_notices_sent_total"], 1)
        test.assertEqual(values["circle_server_clients"], 3)
        test.assertEqual(values["circle_server_cached_answers"], 2)


class Endpoint(unittest.TestCase):
    def test_known_datagrams_show_as_their_counts(self) -> None:
        for kept in ("in memory", "in a state file"):
            with self.subTest(kept), tempfile.TemporaryDirectory() as folder:
                settings = dict(Traffic.SETTINGS)
                if kept == "in a state file":
                    settings["CIRCLE_SERVER_STATE"] = os.path.join(folder, "state.db")
                server = MetricsServer(self, **settings)
                Traffic.send(self, server.address)
                text = Traffic.settled_scrape(server.metrics_port)
                self.check_scrape(text, durable=kept == "in a state file")
                self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0,
                                 server.errors())

    def check_scrape(self, text: str, durable: bool) -> None:
        values = metric_samples(text)
        Traffic.check(self, values)
        self.assertEqual(values["circle_server_workers"], WORKERS)
        # With a state file the registrar stores the registrations (three, one commit each
        # or fewer when they came together); in memory nothing is committed.
        commits = values["circle_server_state_commits_total"]
        if durable:
            self.assertTrue(1 <= commits <= 3, commits)
        else:
            self.assertEqual(commits, 0)
        self.assertEqual(values["circle_server_state_commit_seconds_count"], commits)
        self.assertEqual(values["circle_server_send_failures_total"], 0)
        # Without CIRCLE_SERVER_MEMORY the bound is the server's own choice, told in both.
        self.assertRegex(
            text, r'\ncircle_server_info\{memory_bound="%d",state="%s",version="\d+\.\d+\.\d+",'
            r'workers="%d"\} 1\n' % (values["circle_server_memory_bound_bytes"],
                                      "file" if durable else "memory", WORKERS))
        self.assertGreater(values["circle_server_memory_bytes"], 0)
        # The rate limit's bucket held back nothing at 100 entries a second.
        self.assertEqual(values["circle_server_log_entries_suppressed_total"], 0)
        # Every name carries the one prefix, but the standard process metrics; no sample names
        # a client or an address.
        names = {key.split("{")[0] for key in values}
        self.assertEqual({n for n in names if not n.startswith(("circle_server_", "process_"))},
                         set())
        self.assertNotIn("127.0.0.1", text)
        # One label set per family: a sum by a label never meets a series without it.
        self.assertEqual({f: sets for f, sets in label_names(text).items() if len(sets) != 1},
                         {})
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed (Debian's prometheus package)")
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))

    def test_suppressed_entries_are_counted(self) -> None:
        server = MetricsServer(self, CIRCLE_LOG_FORMAT="limit=5")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for _ in range(20):
                sock.sendto(b"junk", server.address)
        # A worker counts a datagram as it handles it and the entry it causes a moment later,
        # when it reports its batch; the entries that passed are written later still. A slow
        # machine may also take long enough over the 20 that the bucket refills by one.
        deadline = time.monotonic() + HANG_GUARD
        while True:
            values = metric_samples(scrape(server.metrics_port))
            suppressed = values["circle_server_log_entries_suppressed_total"]
            written = [e["_m"] for e in log_entries(server.output())].count("decode message")
            if ((values[outcome("undecodable")], suppressed + written) == (20, 20)
                    or time.monotonic() > deadline):
                break
            time.sleep(0.05)
        self.assertEqual(values[outcome("undecodable")], 20)
        self.assertEqual(suppressed + written, 20)
        self.assertGreater(suppressed, 0)

    def test_the_process_metrics_are_the_servers(self) -> None:
        server = MetricsServer(self)
        values = metric_samples(scrape(server.metrics_port))
        with open(f"/proc/{server.process.pid}/status") as status:
            rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1)) * 1024
        self.assertAlmostEqual(values["process_resident_memory_bytes"], rss, delta=rss * 0.1)
        self.assertGreaterEqual(values["process_virtual_memory_bytes"], rss)
        fds = len(os.listdir(f"/proc/{server.process.pid}/fd"))
        # The scrape's own connection and the endpoint's reading of /proc come and go.
        self.assertLessEqual(abs(values["process_open_fds"] - fds), 2)
        self.assertGreater(values["process_max_fds"], values["process_open_fds"])
        started = os.stat(f"/proc/{server.process.pid}").st_mtime
        self.assertAlmostEqual(values["process_start_time_seconds"], started, delta=START_TIMEOUT)
        self.assertLessEqual(values["process_start_time_seconds"], time.time())
        self.assertGreaterEqual(values["process_cpu_seconds_total"], 0)

    def test_the_paths_it_answers_and_what_it_refuses(self) -> None:
        server = MetricsServer(self)
        port = server.metrics_port
        cases = [
            ("the landing page", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {200}),
            ("health", b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", {200}),
            ("another path", b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("below the metrics", b"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("POST", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {405}),
            ("DELETE", b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", {405}),
            ("a method HTTP does not know", b"BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
             {400, 405}),
            ("a 1 MB request line",
             b"GET /" + b"m" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n", {0, 400, 413, 414}),
            ("not HTTP", b"\x00\xff" * 64 + b"\r\n\r\n", {0, 400}),
        ]
        for name, raw, codes in cases:
            with self.subTest(name):
                answer = http(port, raw)
                self.assertIn(status_code(answer), codes, answer[:200])
                if status_code(answer) == 405:
                    self.assertIn(b"\r\nAllow: GET, HEAD\r\n", answer)
        self.assertTrue(server.alive())
        # Answers on several serving threads at once; a race among them ends a sanitized
        # server with a failure status.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            answers = list(pool.map(lambda raw: status_code(http(port, raw)),
                                    [raw for _, raw, _ in cases[:5]] * 4))
        self.assertEqual(sorted(set(answers)), [200, 404, 405])
        self.assertIn(b'<a href="/metrics">', http(port, cases[0][1]))
        self.assertIn(f"circle_server_workers {WORKERS}", scrape(port))
        self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0, server.errors())



def room_for_descriptors(wanted: int) -> int:
    """Raises this process's soft limit on descriptors towards `wanted` more than it holds,
    as far as the hard limit lets it; returns how many fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = wanted + 256
    if soft != resource.RLIM_INFINITY and soft < needed:
        soft = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return wanted if soft == resource.RLIM_INFINITY else max(0, min(wanted, soft - 256))


class Held:
    """Connections to the endpoint on `port` held open, from the loopback address `host`."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.sockets: list[socket.socket] = []

    def open(self, count: int, host: str) -> list[socket.socket]:
        opened = []
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((host, 0))
            sock.settimeout(HANG_GUARD)
            sock.connect(("127.0.0.1", self.port))
            opened.append(sock)
        self.sockets += opened
        return opened

    def close(self) -> None:
        for sock in self.sockets:
            sock.close()
        self.sockets = []


def closed_by_peer(sock: socket.socket, within: float) -> float | None:
    """The seconds until the endpoint closes `sock` (its end of file, or a reset), or None
    when it is still open after `within` seconds."""
    began = time.monotonic()
    sock.settimeout(within)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - began


class Dripper(threading.Thread):
    """Sends a request head, then a byte every `period` seconds, to each socket added to
    `sockets`, until stopped."""

    def __init__(self, sockets: list[socket.socket], period: float) -> None:
        super().__init__(daemon=True)
        self.sockets, self.period = sockets, period
        self.lock, self.done = threading.Lock(), threading.Event()
        self.start()

    def add(self, sockets: list[socket.socket]) -> None:
        with self.lock:
            for sock in sockets:
                sock.send(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
                self.sockets.append(sock)

    def run(self) -> None:
        while not self.done.wait(self.period):
            with self.lock:
                for sock in self.sockets:
                    with contextlib.suppress(OSError):
                        sock.send(b"x")

    def stop(self) -> None:
        self.done.set()
        if self.is_alive():
            self.join()


class HeldConnections(unittest.TestCase):
    """What one address or a crowd of addresses can hold of the endpoint."""

    PER_ADDRESS = 16  # the connections one address may hold
    IDLE_SECONDS = 2  # the silence after which a connection is closed

    def test_the_limit_and_the_time_out(self) -> None:
        server = MetricsServer(self)
        held = Held(server.metrics_port)
        self.addCleanup(held.close)
        cases = [
            # name, connections from one address, the one whose fate is watched: closed at
            # once, closed after the time-out, or held (None)
            ("beyond the address's limit", self.PER_ADDRESS + 1, -1, (0.0, 1.0)),
            ("within the limit, silent", self.PER_ADDRESS, -1,
             (self.IDLE_SECONDS - 0.5, self.IDLE_SECONDS + 2.0)),
        ]
        for number, (name, count, watched, (least, most)) in enumerate(cases):
            with self.subTest(name):
                opened = held.open(count, f"127.0.{number + 1}.1")
                took = closed_by_peer(opened[watched], most)
                self.assertIsNotNone(took, "still open")
                self.assertGreaterEqual(took, least)
                held.close()
        # A request sent within the time-out is answered; a drip-fed head is not cut off.
        (sock,) = held.open(1, "127.0.3.1")
        for byte in b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n":
            sock.send(bytes([byte]))
            time.sleep(self.IDLE_SECONDS / 40)
        self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 "))
        self.assertIn(f"circle_server_workers {WORKERS}", scrape(server.metrics_port))

    def test_a_scrape_is_answered_while_thousands_are_held(self) -> None:
        # Spread over addresses, each within its limit, half of them silent and half sending
        # a byte of a request that never ends, more often than the time-out, from the moment
        # they are opened.
        wanted = room_for_descriptors(3000)
        if wanted < 1000:
            self.skipTest(f"room for {wanted} descriptors only")
        server = MetricsServer(self)
        held = Held(server.metrics_port)
        self.addCleanup(held.close)
        dripping: list[socket.socket] = []
        dripper = Dripper(dripping, self.IDLE_SECONDS / 4)
        self.addCleanup(dripper.stop)
        for number in range(wanted // self.PER_ADDRESS):
            opened = held.open(self.PER_ADDRESS, f"127.1.{number // 250}.{number % 250 + 1}")
            dripper.add(opened[::2])
        took = []
        for _ in range(5):
            began = time.monotonic()
            self.assertIn(f"circle_server_workers {WORKERS}", scrape(server.metrics_port))
            took.append(time.monotonic() - began)
            time.sleep(self.IDLE_SECONDS / 4)
        dripper.stop()
        print(f"scrape beside {len(held.sockets)} held connections: at most "
              f"{max(took) * 1e3:.0f} ms", file=sys.stderr)
        # A sanitizer slows the endpoint's thread several times over.
        self.assertLess(max(took), 5.0 if sanitized() else 1.0)
        # Every drip-fed connection is still open: none was closed to make room.
        alive = selectors.DefaultSelector()
        for sock in dripping:
            sock.setblocking(False)
            alive.register(sock, selectors.EVENT_READ)
        self.assertEqual(alive.select(timeout=0), [])
        alive.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(5)
            sock.sendto(b"conn", server.address)
            self.assertEqual(sock.recv(128), b"0")
        # A stop with all of them held is as quick as one without.
        began = time.monotonic()
        self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0, server.errors())
        print(f"stop beside {len(held.sockets)} held connections: "
              f"{(time.monotonic() - began) * 1e3:.0f} ms", file=sys.stderr)


class Settings(unittest.TestCase):
    def run_server(self, **settings: str) -> tuple[int, list[dict]]:
        done = subprocess.run([program("server"), "-addr", "127.0.0.1:0"],
                              env=environment(**settings), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=START_TIMEOUT)
        return done.returncode, log_entries(done.stdout)

    def test_malformed_address_ends_the_start_up(self) -> None:
        for text in ("9464", "localhost", "127.0.0.1", "127.0.0.1:99999", "[::1]9464",
                     "no-such-host.invalid:9464"):
            with self.subTest(text):
                status, entries = self.run_server(CIRCLE_SERVER_METRICS=text)
                self.assertEqual(status, 1)
                self.assertEqual([(e["_l"], e["_m"]) for e in entries],
                                 [("ERR", "reading server settings")])
                self.assertIn("CIRCLE_SERVER_METRICS", entries[0]["error"])

    def test_address_that_cannot_be_bound_ends_the_start_up(self) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            for name, text in (("in use", address), ("not local", "192.0.2.1:9464")):
                with self.subTest(name):
                    status, entries = self.run_server(CIRCLE_SERVER_METRICS=text)
                    self.assertEqual(status, 1)
                    self.assertEqual([(e["_m"], e.get("addr")) for e in entries],
                                     [("listening for metrics", text)])
                    self.assertIn(text.rsplit(":", 1)[1], entries[0]["error"])


    def test_a_host_name_and_ipv6_addresses_serve(self) -> None:
        for name, template, reach in (("a host name", "localhost:{}", "127.0.0.1"),
                                      ("IPv6 loopback", "[::1]:{}", "::1"),
                                      ("every address", "[::]:{}", "127.0.0.1")):
            with self.subTest(name):
                try:
                    server = MetricsServer(self, template=template, host=reach)
                except OSError as failed:
                    if reach == "::1" and failed.errno == errno.EADDRNOTAVAIL:
                        self.skipTest("no IPv6 loopback here")
                    raise
                text = scrape(server.metrics_port, reach)
                self.assertIn(f"circle_server_workers {WORKERS}", text)
                self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0)


class NotifySocket:
    """A stand-in for the service manager's socket in a temporary folder."""

    def __init__(self, test: unittest.TestCase) -> None:
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.socket.close)
        self.socket.bind(self.path)

    def fill(self) -> None:
        """Fills the socket's queue, as a service manager that never reads would leave it."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while True:
                    sender.sendto(b"X" * 64, self.path)


class ServiceStatus(unittest.TestCase):
    def test_status_lines_tell_clients_answers_and_drops(self) -> None:
        manager = NotifySocket(self)
        manager.socket.settimeout(START_TIMEOUT + STATUS_INTERVAL)
        server = Server(NOTIFY_SOCKET=manager.path)
        self.addCleanup(server.stop)
        server.start()
        self.assertTrue(manager.socket.recv(4096).startswith(b"READY=1\n"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.connect(server.address)
            sock.settimeout(5)
            for number in range(3):
                sock.send(b"conn")
                self.assertEqual(sock.recv(128), str(number).encode())
            # 20 answers and 10 drops in the first interval: 4 answers/s, 2 dropped/s.
            for counter in range(20):
                sock.send(request(counter, counter, CIRCLE, "0"))
                sock.recv(128)
            for _ in range(10):
                sock.send(b"junk")
            sock.send(b"conn")
            sock.recv(128)
            self.assertEqual(manager.socket.recv(4096).decode(),
                             "STATUS=listening on %s; 4 clients; 4 answers/s; 2 dropped/s"
                             % server.endpoint)
            # One answer in the next: a fifth of one a second, not none.
            sock.send(request(20, 20, CIRCLE, "0"))
            sock.recv(128)
        self.assertEqual(manager.socket.recv(4096).decode(),
                         "STATUS=listening on %s; 4 clients; 0.2 answers/s; 0 dropped/s"
                         % server.endpoint)

    def test_a_manager_that_never_reads_holds_up_nothing(self) -> None:
        manager = NotifySocket(self)
        manager.fill()
        server = MetricsServer(self, NOTIFY_SOCKET=manager.path, CIRCLE_LOG="~=INF")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(5)
            sock.sendto(b"conn", server.address)
            self.assertEqual(sock.recv(128), b"0")
        # READY=1 and two STATUS= lines.
        deadline = time.monotonic() + 2 * STATUS_INTERVAL + HANG_GUARD
        while metric_samples(scrape(server.metrics_port))[
                "circle_server_service_notices_failed_total"] < 3:
            self.assertLess(time.monotonic(), deadline, "no second STATUS= notice failed")
            time.sleep(0.2)
        self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0)
        found = log_entries(server.output())
        # Another worker may register the client before the first one has told of READY=1.
        self.assertEqual([e["_m"] for e in found].count("new client"), 1)
        notices = [e for e in found if e["_m"] != "new client"]
        # The failed READY=1, the first failed STATUS= line (the next ones are counted only)
        # and STOPPING=1.
        self.assertEqual([(e["_l"], e["_m"]) for e in notices], [
            ("INF", "server listens incoming messages from clients"),
            ("ERR", "notifying service manager"),
            ("ERR", "notifying service manager"),
            ("INF", "server stops"),
            ("ERR", "notifying service manager"),
        ])
        self.assertIn("READY=1", notices[1]["error"])
        self.assertIn("Resource temporarily unavailable", notices[1]["error"])
        self.assertIn("STATUS=", notices[2]["error"])


def rules_from_docs() -> str:
    """The alerting rules that docs/operations.md gives, from its one YAML block of rules."""
    with open(os.path.join(ROOT, "docs", "operations.md")) as doc:
        blocks = re.findall(r"```yaml\n(.*?)```", doc.read(), re.S)
    rules = [block for block in blocks if block.startswith("groups:")]
    if len(rules) != 1:
        raise AssertionError(f"docs/operations.md has {len(rules)} blocks of rules, not 1")
    return rules[0]


@unittest.skipIf(shutil.which("promtool") is None, "promtool is not installed")
class Rules(unittest.TestCase):
    def test_the_documented_rules_pass_promtool(self) -> None:
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as rules:
            rules.write(rules_from_docs())
            rules.flush()
            checked = subprocess.run(["promtool", "check", "rules", rules.name],
                                     capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertRegex(checked.stdout, r"SUCCESS: [1-9]\d* rules found")


@unittest.skipIf(shutil.which("prometheus") is None, "prometheus is not installed")
@unittest.skipIf(sanitized(), "Prometheus runs against the dev build only")
class RealPrometheus(unittest.TestCase):
    def start_prometheus(self, target: str) -> int:
        storage = tempfile.TemporaryDirectory()
        self.addCleanup(storage.cleanup)
        config = os.path.join(storage.name, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       "scrape_configs:\n  - job_name: circle-server\n"
                       f"    static_configs:\n      - targets: ['{target}']\n")
        port = free_tcp_port()
        log = open(os.path.join(storage.name, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(storage.name, 'data')}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        return port

    def query(self, port: int, expression: str) -> list[dict]:
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
            {"query": expression})
        with urllib.request.urlopen(url, timeout=5) as answer:
            body = json.load(answer)
        self.assertEqual(body["status"], "success")
        return body["data"]["result"]

    def test_prometheus_stores_what_was_sent(self) -> None:
        server = MetricsServer(self, **Traffic.SETTINGS)
        Traffic.send(self, server.address)
        port = self.start_prometheus(f"127.0.0.1:{server.metrics_port}")
        deadline = time.monotonic() + 60
        while True:
            try:
                stored = self.query(port, "circle_server_datagrams_received_total")
                if stored and self.query(port, 'up{job="circle-server"} == 1'):
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "Prometheus stored no scrape")
            time.sleep(0.5)
        stored = self.query(port, "sum by (outcome) (circle_server_datagrams_received_total)")
        values = {outcome(sample["metric"]["outcome"]): float(sample["value"][1])
                  for sample in stored}
        for name in ("circle_server_replies_sent_total", "circle_server_notices_sent_total",
                     "circle_server_clients", "circle_server_cached_answers"):
            (sample,) = self.query(port, f"sum({name})")
            values[name] = float(sample["value"][1])
        Traffic.check(self, values)


if __name__ == "__main__":
    unittest.main()
