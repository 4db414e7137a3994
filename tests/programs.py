"""Starting and watching the real `server` and `client` from the end-to-end tests.

The programs are found through the environment: CIRCLE_SERVER and CIRCLE_CLIENT hold their
paths (CTest sets them). A run without them is skipped; a path that names no program fails,
so a build that lost a program cannot pass as skipped.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import select
import socket
import subprocess
import tempfile
import time
import typing
import unittest

PROMPT_CENTRE = "Введите центр окружности(в формате x y)\n".encode()
PROMPT_POINT = "Введите точку на окружности (в формате x y)\n".encode()

START_TIMEOUT = 20.0  # seconds; sanitizer builds start slowly
HANG_GUARD = 30.0  # seconds; only an endpoint or server that stopped answering takes this long

# Every setting of the event log is named CIRCLE_LOG...; a test must not inherit one from the
# caller.
_LOG_SETTINGS_PREFIX = "CIRCLE_LOG"


def program(name: str) -> str:
    """The path of `server` or `client`; skips the test when it is not given."""
    variable = f"CIRCLE_{name.upper()}"
    path = os.environ.get(variable, "")
    if not path:
        raise unittest.SkipTest(f"{variable} is not set")
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"{variable}={path} is not an executable program")
    return path


def sanitized() -> bool:
    """True when the programs were built with a sanitizer."""
    return os.environ.get("CIRCLE_SANITIZED", "0") == "1"


def environment(**settings: str) -> dict[str, str]:
    """The caller's environment without event-log settings, plus `settings`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_LOG_SETTINGS_PREFIX)}
    env.update(settings)
    return env


def wrap64(value: int) -> int:
    """`value` in signed 64-bit arithmetic that wraps on overflow."""
    return (value + 2**63) % 2**64 - 2**63


def area_text(x1: int, y1: int, x2: int, y2: int) -> str:
    """The area the server answers for this circle, with six decimals: pi times the sum of
    the two squared differences, each step one correctly rounded double operation."""
    dx = float(wrap64(x1 - x2))
    dy = float(wrap64(y1 - y2))
    return "%.6f" % ((dx * dx + dy * dy) * math.pi)


def request(
    request_number: int, counter: int, points: tuple[int, int, int, int], client: str
) -> bytes:
    """A request datagram exactly as the client writes it (`client` must need no escape)."""
    x1, y1, x2, y2 = points
    return (
        f'{{"Numpackage":{request_number},"Globalpackage":{counter},'
        f'"Point1x":{x1},"Point1y":{y1},"Point2x":{x2},"Point2y":{y2},'
        f'"Client":"{client}"}}'
    ).encode()


# What the server says about the machine it runs on rather than about its clients: a system
# whose net.core.rmem_max is below the server's socket buffers (the default on many) makes it
# warn at start-up, which the tests of other entries pass over.
MACHINE_NOTICES = frozenset({"socket buffers capped"})


def log_entries(output: bytes | str) -> list[dict]:
    """The JSON event-log entries among the lines of `output`, without MACHINE_NOTICES. Each
    must be a whole object of valid UTF-8: a line that starts like an entry but does not
    parse fails the test. A last line without its newline is passed over: read from a running
    process, it may be an entry whose write is still under way."""
    if isinstance(output, str):
        output = output.encode()
    entries = []
    for line in output.split(b"\n")[:-1]:
        if line.startswith(b'{"_t"'):
            entry = json.loads(line.decode("utf-8"))
            if entry.get("_m") not in MACHINE_NOTICES:
                entries.append(entry)
    return entries


def without_log(output: bytes) -> bytes:
    """`output` without its event-log lines."""
    lines = re.split(rb"(?<=\n)", output)
    return b"".join(line for line in lines if not line.startswith(b'{"_t"'))


def free_udp_port() -> int:
    """A loopback UDP port nobody holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def free_tcp_port() -> int:
    """A loopback TCP port nobody holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def metric_samples(text: str) -> dict[str, float]:
    """The samples of a scrape of the metrics endpoint, by their name and labels as written,
    except the worker's: the samples of every worker and of the registrar
    (worker="registrar") are summed."""
    found: dict[str, float] = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            key = re.sub(r',?worker="(\d+|registrar)"', "", key)
            key = key.replace("{,", "{").replace("{}", "")
            found[key] = found.get(key, 0.0) + float(value)
    return found


def outcome(name: str) -> str:
    """The sample of datagrams received with outcome `name`, as metric_samples names it."""
    return f'circle_server_datagrams_received_total{{outcome="{name}"}}'


