#!/usr/bin/env python3
"""A UDP relay that sits between clients and one server and injects network faults.

Each client source address gets its own upstream socket, so the server sees one distinct
address per client and its replies find their way back to that client. Both directions
("up": client to server, "down": server to client) drop, duplicate and delay datagrams at
their own rates. A delayed datagram is held back until the next datagram of the same client
and direction has been sent, so that the later one overtakes it, or until the hold time has
passed, whichever comes first.

Every client and direction draws its decisions from its own random stream, seeded from the
relay's seed and the order in which clients first appeared. Runs with the same seed and the
same traffic per client therefore make the same decisions, however the clients interleave.

As a command:

    python3 tests/relay.py --listen 127.0.0.1:0 --server 127.0.0.1:6000 \
        --drop 0.2 --dup 0.1 --reorder 0.1 --seed 1

prints the port it listens on, relays until interrupted, then prints its counters to
standard error.
"""

from __future__ import annotations

import argparse
import dataclasses
import heapq
import itertools
import random
import selectors
import signal
import socket
import sys
import threading
import time
from typing import Callable

# Larger than any datagram either program sends, so the relay never cuts one itself.
_MAX_DATAGRAM = 65535


@dataclasses.dataclass(frozen=True)
class Faults:
    """Rates, each from 0 (never) to 1 (always), of the faults for one direction."""

    drop: float = 0.0
    dup: float = 0.0
    reorder: float = 0.0

    def __post_init__(self) -> None:
        for name in ("drop", "dup", "reorder"):
            rate = getattr(self, name)
            if not 0.0 <= rate <= 1.0:
                raise ValueError(f"{name} rate {rate} is not between 0 and 1")


@dataclasses.dataclass
class Counters:
    """What happened to the datagrams of one direction, over all clients."""

    received: int = 0  # datagrams that reached the relay
    spared: int = 0  # passed on untouched because they came first in their stream
    dropped: int = 0
    duplicated: int = 0  # extra copies made
    delayed: int = 0  # copies held back, each counted once
    sent: int = 0  # copies sent on, first copies, extra copies and delayed ones alike
    errors: int = 0  # sends the system refused


def parse_endpoint(text: str) -> tuple[str, int]:
    """Splits "host:port" or "[v6]:port" into its host and port."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise ValueError(f"endpoint {text!r} is not host:port")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def _resolve(endpoint: tuple[str, int]) -> tuple[int, tuple]:
    family, _, _, _, address = socket.getaddrinfo(
        endpoint[0], endpoint[1], type=socket.SOCK_DGRAM
    )[0]
    return family, address


class _Held:
    __slots__ = ("payloads", "released")

    def __init__(self, payloads: list[bytes]) -> None:
        self.payloads = payloads
        self.released = False


class _Stream:
    """One direction of one client's traffic: its random stream and its held datagrams."""

    def __init__(
        self,
        faults: Faults,
        counters: Counters,
        rng: random.Random,
        spare: int,
        send: Callable[[bytes], None],
    ) -> None:
        self.faults = faults
        self.counters = counters
        self.rng = rng
        self.spare = spare
        self.send_raw = send
        self.held: list[_Held] = []

    def handle(self, payload: bytes, schedule: Callable[[_Held], None]) -> None:
        counters = self.counters
        counters.received += 1
        if self.spare > 0:
            self.spare -= 1
            counters.spared += 1
            self._send([payload])
            return
        # Three draws for every datagram, whatever is decided, keep the stream aligned
        # with the traffic.
        drop, dup, reorder = self.rng.random(), self.rng.random(), self.rng.random()
        if drop < self.faults.drop:
            counters.dropped += 1
            return
        copies = [payload, payload] if dup < self.faults.dup else [payload]
        counters.duplicated += len(copies) - 1
        if reorder < self.faults.reorder:
            counters.delayed += len(copies)
            held = _Held(copies)
            self.held.append(held)
            schedule(held)
            return
        self._send(copies)
        overtaken, self.held = self.held, []
        for held in overtaken:
            self.release(held)

    def release(self, held: _Held) -> None:
        if held.released:
            return
        held.released = True
        if held in self.held:
            self.held.remove(held)
        self._send(held.payloads)

    def _send(self, payloads: list[bytes]) -> None:
        for payload in payloads:
            try:
                self.send_raw(payload)
                self.counters.sent += 1
            except OSError:
                self.counters.errors += 1


