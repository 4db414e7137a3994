#!/usr/bin/env python3
"""The programs against a reader of their standard output that stops reading or goes away,
and against a log file whose writes never complete.

The server's log is on a pipe, or on a file of a filesystem that stops answering; a flood of
junk datagrams, each of which logs "decode message" (with the rate limit off, so the log
falls behind), must not stop it: once its receive queue has drained, a registration is
answered within a second. When the reader reads again or the file answers again, the count
of the entries that could not be written comes first. SIGTERM stops a server whose log file
is frozen, in order. The client, whose prompts and answers are its output, ends with status
1 when that output is gone or full, rather than dying of the signal, and says "writing
output" on standard error.

The frozen file is a file of a FUSE filesystem of the tests' own (CIRCLE_FROZEN_FILE, built
from frozen_file.cpp) whose writes are held while a control file exists: freezing a real
filesystem needs a block device to freeze and leaves writers in the kernel where no signal
reaches them, while a held FUSE write gives up when its writer ends. The tests skip where
the system does not let them mount it.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
BURST = 200  # junk datagrams sent at once
SENDERS = 8  # ports the junk comes from
ANSWER_WITHIN = 1.0  # seconds, for a registration once the flood is handled
HANG_GUARD = 20.0  # seconds; only a server that is stuck takes this long


def flood(server: Server) -> None:
    """Sends the junk datagrams in bursts that the server's receive buffer holds, each once
    the server has taken the one before, so that it handles (and logs) every one of them even
    when it is slow (under a sanitizer); then waits until it has taken the last burst. The
    junk comes from several ports, which the system spreads over the server's workers, so
    that several of them log at once."""
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(SENDERS)]
    try:
        for n in range(JUNK):
            senders[n % SENDERS].sendto(b"junk %027d" % n, server.address)
            if n % BURST == BURST - 1:
                wait_for_empty_queue(server.process)
    finally:
        for sender in senders:
            sender.close()
    wait_for_empty_queue(server.process)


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


class FrozenFile:
    """A regular file whose writes are held while it is frozen; what its writers wrote once it
    answers is in written()."""

    def __init__(self) -> None:
        self._folder = tempfile.mkdtemp(prefix="circle-frozen-")
        self._mount = os.path.join(self._folder, "mount")
        self._backing = os.path.join(self._folder, "written")
        self._control = os.path.join(self._folder, "frozen")
        self.path = os.path.join(self._mount, "log")
        self._daemon: subprocess.Popen | None = None

    def __enter__(self) -> "FrozenFile":
        helper = os.environ.get("CIRCLE_FROZEN_FILE", "")
        if not helper or not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
            self._remove()
            raise unittest.SkipTest("no FUSE here for the frozen file")
        os.mkdir(self._mount)
        open(self._backing, "wb").close()
        self._daemon = subprocess.Popen(
            [helper, self._mount, self._backing, self._control],
            stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + HANG_GUARD
        while not os.path.ismount(self._mount):
            if self._daemon.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise unittest.SkipTest("the frozen file's filesystem could not be mounted")
            time.sleep(0.01)
        return self

    def freeze(self) -> None:
        open(self._control, "wb").close()

    def thaw(self) -> None:
        if os.path.exists(self._control):
            os.unlink(self._control)

    def written(self) -> bytes:
        with open(self._backing, "rb") as file:
            return file.read()

    def __exit__(self, *exc: object) -> None:
        self.thaw()
        if self._daemon is not None:
            self._daemon.terminate()
            try:
                self._daemon.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                self._daemon.kill()
                self._daemon.wait()
        # The daemon unmounts as it ends; should it not have, the mount goes now.
        subprocess.run(["fusermount3", "-u", "-z", self._mount], stderr=subprocess.DEVNULL,
                       check=False)
        self._remove()

    def _remove(self) -> None:
        shutil.rmtree(self._folder, ignore_errors=True)


def json_entries(text: bytes) -> list[dict]:
    """The entries of a JSON log, each line of which must be one whole entry."""
    return [json.loads(line) for line in text.splitlines()]


class FrozenLogFile(unittest.TestCase):
    def test_a_file_that_stops_answering_holds_only_the_log(self) -> None:
        with FrozenFile() as frozen:
            frozen.freeze()
            with open(frozen.path, "ab") as log_file:
                server = Server(stdout=log_file.fileno(), CIRCLE_LOG="~=WRN",
                                CIRCLE_LOG_FORMAT="limit=0").start()
            try:
                flood(server)
                self.assertTrue(registration_answered(server.port))
                # The file answers again: what was queued, then, at the next entry, the count
                # of what did not fit.
                frozen.thaw()
                deadline = time.monotonic() + HANG_GUARD
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                    while b"log entries lost" not in frozen.written():
                        self.assertLess(time.monotonic(), deadline, "no count of lost entries")
                        sender.sendto(b"more junk", server.address)
                        time.sleep(0.05)
            finally:
                server.stop()
            # Whole entries only, and the count where the gap is.
            entries = json_entries(frozen.written())
            lost = next(i for i, entry in enumerate(entries) if entry["_m"] == "log entries lost")
            self.assertEqual(entries[lost]["_l"], "WRN")
            self.assertGreater(entries[lost]["count"], 0)
            self.assertTrue(all(entry["_m"] == "decode message" for entry in entries[:lost]))

    def test_sigterm_stops_a_server_whose_log_file_is_frozen(self) -> None:
        with FrozenFile() as frozen, tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "state.db")
            frozen.freeze()
            with open(frozen.path, "ab") as log_file:
                server = Server(stdout=log_file.fileno(), CIRCLE_LOG="~=INF",
                                CIRCLE_SERVER_STATE=state).start()
            try:
                self.assertTrue(registration_answered(server.port))
                self.assertEqual(server.end(signal.SIGTERM, timeout=HANG_GUARD), 0)
            finally:
                server.stop()
            # It stopped in order: the registration is in the state file.
            with Server(CIRCLE_SERVER_STATE=state) as again:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                    client.settimeout(HANG_GUARD)
                    client.sendto(b"conn", again.address)
                    self.assertEqual(client.recvfrom(128)[0], b"1")


class StalledLogReader(unittest.TestCase):
    def test_a_reader_that_stops_reading(self) -> None:
        reader, writer = os.pipe()
        try:
            server = Server(stdout=writer, CIRCLE_LOG="~=WRN", CIRCLE_LOG_FORMAT="limit=0").start()
        finally:
            os.close(writer)
        port = server.port
        try:
            flood(server)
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
            flood(server)
            self.assertTrue(registration_answered(server.port))
            self.assertIsNone(server.process.poll())
        finally:
            server.stop()

    def test_a_stop_writes_the_counts_still_pending(self) -> None:
        # A flood that is still going on when the server stops: no later entry would carry
        # its count, so the stop writes it.
        server = Server(CIRCLE_LOG="~=WRN").start()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                for n in range(300):
                    sender.sendto(b"junk %d" % n, server.address)
            wait_for_empty_queue(server.process)
            self.assertEqual(server.end(signal.SIGTERM), 0, server.errors())
            entries = json_entries(server.output())
        finally:
            server.stop()
        self.assertEqual(entries[-1]["_m"], "log entries suppressed", entries[-3:])
        self.assertEqual(entries[-1]["message"], "decode message")
        decoded = sum(1 for entry in entries if entry["_m"] == "decode message")
        # The burst, and what the bucket refilled while the flood came in.
        self.assertTrue(100 <= decoded <= 110, decoded)
        self.assertGreater(entries[-1]["count"], 0)

    def test_the_client_ends_with_status_1_when_its_output_is_gone_or_full(self) -> None:
        def closed_pipe() -> int:
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        def full_device() -> int:
            return os.open("/dev/full", os.O_WRONLY)

        with Server() as server:
            for name, open_output in (("closed pipe", closed_pipe), ("/dev/full", full_device)):
                output = open_output()
                try:
                    result = subprocess.run(
                        [program("client"), f"-server={server.endpoint}", "-n=1"],
                        input=circles_input([(0, 0, 3, 4)]),
                        stdout=output,
                        stderr=subprocess.PIPE,
                        timeout=30,
                        env=environment(),
                    )
                finally:
                    os.close(output)
                self.assertEqual(result.returncode, 1, f"{name}: {result.stderr!r}")
                errors = json_entries(result.stderr)
                self.assertEqual([entry["_m"] for entry in errors], ["writing output"], name)


if __name__ == "__main__":
    unittest.main()
