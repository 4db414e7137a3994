#!/usr/bin/env python3
"""Hostile command lines for both programs and hostile standard input for the client, against
the real programs: each run ends by itself, within its time-out, with a clear message and
the exit status the programs promise (0 for a normal end or "-h", 1 for a failed start-up or
registration, 2 for a rejected command line); no crash, no hang, and every event-log entry
is a whole JSON object in valid UTF-8, whatever bytes it had to name."""

from __future__ import annotations

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import (  # noqa: E402
    PROMPT_CENTRE,
    PROMPT_POINT,
    Server,
    area_text,
    environment,
    free_udp_port,
    log_entries,
    program,
    run_client,
    without_log,
)

TIMEOUT = 20
LONG = 100_000  # a long argument, under the system's limit for one argument


def run(name: str, args: list[str | bytes], stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run(
        [program(name), *args],
        input=stdin,
        capture_output=True,
        timeout=TIMEOUT,
        env=environment(),
    )


# name, arguments, exit status, and what must say why: for status 2 the first line on
# standard error, for status 1 the one event-log entry's message, for status 0 the start of
# standard error.
SERVER_COMMAND_LINES = [
    ("empty address", ["-addr="], 1, "resolving server address"),
    ("address without port", ["-addr=127.0.0.1"], 1, "resolving server address"),
    ("port out of range", ["-addr=127.0.0.1:65536"], 1, "resolving server address"),
    ("huge port", ["-addr=127.0.0.1:" + "9" * LONG], 1, "resolving server address"),
    ("long host", ["-addr=" + "a" * LONG + ":6000"], 1, "resolving server address"),
    ("non-UTF-8 host", [b"-addr=\xff\xfe:6000"], 1, "resolving server address"),
    ("address not local", ["-addr=192.0.2.1:6000"], 1, "creating listening connection"),
    ("missing value", ["-addr"], 2, "flag needs an argument: -addr"),
    ("unknown option", ["-port=1"], 2, "flag provided but not defined: -port"),
    ("long unknown option", ["-" + "x" * LONG], 2, "flag provided but not defined: -" + "x" * LONG),
    ("non-UTF-8 option", [b"-\xff\xfe"], 2, b"flag provided but not defined: -\xff\xfe"),
    ("three dashes", ["---addr=x"], 2, "bad flag syntax: ---addr=x"),
    ("equals after dash", ["-=x"], 2, "bad flag syntax: -=x"),
    ("bad boolean", ["-help=maybe"], 2, 'invalid boolean value "maybe" for -help: parse error'),
    ("empty boolean", ["-help="], 2, 'invalid boolean value "" for -help: parse error'),
    ("h", ["-h"], 0, "Usage of "),
]

CLIENT_COMMAND_LINES = [
    ("empty count", ["-n="], 2, 'invalid value "" for flag -n: parse error'),
    ("negative count", ["-n=-1"], 2, 'invalid value "-1" for flag -n: parse error'),
    (
        "count beyond 64 bits",
        ["-n=18446744073709551616"],
        2,
        'invalid value "18446744073709551616" for flag -n: value out of range',
    ),
    (
        "huge count",
        ["-n=" + "9" * LONG],
        2,
        'invalid value "' + "9" * LONG + '" for flag -n: value out of range',
    ),
    ("prefix without digits", ["-n=0x"], 2, 'invalid value "0x" for flag -n: parse error'),
    # A byte that is not UTF-8 is quoted as an escape, so the message stays readable.
    ("non-UTF-8 count", [b"-n=\xff"], 2, 'invalid value "\\xff" for flag -n: parse error'),
    ("missing value", ["-n"], 2, "flag needs an argument: -n"),
    ("unknown option", ["-count=3"], 2, "flag provided but not defined: -count"),
    (
        "long unknown option",
        ["--" + "y" * LONG],
        2,
        "flag provided but not defined: -" + "y" * LONG,
    ),
    ("empty server", ["-server="], 1, "resolving server address"),
    ("server without port", ["-server=127.0.0.1"], 1, "resolving server address"),
    ("huge port", ["-server=127.0.0.1:" + "9" * LONG], 1, "resolving server address"),
    ("long host", ["-server=" + "b" * LONG + ":6000"], 1, "resolving server address"),
    ("non-UTF-8 host", [b"-server=\xfe\xff:6000"], 1, "resolving server address"),
    ("help wins", ["-help", "-server=", "-n=1"], 0, "client [options]"),
    ("h", ["-h", "-server="], 0, "Usage of "),
]


def as_bytes(text: str | bytes) -> bytes:
    return text if isinstance(text, bytes) else text.encode()


class CommandLineTest(unittest.TestCase):
    def check(self, name: str, args: list, status: int, why: str | bytes) -> None:
        result = run(name, args)
        self.assertEqual(result.returncode, status, result.stderr[:300] + result.stdout[:300])
        entries = log_entries(result.stdout)
        if status == 2:
            first, _, rest = result.stderr.partition(b"\n")
            self.assertEqual(first, as_bytes(why))
            self.assertTrue(rest.startswith(b"Usage of " + program(name).encode() + b":\n"))
            self.assertEqual(result.stdout, b"")
        elif status == 1:
            self.assertEqual([entry["_m"] for entry in entries], [why])
            self.assertTrue(entries[0].get("error"), "the entry says what failed")
            self.assertEqual(result.stderr, b"")
        else:
            self.assertTrue(result.stderr.startswith(as_bytes(why)), result.stderr[:200])
            self.assertEqual(result.stdout, b"")

    def test_server(self) -> None:
        for case, args, status, why in SERVER_COMMAND_LINES:
            with self.subTest(case):
                self.check("server", args, status, why)

    def test_client(self) -> None:
        nobody = free_udp_port()
        cases = CLIENT_COMMAND_LINES + [
            (
                "nothing listens",
                [f"-server=127.0.0.1:{nobody}", "-n=1"],
                1,
                "receiving answer from server",
            ),
        ]
        for case, args, status, why in cases:
            with self.subTest(case):
                self.check("client", args, status, why)


def junk_lines(count: int, length: int) -> bytes:
    """Lines of random bytes none of which can start, continue or separate a number."""
    alphabet = bytes(b for b in range(256) if b not in b"0123456789+- \t\n\v\f\r")
    rng = random.Random(5)
    return b"".join(
        bytes(rng.choice(alphabet) for _ in range(length)) + b"\n" for _ in range(count)
    )


P1, P2 = PROMPT_CENTRE, PROMPT_POINT
AREA = area_text(0, 0, 3, 4).encode() + b"\n"
# name, standard input, expected standard output without the event log, expected messages of
# the event log. Every run asks for 3 circles and so ends at the end of its input.
STREAMS = [
    ("empty", b"", P1, []),
    ("no final line end", b"0 0 3 4", P1 + P2 + b"\n" + AREA + P1, []),
    ("carriage returns", b"0 0\r\n3 4\r\n", P1 + P2 + b"\n" + AREA + P1, []),
    (
        "NUL in place of a number",
        b"0 0\n\x003 4\n1 1 2 2\n",
        P1 + P2 + P2 + b"\n" + area_text(0, 0, 1, 1).encode() + b"\n" + P1 + P2,
        ["reading input"],
    ),
    ("NUL bytes only", b"\x00" * 1000, P1 + P1, ["reading input"]),
    (
        "binary junk",
        junk_lines(20, 3000) + b"0 0 3 4\n",
        P1 * 21 + P2 + b"\n" + AREA + P1,
        ["reading input"] * 20,
    ),
    (
        "very long line",
        b"x" * 1_000_000 + b"\n0 0 3 4\n",
        P1 + P1 + P2 + b"\n" + AREA + P1,
        ["reading input"],
    ),
    (
        "very long number",
        b"9" * LONG + b" 0 0 0\n",
        P1 + P2 + b"\n" + area_text(2**63 - 1, 0, 0, 0).encode() + b"\n" + P1,
        [],
    ),
    (
        "numbers too long for one request",
        b" ".join([b"-" + b"9" * 30] * 4) + b"\n0 0 3 4\n",
        P1 + P2 + b"\n" + P1 + P2 + b"\n" + AREA + P1,
        ["request too long"],
    ),
    ("fraction", b"1.5 2\n0 0 3 4\n", P1 + P1 + P2 + b"\n" + AREA + P1, ["reading input"]),
]


class StandardInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.server.stop()

    def test_client_streams(self) -> None:
        for case, stdin, output, messages in STREAMS:
            with self.subTest(case):
                result = run_client([f"-server={self.server.endpoint}", "-n=3"], stdin, TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stdout[-500:])
                self.assertEqual(without_log(result.stdout), output)
                entries = log_entries(result.stdout)
                self.assertEqual([entry["_m"] for entry in entries], messages)
                for entry in entries:
                    if entry["_m"] == "request too long":
                        self.assertEqual(entry["limit"], 128)
                        self.assertGreater(entry["bytes"], 128)
                    else:
                        # What was found is named, a long token shortened.
                        self.assertTrue(0 < len(entry["error"]) < 500, entry["error"])
                self.assertEqual(result.stderr, b"")
        self.assertTrue(self.server.alive(), self.server.errors())
        self.assertEqual(self.server.errors(), "")

    def test_largest_count_ends_at_the_end_of_input(self) -> None:
        result = run_client(
            [f"-server={self.server.endpoint}", "-n=18446744073709551615"], b"0 0 3 4\n", TIMEOUT
        )
        self.assertEqual((result.returncode, result.stdout), (0, P1 + P2 + b"\n" + AREA + P1))


if __name__ == "__main__":
    unittest.main()
