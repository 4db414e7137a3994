#!/usr/bin/env python3
"""The junk sender asked for more than it can send still ends at its time: at a rate far
above what one socket takes, it sends what it can and stops when its run is over, rather
than falling further behind at every tick and running on for ever."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import unittest

RUN_MS = 300
# Far more than the run's length, far less than a sender that never catches up would need.
HANG_GUARD = 60.0  # seconds


class JunkSender(unittest.TestCase):

    def test_a_rate_beyond_reach_ends_at_its_time(self) -> None:
        path = os.environ.get("JUNK_SENDER", "")
        if not path:
            self.skipTest("JUNK_SENDER is not set")
        # A socket that never reads: the datagrams are dropped once its buffer is full.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 0))
            done = subprocess.run(
                [path, "-server", "127.0.0.1:%d" % sink.getsockname()[1], "-kind", "junk",
                 "-rate", "400000000", "-ms", str(RUN_MS)],
                capture_output=True, timeout=HANG_GUARD, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = re.fullmatch(rb"result kind=junk rate=400000000 sent=(\d+) failures=\d+ "
                              rb"seconds=([\d.]+)\n", done.stdout)
        self.assertIsNotNone(result, done.stdout)
        self.assertGreater(int(result.group(1)), 0)
        # Its own account of the run: the time asked, and not a tick's catching up more.
        self.assertLess(float(result.group(2)), RUN_MS / 1000 + 0.5)


if __name__ == "__main__":
    unittest.main()
