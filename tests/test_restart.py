#!/usr/bin/env python3
"""The server killed and started again on its state file: its clients go on being answered.

- A client run answers its first pass; the server is killed (SIGKILL, or stopped with SIGTERM,
  which logs "server stops") and started again on the same port and state file; the run's
  second pass is answered exactly and the run ends with status 0. The next registration gets
  the next number, not 0.
- A flood of registrations from several sockets, the server killed in the middle of it: after
  the restart, every number a socket got a reply for is known, from that socket.
- Clients registered with one number of workers, the server restarted with another: the
  system spreads them over the workers anew, and every one is still answered.
"""

from __future__ import annotations

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

REPLY_TIMEOUT = 5.0  # seconds, a guard against a hang
CIRCLES = [(0, 0, 3, 4), (1, 1, 4, 5)]


class StateFolder(unittest.TestCase):
    """State files in a folder of the test's own."""

    def setUp(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.files = 0

    def new_state(self) -> str:
        self.files += 1
        return os.path.join(self.folder, f"state{self.files}.db")

    def server(self, state: str, port: int = 0, **settings: str) -> programs.Server:
        """A running server on `state`, on `port` or a free one, with `settings` besides;
        killed at the end."""
        server = programs.Server(port=port, CIRCLE_SERVER_STATE=state, CIRCLE_LOG="~=INF",
                                 **settings)
        self.addCleanup(server.stop)
        return server.start()


def entries(server: programs.Server) -> list[dict]:
    return programs.log_entries(server.output())


class ClientAcrossARestart(StateFolder):

    def test_the_second_pass_is_answered_by_the_restarted_server(self) -> None:
        for name, stop in (("killed", signal.SIGKILL), ("stopped", signal.SIGTERM)):
            with self.subTest(name):
                self.run_across(stop, self.new_state())

    def run_across(self, stop: int, state: str) -> None:
        first = self.server(state)
        run = subprocess.Popen([programs.program("client"), "-server", first.endpoint, "-n",
                                str(len(CIRCLES))],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=programs.environment())
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        run.stdin.write(programs.circles_input(CIRCLES[:1]))
        run.stdin.flush()
        expected_first = programs.expected_output(CIRCLES[:1])
        out = b""
        deadline = time.monotonic() + REPLY_TIMEOUT
        while len(out) < len(expected_first) and time.monotonic() < deadline:
            if select.select([run.stdout], [], [], 0.1)[0]:
                out += os.read(run.stdout.fileno(), 4096)
        # The next pass's prompts may follow at once.
        self.assertTrue(out.startswith(expected_first), out)

        status = first.end(stop)
        if stop == signal.SIGTERM:
            self.assertEqual(status, 0)
            last = entries(first)[-1]
            self.assertEqual((last["_l"], last["_m"], last["signal"]),
                             ("INF", "server stops", "SIGTERM"))
        else:
            self.assertEqual(status, -signal.SIGKILL)

        second = self.server(state, first.port)
        rest, errors = run.communicate(programs.circles_input(CIRCLES[1:]), timeout=30)
        self.assertEqual(run.returncode, 0, errors)
        self.assertEqual(out + rest, programs.expected_output(CIRCLES))
        # The restarted server answered it as the client it had registered before.
        answered = second.entries_with("successful interaction to client")
        self.assertEqual(len(answered), 1, entries(second))

        # And it numbers on after what it had given out.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as newcomer:
            newcomer.settimeout(REPLY_TIMEOUT)
            newcomer.connect(second.address)
            newcomer.send(b"conn")
            self.assertEqual(newcomer.recv(128), b"1")


class FloodAcrossAKill(StateFolder):
    SOCKETS = 4
    IN_FLIGHT = 16  # registrations per socket sent before its replies are read
    KILL_AFTER = 400  # replies

    def test_every_number_replied_is_known_after_the_restart(self) -> None:
        state = self.new_state()
        first = self.server(state)
        senders = []
        for _ in range(self.SOCKETS):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sender.close)
            sender.connect(first.address)
            senders.append(sender)
        given: dict[int, list[int]] = {i: [] for i in range(self.SOCKETS)}

        def read_replies(i: int, timeout: float) -> bool:
            """Takes the replies waiting on sender i; False once the server is gone."""
            while select.select([senders[i]], [], [], timeout)[0]:
                try:
                    given[i].append(int(senders[i].recv(128)))
                except ConnectionRefusedError:
                    return False
                timeout = 0
            return True

        killed = False
        deadline = time.monotonic() + 30
        while not killed and time.monotonic() < deadline:
            for i, sender in enumerate(senders):
                for _ in range(self.IN_FLIGHT):
                    sender.send(b"conn")
            for i in range(self.SOCKETS):
                read_replies(i, 0.05)
                if sum(len(numbers) for numbers in given.values()) >= self.KILL_AFTER:
                    # In the middle of the flood: the other sockets' registrations are on
                    # their way or in the server's hands.
                    first.end(signal.SIGKILL)
                    killed = True
                    break
        self.assertTrue(killed, "the flood got too few replies to be worth a kill")
        # Replies that were sent before the kill are still in the sockets' buffers.
        for i in range(self.SOCKETS):
            read_replies(i, 0.2)
        replied = sorted(number for numbers in given.values() for number in numbers)
        self.assertEqual(len(replied), len(set(replied)), "a number was given out twice")

        second = self.server(state, first.port)
        for i, sender in enumerate(senders):
            sender.connect(second.address)
            sender.settimeout(REPLY_TIMEOUT)
            numbers = given[i]
            # In windows that the socket's receive buffer takes whole.
            for start in range(0, len(numbers), 64):
                window = numbers[start:start + 64]
                for number in window:
                    sender.send(programs.request(0, 0, (0, 0, 3, 4), str(number)))
                for number in window:
                    self.assertEqual(sender.recv(128), b"0,78.539816",
                                     f"client {number} of socket {i} is unknown after the restart")
        # The next number is after every one replied.
        senders[0].send(b"conn")
        self.assertGreater(int(senders[0].recv(128)), replied[-1])


class AnotherNumberOfWorkers(StateFolder):
    CLIENTS = 48

    def test_every_client_is_answered_after_a_restart_with_other_workers(self) -> None:
        state = self.new_state()
        for before, after in (("1", "4"), ("4", "3")):
            with self.subTest(before=before, after=after):
                first = self.server(state, CIRCLE_SERVER_WORKERS=before)
                clients = []
                for _ in range(self.CLIENTS):
                    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.addCleanup(client.close)
                    client.settimeout(REPLY_TIMEOUT)
                    client.connect(first.address)
                    client.send(b"conn")
                    clients.append((client, int(client.recv(128))))
                self.assertEqual(first.end(signal.SIGTERM), 0)

                second = self.server(state, first.port, CIRCLE_SERVER_WORKERS=after)
                for client, number in clients:
                    client.send(programs.request(0, 0, (0, 0, 3, 4), str(number)))
                for client, number in clients:
                    self.assertEqual(client.recv(128), b"0,78.539816",
                                     f"client {number} is unknown with {after} workers")
                self.assertEqual(second.end(signal.SIGTERM), 0)
                stops = [e for e in entries(second) if e["_m"] == "server stops"]
                self.assertEqual(len(stops), 1, "one \"server stops\" for every worker")


if __name__ == "__main__":
    unittest.main()
