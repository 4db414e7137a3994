"""The balancer host and server hosts of docs/scaling.md, in network namespaces, with the
document's addresses and commands: what tests/scaling/hosts tries and bench/scaling measures.

    clients ── 192.0.2.0/24 ── balancer 192.0.2.10 (eth0), 10.0.0.1 (eth1)
    balancer ── 10.0.0.0/24 ── server1 10.0.0.11, server2 10.0.0.12

Each host runs the document's commands for it as they stand: a server host its route line
and the server's command line (the build's program and a state file of the run's own put in
place), the balancer its routing lines and nginx with the document's stream block.
"""

from __future__ import annotations

import os
import shlex
import signal
import subprocess
import time
from pathlib import Path

import balancer
import network
import programs

BALANCER = "192.0.2.10"
BALANCER_BACK = "10.0.0.1"
ENDPOINT = f"{BALANCER}:6000"
SERVERS = {"server1": "10.0.0.11", "server2": "10.0.0.12"}
CLIENTS = {"client1": "192.0.2.21", "client2": "192.0.2.22"}
DOCUMENTED_STATE = "/var/lib/circle-server/state.db"
SERVER_LISTENS = "server listens incoming messages from clients"


class Failure(Exception):
    """The setup or a check failed; the message says how."""


def documented(language: str, marker: str, addresses: tuple[str, ...] = ()) -> str:
    try:
        return balancer.documented_block(language, marker, addresses)
    except balancer.DocumentError as error:
        raise Failure(str(error)) from None


def build(net: network.Network, others: dict[str, tuple[str, str]] = None) -> None:
    """Adds the document's hosts to `net`, and `others`: host -> (segment "front" or "back",
    address with prefix length)."""
    net.add_host("balancer", {"eth0": ("front", f"{BALANCER}/24"),
                              "eth1": ("back", f"{BALANCER_BACK}/24")})
    for name, address in SERVERS.items():
        net.add_host(name, {"eth0": ("back", f"{address}/24")})
    for name, address in CLIENTS.items():
        net.add_host(name, {"eth0": ("front", f"{address}/24")})
    for name, (segment, address) in (others or {}).items():
        net.add_host(name, {"eth0": (segment, address)})


def pinned(cpus: set[int] | None):
    """A preexec_fn that keeps a process on `cpus`, or None."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


class ServerHost:
    """A server host: its documented route, then the documented server command with
    `program` and a state file in `work`, its log in `work`/NAME.log."""

    def __init__(self, net: network.Network, name: str, work: Path, program: str,
                 log_level: str = "~=INF", cpus: set[int] | None = None) -> None:
        self.net, self.name, self.cpus = net, name, cpus
        self.log = work / f"{name}.log"
        self.errors = work / f"{name}.errors"
        lines = balancer.commands(documented("sh", "# On each server host",
                                             (DOCUMENTED_STATE, " circle-server ")))
        command = next(line for line in lines if " circle-server " in line)
        words = shlex.split(command)
        position = words.index("circle-server")
        self.environment = programs.environment(CIRCLE_LOG=log_level)
        for word in words[:position]:
            key, value = word.split("=", 1)
            self.environment[key] = value.replace(DOCUMENTED_STATE, str(work / f"{name}.db"))
        self.argv = [program, *words[position + 1:]]
        self.port = int(self.argv[-1].rsplit(":", 1)[1])
        for line in lines:
            if line != command:
                net.shell(name, line)
        self.process: subprocess.Popen | None = None
        self.start()

    def start(self) -> None:
        with open(self.log, "ab") as log, open(self.errors, "ab") as errors:
            self.process = self.net.start(self.name, self.argv, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=errors, env=self.environment,
                                          preexec_fn=pinned(self.cpus))
        if not network.wait_listening(self.process, self.port):
            raise Failure(f"{self.name} did not start: {self.log.read_text()}")

    def kill(self) -> None:
        self.process.kill()
        self.process.wait()

    def entries(self, since_restart: bool = False) -> list[dict]:
        """The server's log entries, or those since its last start."""
        text = self.log.read_bytes()
        text = text[:text.rfind(b"\n") + 1]  # an entry being written is left for later
        if since_restart:
            text = text[text.rfind(SERVER_LISTENS.encode()):]
        return programs.log_entries(text)


class Balancer:
    """The balancer host: its documented routing lines, then nginx with the documented block
    and `workers` worker processes, its files in `work`."""

    def __init__(self, net: network.Network, work: Path, workers: int,
                 cpus: set[int] | None = None) -> None:
        self.net, self.work, self.workers, self.cpus = net, work, workers, cpus
        for line in balancer.commands(documented("sh", "# On the nginx balancer host")):
            net.shell("balancer", line)
        self.documented_stream = documented("nginx", "transparent",
                                            (ENDPOINT, *(f"{a}:6000" for a in SERVERS.values())))
        self.stream = self.documented_stream
        self.process: subprocess.Popen | None = None

    def _write(self) -> None:
        (self.work / "nginx.conf").write_text(
            balancer.configuration(self.work, self.stream, self.workers, 4 * 1024))

    def start(self) -> "Balancer":
        self._write()
        self.process = self.net.start("balancer", balancer.command(self.work),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.STDOUT, preexec_fn=pinned(self.cpus))
        if not network.wait_listening(self.process, 6000):
            raise Failure(f"nginx did not start:\n{self.errors()}")
        return self

    def stop(self) -> None:
        """Stops nginx and its workers."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def errors(self) -> str:
        log = self.work / "nginx-error.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def without(self, address: str) -> None:
        """Takes the server at `address` out of the list (to take effect at the next start
        or reload)."""
        lines = [line for line in self.stream.splitlines(keepends=True)
                 if line.strip() != f"server {address};"]
        if len(lines) != len(self.stream.splitlines()) - 1:
            raise Failure(f"the documented block has no line 'server {address};'")
        self.stream = "".join(lines)

    def reload(self) -> None:
        """Reloads the configuration, as an operator would, and waits until the old workers
        have stopped taking datagrams into their sessions."""
        self._write()
        started = self.errors().count("start worker process")
        stopping = self.errors().count("gracefully shutting down")
        self.net.run("balancer", *balancer.command(self.work, "-s", "reload"))
        deadline = time.monotonic() + 10
        while (self.errors().count("start worker process") < started + self.workers
               or self.errors().count("gracefully shutting down") < stopping + self.workers):
            if time.monotonic() > deadline:
                raise Failure(f"nginx did not reload:\n{self.errors()}")
            time.sleep(0.05)