class _Flow:
    """One client: its upstream socket and its two streams."""

    def __init__(self, upstream: socket.socket, up: _Stream, down: _Stream) -> None:
        self.upstream = upstream
        self.up = up
        self.down = down


class Relay:
    """The relay. Start it, point clients at `address`, read `up` and `down` counters."""

    def __init__(
        self,
        server: tuple[str, int],
        listen: tuple[str, int] = ("127.0.0.1", 0),
        up: Faults = Faults(),
        down: Faults = Faults(),
        seed: int = 0,
        hold: float = 1.0,
        spare: int = 0,
    ) -> None:
        """`hold`: the longest time in seconds a delayed datagram is held back.
        `spare`: how many datagrams at the start of each client's stream, per direction,
        pass untouched (1 spares a registration and its reply)."""
        self._server_family, self._server = _resolve(server)
        listen_family, listen_address = _resolve(listen)
        self._faults = {"up": up, "down": down}
        self._seed = seed
        self._hold = hold
        self._spare = spare
        self.up = Counters()
        self.down = Counters()
        self._flows: dict[tuple, _Flow] = {}
        self._timers: list[tuple[float, int, _Stream, _Held]] = []
        self._order = itertools.count()
        self._listen = socket.socket(listen_family, socket.SOCK_DGRAM)
        self._listen.bind(listen_address)
        self._listen.setblocking(False)
        self._wake_r, self._wake_w = socket.socketpair()
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listen, selectors.EVENT_READ, None)
        self._selector.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._stopping = False
        self._thread: threading.Thread | None = None
        self._rebind_asked = False
        self._rebound = threading.Event()
        self.blocked = False  # while set, every client-to-server datagram is dropped

    @property
    def address(self) -> tuple:
        """The address clients send to."""
        return self._listen.getsockname()

    @property
    def clients(self) -> int:
        """How many distinct client addresses have been seen."""
        return len(self._flows)

    @property
    def held(self) -> int:
        """How many datagrams are held back right now."""
        streams = [s for flow in list(self._flows.values()) for s in (flow.up, flow.down)]
        return sum(len(held.payloads) for stream in streams for held in list(stream.held))

    def rebind(self) -> None:
        """Gives every client a new upstream socket, so the server sees it from a new port,
        as a NAT does once a mapping has timed out; the old ports are closed. Clears
        `blocked`. Returns once done."""
        self._rebound.clear()
        self._rebind_asked = True
        self._wake_w.send(b"x")
        self._rebound.wait()

    def start(self) -> "Relay":
        self._thread = threading.Thread(target=self._run, name="relay", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops relaying; datagrams still held back are discarded."""
        if self._thread is not None:
            self._stopping = True
            self._wake_w.send(b"x")
            self._thread.join()
            self._thread = None
        for flow in self._flows.values():
            flow.upstream.close()
        self._selector.close()
        for sock in (self._listen, self._wake_r, self._wake_w):
            sock.close()

    def __enter__(self) -> "Relay":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _flow(self, client: tuple) -> _Flow:
        flow = self._flows.get(client)
        if flow is not None:
            return flow
        ordinal = len(self._flows)
        server = self._server
        listen = self._listen

        def stream(direction: str, counters: Counters, send: Callable[[bytes], None]):
            rng = random.Random(f"{self._seed}:{ordinal}:{direction}")
            return _Stream(self._faults[direction], counters, rng, self._spare, send)

        def send_up(payload: bytes) -> None:
            if self.blocked:
                self.up.dropped += 1
                return
            flow.upstream.sendto(payload, server)

        flow = _Flow(
            self._upstream(),
            stream("up", self.up, send_up),
            stream("down", self.down, lambda payload: listen.sendto(payload, client)),
        )
        self._flows[client] = flow
        self._selector.register(flow.upstream, selectors.EVENT_READ, flow)
        return flow

    def _upstream(self) -> socket.socket:
        upstream = socket.socket(self._server_family, socket.SOCK_DGRAM)
        upstream.bind(("::" if self._server_family == socket.AF_INET6 else "0.0.0.0", 0))
        upstream.setblocking(False)
        return upstream

    def _rebind(self) -> None:
        for flow in self._flows.values():
            self._selector.unregister(flow.upstream)
            flow.upstream.close()
            flow.upstream = self._upstream()
            self._selector.register(flow.upstream, selectors.EVENT_READ, flow)
        self.blocked = False
        self._rebind_asked = False
        self._rebound.set()

    def _schedule(self, stream: _Stream) -> Callable[[_Held], None]:
        def schedule(held: _Held) -> None:
            deadline = time.monotonic() + self._hold
            heapq.heappush(self._timers, (deadline, next(self._order), stream, held))

        return schedule

    def _run(self) -> None:
        while not self._stopping:
            timeout = None
            if self._timers:
                timeout = max(0.0, self._timers[0][0] - time.monotonic())
            for key, _ in self._selector.select(timeout):
                if key.data == "wake":
                    key.fileobj.recv(64)
                    if self._rebind_asked:
                        self._rebind()
                        break  # the selected sockets may be closed ones
                elif key.data is None:
                    self._drain(self._listen, None)
                else:
                    self._drain(key.fileobj, key.data)
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                _, _, stream, held = heapq.heappop(self._timers)
                stream.release(held)

    def _drain(self, sock: socket.socket, flow: _Flow | None) -> None:
        while True:
            try:
                payload, source = sock.recvfrom(_MAX_DATAGRAM)
            except BlockingIOError:
                return
            except OSError:
                # An earlier send's error reported late; the socket goes on working.
                continue
            if flow is None:
                target = self._flow(source)
                target.up.handle(payload, self._schedule(target.up))
            else:
                flow.down.handle(payload, self._schedule(flow.down))


def _rate(text: str) -> float:
    rate = float(text)
    if not 0.0 <= rate <= 1.0:
        raise argparse.ArgumentTypeError(f"rate {text} is not between 0 and 1")
    return rate


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--listen", default="127.0.0.1:0", help="address clients send to")
    parser.add_argument("--server", default="127.0.0.1:6000", help="the server's address")
    for fault in ("drop", "dup", "reorder"):
        parser.add_argument(f"--{fault}", type=_rate, default=0.0, help="rate, both ways")
        for direction in ("up", "down"):
            parser.add_argument(
                f"--{direction}-{fault}", type=_rate, default=None, help=f"rate, {direction}"
            )
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--hold", type=float, default=1.0, help="longest delay, seconds")
    parser.add_argument("--spare", type=int, default=0, help="datagrams spared per stream")
    args = parser.parse_args(argv)

    def faults(direction: str) -> Faults:
        rates = {}
        for fault in ("drop", "dup", "reorder"):
            specific = getattr(args, f"{direction}_{fault}")
            rates[fault] = getattr(args, fault) if specific is None else specific
        return Faults(**rates)

    try:
        relay = Relay(
            parse_endpoint(args.server),
            parse_endpoint(args.listen),
            faults("up"),
            faults("down"),
            args.seed,
            args.hold,
            args.spare,
        )
    except (OSError, ValueError) as error:
        print(f"relay: {error}", file=sys.stderr)
        return 1
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    relay.start()
    print(relay.address[1], flush=True)
    while not stop.wait(0.5):
        pass
    relay.stop()
    for name, counters in (("up", relay.up), ("down", relay.down)):
        print(f"{name}: {dataclasses.asdict(counters)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
