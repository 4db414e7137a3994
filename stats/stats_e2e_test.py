#!/usr/bin/env python3
"""circle-stats against the real server: its table's figures are the scrape's, a second
apart for the rates; -watch shows a table a second; an endpoint where nothing listens, an
address that is none and a command line with two are each told in one clear line, with exit
status 1 (2 for the command line)."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from programs import (  # noqa: E402
    START_TIMEOUT,
    MetricsServer,
    free_tcp_port,
    metric_samples,
    outcome,
    program,
    request,
    scrape,
)

CIRCLE = (0, 0, 3, 4)


def table_rows(table: str) -> dict[str, list[str]]:
    """The rows of a table by their label: the fields after it, parted by two blanks or more."""
    rows = {}
    for line in table.splitlines()[2:]:
        label, *fields = re.split(r"\s{2,}", line.strip())
        rows[label] = fields
    return rows


def number(field: str) -> float:
    return float(field.replace(" ", ""))


class LiveServer(unittest.TestCase):
    def setUp(self) -> None:
        self.server = MetricsServer(self, CIRCLE_SERVER_MEMORY="64M")
        self.metrics_port = self.server.metrics_port
        self.endpoint = f"127.0.0.1:{self.metrics_port}"

    def send_known_traffic(self) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.connect(self.server.address)
            sock.settimeout(5)
            for number_given in range(3):
                sock.send(b"conn")
                self.assertEqual(sock.recv(128), str(number_given).encode())
            for counter in range(5):
                sock.send(request(0, counter, CIRCLE, "0"))
                sock.recv(128)
            sock.send(request(0, 0, CIRCLE, "0"))  # a duplicate
            sock.send(b"junk")
            sock.send(b"conn")
            sock.recv(128)  # answered after the two drops: they are counted

    def test_the_tables_figures_are_the_scrapes(self) -> None:
        self.send_known_traffic()
        done = subprocess.run([program("stats"), self.endpoint], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        values = metric_samples(scrape(self.metrics_port))
        rows = table_rows(done.stdout)
        self.assertRegex(done.stdout.splitlines()[0],
                         rf"^circle server \d+\.\d+\.\d+ at {re.escape(self.endpoint)}: \d+ "
                         r"workers?, clients kept in memory only, up \d+ s$")
        self.assertEqual(number(rows["clients"][0]), values["circle_server_clients"])
        for label, outcomes in (("answers", ("computed", "answered_from_cache")),
                                ("computed", ("computed",)),
                                ("from the cache", ("answered_from_cache",)),
                                ("registrations", ("registered",)),
                                ("duplicate", ("duplicate",)),
                                ("undecodable", ("undecodable",))):
            with self.subTest(label):
                self.assertEqual(number(rows[label][0]),
                                 sum(values[outcome(o)] for o in outcomes))
                # Nothing came in the second between the two scrapes.
                self.assertEqual(rows[label][1], "0")
        self.assertEqual(number(rows["dropped"][0]), 2)
        self.assertEqual(number(rows["registrations"][0]), 4)
        memory, bound = rows["memory"]
        self.assertAlmostEqual(float(memory.split()[0]) * 1024 ** ["B", "KiB", "MiB"].index(
            memory.split()[1]), values["circle_server_memory_bytes"], delta=0.06 * 1024 ** 2)
        self.assertTrue(bound.startswith("of 64.0 MiB ("), bound)
        self.assertEqual(number(rows["log entries lost"][0]),
                         values["circle_server_log_entries_lost_total"])

    def test_watch_shows_a_table_every_second(self) -> None:
        watching = subprocess.Popen([program("stats"), "-watch", self.endpoint],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(watching.wait)
        self.addCleanup(watching.kill)
        began = time.monotonic()
        headings = 0
        while headings < 3:
            line = watching.stdout.readline()
            if not line:
                self.fail(f"the output ended: {watching.stderr.read()}")
            headings += line.startswith("circle server ")
        # Three tables: two seconds after the first, which takes one.
        self.assertLess(time.monotonic() - began, 3 + START_TIMEOUT / 4)
        watching.send_signal(signal.SIGINT)


class Refusals(unittest.TestCase):
    def test_each_is_one_clear_line(self) -> None:
        nothing = f"127.0.0.1:{free_tcp_port()}"
        cases = [
            ("nothing listening", [nothing], 1, rf"^stats: GET http://{nothing}/metrics: .+ "
             rf"\(is a server serving its metrics there, with "
             rf"CIRCLE_SERVER_METRICS={nothing}\?\)\n$"),
            ("not an address", ["localhost:9464/x"], 1,
             r'^stats: "localhost:9464/x" is not an address and port such as '
             r"127\.0\.0\.1:9464\n$"),
            ("two addresses", [nothing, nothing], 2, r"^one ADDRESS:PORT at most, not 2\n"),
            ("an option it does not know", ["-wait"], 2,
             r"^flag provided but not defined: -wait\n"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                done = subprocess.run([program("stats"), *args], capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual((done.returncode, done.stdout), (status, ""))
                self.assertRegex(done.stderr, message)

    def test_help_names_the_default_endpoint(self) -> None:
        done = subprocess.run([program("stats"), "-help"], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stderr.startswith("stats [options] [ADDRESS:PORT]\n"), done.stderr)
        self.assertIn("127.0.0.1:9464 unless given", done.stderr)
        self.assertIn("  -watch\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
