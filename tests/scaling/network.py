"""A small network of hosts on this machine, each host a network namespace of its own.

Segments are bridges inside one more namespace of the run's own, so nothing of the network
touches the machine's own: every address lives inside the run's namespaces and every
datagram stays there. Namespace names carry the process id of the run that made them
(circle-hosts-PID-HOST): two runs cannot collide, and a run removes what a killed earlier
run left behind. Closing the network ends every process that runs in it and removes every
namespace, which takes the links and bridges with them.

Needs root and iproute2 (`ip netns`).
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
from pathlib import Path

PREFIX = "circle-hosts-"
_SWITCH = "switch"


def available() -> str | None:
    """Why no network can be built here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if subprocess.run(["ip", "-V"], capture_output=True).returncode != 0:
        return "needs iproute2 (apt-get install iproute2)"
    return None


def ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `ip` with `args` and returns what it wrote, as text; fails on a non-zero status
    when `check`."""
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def _namespaces() -> list[str]:
    listing = ip("netns", "list")
    return [line.split()[0] for line in listing.stdout.splitlines() if line.strip()]


def _end_processes(namespace: str) -> None:
    for pid in ip("netns", "pids", namespace, check=False).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def remove(namespace: str) -> None:
    """Ends every process that runs in `namespace` and removes it, with its devices; nothing
    happens when there is no such namespace."""
    _end_processes(namespace)
    ip("netns", "delete", namespace, check=False)


def attached(namespace: str, device: str) -> str:
    """`device` of `namespace` as `ip link` shows it, when an XDP program is attached to it;
    empty otherwise."""
    shown = ip("-n", namespace, "link", "show", "dev", device).stdout
    return shown if re.search(r"\bxdp", shown) else ""


def remove_abandoned() -> None:
    """Removes the namespaces of earlier runs whose process no longer exists, or whose
    process id this process now has."""
    for namespace in _namespaces():
        match = re.fullmatch(re.escape(PREFIX) + r"(\d+)-.*", namespace)
        if match and (int(match.group(1)) == os.getpid()
                      or not Path(f"/proc/{match.group(1)}").exists()):
            remove(namespace)


class Network:
    """Hosts and the segments between them. Use it as a context manager: leaving the block,
    on success or failure alike, ends every process in the network and removes it."""

    def __init__(self) -> None:
        self._namespaces: list[str] = []
        self._segments: set[str] = set()
        remove_abandoned()
        self._add_namespace(_SWITCH)

    def namespace(self, host: str) -> str:
        return f"{PREFIX}{os.getpid()}-{host}"

    def _add_namespace(self, host: str) -> None:
        name = self.namespace(host)
        subprocess.run(["ip", "netns", "add", name], check=True)
        self._namespaces.append(name)
        self.run(host, "ip", "link", "set", "lo", "up")

    def add_host(self, host: str, links: dict[str, tuple[str, str]]) -> None:
        """A host with one interface per entry of `links`: interface name -> (segment,
        address with prefix length)."""
        self._add_namespace(host)
        for interface, (segment, address) in links.items():
            if segment not in self._segments:
                self.run(_SWITCH, "ip", "link", "add", segment, "type", "bridge")
                self.run(_SWITCH, "ip", "link", "set", segment, "up")
                self._segments.add(segment)
            port = f"{host[:7]}-{interface[:7]}"
            self.run(_SWITCH, "ip", "link", "add", port, "type", "veth", "peer", "name",
                     interface, "netns", self.namespace(host))
            self.run(_SWITCH, "ip", "link", "set", port, "master", segment, "up")
            self.run(host, "ip", "address", "add", address, "dev", interface)
            self.run(host, "ip", "link", "set", interface, "up")

    def command(self, host: str, *argv: str) -> list[str]:
        """`argv` as a command line that runs it on `host`."""
        return ["ip", "netns", "exec", self.namespace(host), *argv]

    def run(self, host: str, *argv: str) -> str:
        """Runs `argv` on `host` to its end and returns its output; fails on a non-zero
        status with what it wrote."""
        done = subprocess.run(self.command(host, *argv), capture_output=True, text=True,
                              timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"on {host}: {' '.join(argv)}: status {done.returncode}: "
                               f"{done.stdout}{done.stderr}")
        return done.stdout

    def shell(self, host: str, line: str) -> str:
        """Runs one line of the system shell on `host`."""
        return self.run(host, "sh", "-ec", line)

    def start(self, host: str, argv: list[str], **popen) -> subprocess.Popen:
        """Starts `argv` on `host`; `ip netns exec` becomes the program itself, so the
        process is the program's."""
        return subprocess.Popen(self.command(host, *argv), **popen)

    def close(self) -> None:
        for name in reversed(self._namespaces):
            remove(name)
        self._namespaces.clear()

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def udp_addresses(pid: int) -> list[str]:
    """The local addresses (IP:port) of the UDP sockets that process `pid` holds, from the
    socket table of its own network namespace; empty when it has ended."""
    inodes = set()
    addresses = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                continue
            if match:
                inodes.add(match.group(1))
        with open(f"/proc/{pid}/net/udp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[9] in inodes:
                    address, port = fields[1].split(":")
                    ip = ".".join(str(b) for b in reversed(bytes.fromhex(address)))
                    addresses.append(f"{ip}:{int(port, 16)}")
    except OSError:
        return []
    return addresses


def wait_listening(process: subprocess.Popen, port: int, timeout: float = 10) -> bool:
    """Waits until `process` holds a UDP socket on `port`: False when it ends first or
    `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        if any(a.endswith(f":{port}") for a in udp_addresses(process.pid)):
            return True
        time.sleep(0.01)
    return False