def http(port: int, raw: bytes, host: str = "127.0.0.1") -> bytes:
    """What the endpoint on `port` answers to the request bytes `raw`, up to its close."""
    with socket.create_connection((host, port), timeout=HANG_GUARD) as sock:
        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
            sock.sendall(raw)
        answer = b""
        with contextlib.suppress(ConnectionResetError):
            while chunk := sock.recv(65536):
                answer += chunk
    return answer


def status_code(answer: bytes) -> int:
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return int(match.group(1)) if match else 0


def scrape(port: int, host: str = "127.0.0.1") -> str:
    """The body of GET /metrics, which must be 200 with the text format's content type."""
    answer = http(port, b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", host)
    head, _, body = answer.partition(b"\r\n\r\n")
    if status_code(answer) != 200:
        raise AssertionError(f"scrape answered {head!r}")
    if b"Content-Type: text/plain; version=0.0.4" not in head:
        raise AssertionError(f"scrape's content type: {head!r}")
    return body.decode()


def udp_socket_stats(pid: int) -> dict[str, int] | None:
    """The receive queue and the drop count of the UDP sockets that process `pid` holds (a
    server with several workers holds one per worker, all on one port), summed, from the
    system's socket table; None while it holds none."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            match = re.fullmatch(r"socket:\[(\d+)\]", target)
            if match:
                inodes.add(match.group(1))
    except OSError:
        return None
    stats: dict[str, int] | None = None
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[9] in inodes:
                    queues = fields[4].split(":")
                    if stats is None:
                        stats = {"port": int(fields[1].rsplit(":", 1)[1], 16), "rx_queue": 0,
                                 "drops": 0}
                    stats["rx_queue"] += int(queues[1], 16)
                    stats["drops"] += int(fields[12])
    return stats


def wait_for_udp_port(process: subprocess.Popen, port: int, timeout: float = 10) -> bool:
    """Waits until `process` holds a UDP socket on `port`: True then, False when the process
    ends or `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        stats = udp_socket_stats(process.pid)
        if stats is not None and stats["port"] == port:
            return True
        time.sleep(0.01)
    return False


def resident_kib(pid: int) -> int:
    """VmRSS of process `pid` in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def written(file: typing.BinaryIO) -> bytes:
    """All of `file`, which a running process writes through a descriptor that shares its
    offset: read without moving that offset, since a seek to the start would make the
    process's next write overwrite what it wrote first."""
    return os.pread(file.fileno(), os.fstat(file.fileno()).st_size, 0)


class Server:
    """The real server on a free loopback port (or on `port`), its standard output kept in a
    file (or, with keep_output False, thrown away; or, with `stdout`, written to that
    descriptor, which the caller keeps). `args` follow the address on its command line;
    `settings` are environment variables for it (the event log's, the state file's). With
    `cgroup` (a cgroup's folder) the server is in that cgroup from before it starts, so that
    what it reads of its own cgroup at start-up is that one."""

    def __init__(self, *args: str, keep_output: bool = True, port: int = 0,
                 stdout: int | None = None, cgroup: str | None = None, **settings: str) -> None:
        self._args = args
        self._env = environment(**settings)
        self._cgroup = cgroup
        self._stdout = stdout
        self._keep = keep_output and stdout is None
        self._log = tempfile.TemporaryFile() if self._keep else open(os.devnull, "r+b")
        self._errors = tempfile.TemporaryFile()
        self.process: subprocess.Popen | None = None
        self._fixed_port = port
        self.port = port

    def start(self) -> "Server":
        path = program("server")
        # Another process may take the free port before the server binds it; try again then.
        for _ in range(1 if self._fixed_port else 5):
            self.port = self._fixed_port or free_udp_port()
            for file in (self._log, self._errors) if self._keep else (self._errors,):
                file.seek(0)
                file.truncate()
            self.process = subprocess.Popen(
                [path, f"-addr=127.0.0.1:{self.port}", *self._args],
                stdin=subprocess.DEVNULL,
                stdout=self._log if self._stdout is None else self._stdout,
                stderr=self._errors,
                env=self._env,
                preexec_fn=self._enter_cgroup if self._cgroup else None,
            )
            if wait_for_udp_port(self.process, self.port):
                return self
            self.process.kill()
            self.process.wait()
        raise RuntimeError(f"the server did not start: {self.output()!r} {self.errors()}")

    def _enter_cgroup(self) -> None:
        """In the child, before the server's program replaces it: moves it into the cgroup.
        (A failure here fails the start, as Popen reports it.)"""
        with open(os.path.join(self._cgroup, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    @property
    def address(self) -> tuple[str, int]:
        return ("127.0.0.1", self.port)

    @property
    def endpoint(self) -> str:
        return f"127.0.0.1:{self.port}"

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def output(self) -> bytes:
        """What the server has written to standard output so far."""
        if not self._keep:
            return b""
        return written(self._log)

    def entries_with(self, message: str, count: int = 1, timeout: float = 10) -> list[dict]:
        """The server's log entries with `message` once there are `count` of them, or those
        there are after `timeout` seconds: its log is written by a thread of its own, a
        moment after what it tells of."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in log_entries(self.output()) if e["_m"] == message]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.01)

    def errors(self) -> str:
        """What the server has written to standard error so far (a sanitizer's report)."""
        return written(self._errors).decode(errors="replace")

    def end(self, signal_number: int, timeout: float = 10) -> int:
        """Sends `signal_number` to the server and returns its exit status (negative: the
        signal that ended it)."""
        self.process.send_signal(signal_number)
        return self.process.wait(timeout=timeout)

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._log.close()
        self._errors.close()

    def __enter__(self) -> "Server":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


class MetricsServer(Server):
    """The server with its endpoint on a free port, started once the endpoint answers a
    scrape; stopped when `test` ends. CIRCLE_SERVER_METRICS is `template` with the port in
    it, and the scrapes reach the endpoint at `host`. `settings` as for Server."""

    def __init__(self, test: unittest.TestCase, *, template: str = "127.0.0.1:{}",
                 host: str = "127.0.0.1", **settings: str) -> None:
        self.metrics_port = free_tcp_port()
        super().__init__(CIRCLE_SERVER_METRICS=template.format(self.metrics_port), **settings)
        test.addCleanup(self.stop)
        self.start()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                scrape(self.metrics_port, host)
                break
            except (ConnectionRefusedError, AssertionError):
                if time.monotonic() > deadline or not self.alive():
                    raise
                time.sleep(0.05)


def run_client(
    args: list[str | bytes], stdin: bytes = b"", timeout: float = 30, **log_settings: str
) -> subprocess.CompletedProcess:
    """Runs the real client to its end with `stdin` piped in."""
    return subprocess.run(
        [program("client"), *args],
        input=stdin,
        capture_output=True,
        timeout=timeout,
        env=environment(**log_settings),
    )


def expected_output(circles: list[tuple[int, int, int, int]]) -> bytes:
    """The client's standard output for these circles when every request is answered."""
    return b"".join(
        PROMPT_CENTRE + PROMPT_POINT + b"\n" + area_text(*circle).encode() + b"\n"
        for circle in circles
    )


def circles_input(circles: list[tuple[int, int, int, int]]) -> bytes:
    """Standard input that types these circles, centre and point on lines of their own."""
    return b"".join(b"%d %d\n%d %d\n" % circle for circle in circles)


INTERACTIVE_GUARD = 30.0  # seconds a step of an interactive client may take


class InteractiveClient:
    """The real client, typed at pass by pass, its output read as it comes; its Warnings are
    in its log."""

    def __init__(self, test: unittest.TestCase, endpoint: str, passes: int) -> None:
        self.process = subprocess.Popen(
            [program("client"), "-server", endpoint, "-n", str(passes)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment(CIRCLE_LOG="~=WRN"))
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        self.output = b""
        self.test = test
        self.typed: list[tuple[int, int, int, int]] = []

    def type(self, circle: tuple[int, int, int, int]) -> None:
        self.process.stdin.write(circles_input([circle]))
        self.process.stdin.flush()
        self.typed.append(circle)

    def await_area(self) -> None:
        """Waits until the pass typed last has shown its area (the next prompts may follow)."""
        expected = expected_output(self.typed)
        deadline = time.monotonic() + INTERACTIVE_GUARD
        while not without_log(self.output).startswith(expected):
            self.test.assertLess(time.monotonic(), deadline, self.output)
            if select.select([self.process.stdout], [], [], 0.1)[0]:
                self.output += os.read(self.process.stdout.fileno(), 4096)

    def finish(self) -> int:
        rest, errors = self.process.communicate(timeout=INTERACTIVE_GUARD)
        self.output += rest
        self.test.assertEqual(errors, b"")
        return self.process.returncode

    def messages(self) -> list[str]:
        return [entry["_m"] for entry in log_entries(self.output)]
