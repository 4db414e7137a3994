"""What the measuring scripts of this folder share: the release programs (built when one is
missing), free loopback ports, CPU placement, waiting for a server to answer, the load
generator's result line, quartiles of a series of figures, scraping the metrics endpoint, the
--env option for the server's environment and writing a table."""

import os
import re
import socket
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cpu_ticks():
    """Busy and idle clock ticks of each CPU so far (idle counting the wait for I/O), by CPU
    number, from /proc/stat."""
    ticks = {}
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name != "cpu":
            values = [int(f) for f in fields[:7]]
            idle = values[3] + values[4]
            ticks[int(name[3:])] = (sum(values) - idle, idle)
    return ticks


def idlest_cpus():
    """The CPUs this process may use, the idlest over half a second first: on a machine
    shared with other work, a CPU of its own is worth more when nothing else runs there."""
    before = cpu_ticks()
    time.sleep(0.5)
    after = cpu_ticks()

    def busy(cpu):
        busy_ticks = after[cpu][0] - before[cpu][0]
        total = busy_ticks + after[cpu][1] - before[cpu][1]
        return busy_ticks / total if total else 0.0
    return sorted(os.sched_getaffinity(0), key=busy)


def log(text):
    print(text, flush=True)


def release_programs(build, programs):
    """The paths in `build` of `programs` (name: path inside a build tree), after building
    them with the release preset into `build` when one is missing."""
    paths = {name: build / inside for name, inside in programs.items()}
    if not all(path.exists() for path in paths.values()):
        log(f"building the release preset into {build}")
        subprocess.run(["cmake", "--preset", "release", "-B", str(build)], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target",
                        *(Path(inside).name for inside in programs.values())],
                       cwd=ROOT, check=True)
    return paths


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def placement(pin):
    """CPU sets for the program measured and for its load generators, or None each when not
    pinned.

    The program gets a CPU of its own (the highest allowed), the load generators up to eight
    others: a program that migrates between CPUs or shares one with its load varies more from
    run to run than the gap being measured.
    """
    allowed = sorted(os.sched_getaffinity(0))
    if not pin or len(allowed) < 3:
        return None, None
    return {allowed[-1]}, set(allowed[-9:-1])


def pinned(cpus):
    """A preexec_fn that keeps a process on `cpus`, or None."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def await_registration(process, port, name):
    """Waits until the program `process` on loopback `port` answers a registration, which it
    counts among those it gave out; exits naming `name` when it ends or never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.1)
        for _ in range(100):
            if process.poll() is not None:
                raise SystemExit(f"{name} exited with status {process.returncode}")
            s.sendto(b"conn", ("127.0.0.1", port))
            try:
                s.recvfrom(128)
                return
            except (socket.timeout, ConnectionRefusedError):
                continue
    raise SystemExit(f"{name} does not answer")


def rss_kib(pid):
    """The resident memory of process `pid` in KiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))


def result_fields(output):
    """The figures of the load generator's "result key=value ..." line in `output`, as text."""
    for line in output.splitlines():
        if line.startswith("result "):
            return dict(item.split("=", 1) for item in line.split()[1:])
    raise SystemExit(f"no result line in {output!r}")


def quartiles(values):
    """First quartile, median and third quartile of `values`."""
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def free_tcp_port():
    """A loopback TCP port free at the time of asking, for a metrics endpoint."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_metrics(port, timeout=30.0, last_metric=None, close=False):
    """One GET /metrics of the endpoint on loopback `port`: the answer's head, its body and the
    seconds it took. The answer is read until the endpoint closes the connection (which it does
    at once when `close` asks it to) or, given `last_metric`, until that metric's line has come.
    Raises OSError when the endpoint cannot be reached or falls silent for `timeout` seconds."""
    request = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n"
    request += b"Connection: close\r\n\r\n" if close else b"\r\n"
    last_line = last_metric and b"\n" + last_metric.encode() + b" "
    began = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(1 << 16):
            answer += chunk
            if last_line and last_line in answer and answer.endswith(b"\n"):
                break
    took = time.perf_counter() - began
    head, _, body = answer.partition(b"\r\n\r\n")
    return head, body, took


def add_env_option(parser, help="a setting of the server's environment, as often as needed"):
    """Adds --env NAME=VALUE, a setting of the server's environment, to `parser`."""
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", help=help)


def server_env(args):
    """The settings of the server's environment that --env gave, by name."""
    return dict(item.split("=", 1) for item in args.env)


def write_tsv(path, rows):
    """Writes `rows` (dicts with the same keys) to `path` as a table with a header line;
    floats with four decimals."""
    keys = list(rows[0])
    with open(path, "w") as f:
        f.write("\t".join(keys) + "\n")
        for row in rows:
            f.write("\t".join(f"{row[k]:.4f}" if isinstance(row[k], float) else str(row[k])
                              for k in keys) + "\n")
