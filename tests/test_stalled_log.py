#!/usr/bin/env python3
"""The programs against a reader of their standard output that stops reading or goes away.

The server's log is on a pipe; a flood of junk datagrams, each of which logs "decode
message" (with the rate limit off, so the pipe fills), must not stop it: once its receive
queue has drained, a registration is answered within a second. When the reader reads again,
the count of the entries it could not write comes first. The client, whose prompts and
answers are its output, ends with status 1 when that output is gone, rather than dying of
the signal.
"""

from __future__ import annotations

import json
import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    Server,
    circles_input,
    environment,
    program,
    udp_socket_stats,
)

JUNK = 10_000
ANSWER_WITHIN = 1.0  # seconds, for a registration once the flood is handled
HANG_GUARD = 20.0  # seconds; only a server that is stuck takes this long


def flood(port: int) -> None:
    """Sends the junk datagrams and waits until the server has taken all it received."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for n in range(JUNK):
            sender.sendto(b"junk %027d" % n, ("127.0.0.1", port))


def wait_for_empty_queue(process: subprocess.Popen) -> None:
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        stats = udp_socket_stats(process.pid)
        if stats is not None and stats["rx_queue"] == 0:
            return
        time.sleep(0.01)
    raise AssertionError("the server stopped taking datagrams")


def registration_answered(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(ANSWER_WITHIN)
        client.sendto(b"conn", ("127.0.0.1", port))
        try:
            reply, _ = client.recvfrom(128)
        except socket.timeout:
            return False
        return reply.isdigit()


def read_entries_until(fd: int, message: str, poke=None) -> list[dict]:
    """The JSON entries read from `fd` up to the first with `message`, calling `poke` (to
    make the server log again) whenever nothing has come for a while."""
    entries: list[dict] = []
    pending = b""
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            if poke is not None:
                poke()
            continue
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if line.startswith(b'{"_t"'):
                entries.append(json.loads(line))
                if entries[-1]["_m"] == message:
                    return entries
    raise AssertionError(f"no {message!r} entry in {entries[-3:]}")


class StalledLogReader(unittest.TestCase):
    def test_a_reader_that_stops_reading(self) -> None:
        reader, writer = os.pipe()
        try:
            server = Server(stdout=writer, CIRCLE_LOG="~=WRN", CIRCLE_LOG_FORMAT="limit=0").start()
        finally:
            os.close(writer)
        port = server.port
        try:
            flood(port)
            wait_for_empty_queue(server.process)
            self.assertTrue(registration_answered(port))
            # The reader reads again: what the pipe held, then, at the next entry the
            # server writes, the count of what it lost first.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:

                def poke() -> None:
                    sender.sendto(b"more junk", ("127.0.0.1", port))

                lost = read_entries_until(reader, "log entries lost", poke)[-1]
                after = read_entries_until(reader, "decode message", poke)
            # A short notice can fit where the entry after it does not, so more notices may
            # follow before the pipe has room for a whole entry again.
            self.assertEqual(lost["_l"], "WRN")
            self.assertGreater(lost["count"], 0)
            self.assertTrue(all(entry["_m"] == "log entries lost" for entry in after[:-1]), after)
        finally:
            server.stop()
            os.close(reader)

    def test_a_reader_that_goes_away(self) -> None:
        reader, writer = os.pipe()
        try:
            server = Server(stdout=writer, CIRCLE_LOG_FORMAT="limit=0").start()
        finally:
            os.close(writer)
            os.close(reader)
        try:
            flood(server.port)
            wait_for_empty_queue(server.process)
            self.assertTrue(registration_answered(server.port))
            self.assertIsNone(server.process.poll())
        finally:
            server.stop()

    def test_the_client_ends_with_status_1_when_its_output_is_gone(self) -> None:
        with Server() as server:
            reader, writer = os.pipe()
            os.close(reader)
            try:
                result = subprocess.run(
                    [program("client"), f"-server={server.endpoint}", "-n=1"],
                    input=circles_input([(0, 0, 3, 4)]),
                    stdout=writer,
                    stderr=subprocess.PIPE,
                    timeout=30,
                    env=environment(),
                )
            finally:
                os.close(writer)
            self.assertEqual(result.returncode, 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
