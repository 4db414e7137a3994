#!/usr/bin/env python3
"""Requests through a lossy network, end to end: the real server behind the relay at 20%
loss, 10% duplication and 10% reordering in both directions, and four real clients at once,
three circles each.

Every lost or held-back datagram costs its client one 5-second re-send period, so the run
takes about 25 seconds with the seed below (the clients run side by side; the slowest one
sets the time). With this seed the relay drops 3, duplicates 3 and holds back 1 datagram on
the way up, and drops 3, duplicates 3 and holds back 5 on the way down.

The relay spares the first datagram of each client in each direction: the registration and
its reply. A client sends its registration once and, without a reply within 5 s, ends with
status 1; that is its designed answer to a lost registration, not a fault of the request
path under test, and sparing it keeps every run the same length, where retrying the client
run would not.
"""

from __future__ import annotations

import concurrent.futures
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import Server, circles_input, expected_output, log_entries, run_client  # noqa: E402
from relay import Faults, Relay  # noqa: E402

SEED = 8
FAULTS = Faults(drop=0.2, dup=0.1, reorder=0.1)
# Longer than the re-send period, so that a held-back request is overtaken by its own
# re-send and reaches the server stale.
HOLD = 6.0
CLIENTS = 4
REQUESTS = 3


def circles_of(client: int) -> list[tuple[int, int, int, int]]:
    """Distinct circles for every client and request, so a misrouted answer shows."""
    return [
        (client, -request, client + request + 1, 2 * client + 3) for request in range(REQUESTS)
    ]


class LossyNetworkTest(unittest.TestCase):
    def test_every_client_prints_every_area_once_in_order(self) -> None:
        started = time.monotonic()
        with Server(CIRCLE_LOG="~=ERR") as server, Relay(
            server.address, up=FAULTS, down=FAULTS, seed=SEED, hold=HOLD, spare=1
        ) as relay:
            endpoint = "%s:%d" % relay.address[:2]
            with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
                runs = [
                    pool.submit(
                        run_client,
                        [f"-server={endpoint}", f"-n={REQUESTS}"],
                        circles_input(circles_of(client)),
                        timeout=120,
                    )
                    for client in range(CLIENTS)
                ]
                results = [run.result() for run in runs]
            # Held-back datagrams still reach the server (as stale ones) before it is read.
            deadline = time.monotonic() + HOLD + 1
            while relay.held and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            server_log = log_entries(server.output())
            self.assertTrue(server.alive(), server.errors())
            self.assertEqual(server.errors(), "")
        elapsed = time.monotonic() - started

        for client, result in enumerate(results):
            with self.subTest(client=client):
                self.assertEqual(result.stdout, expected_output(circles_of(client)))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
        self.assertEqual(relay.clients, CLIENTS)

        # The server drops every extra copy made on the way up; a held-back copy overtaken
        # by a newer request is dropped as well, and nothing else is.
        self.assertEqual({entry["_m"] for entry in server_log}, {"duplicate package"})
        dropped = len(server_log)
        self.assertGreater(relay.up.duplicated, 0)
        self.assertGreaterEqual(dropped, relay.up.duplicated)
        self.assertLessEqual(dropped, relay.up.duplicated + relay.up.delayed)

        print(
            f"\n{CLIENTS} clients x {REQUESTS} requests, seed {SEED}, {elapsed:.1f} s;"
            f" up {relay.up}; down {relay.down};"
            f" server dropped {dropped} duplicate datagrams",
            file=sys.stderr,
        )


if __name__ == "__main__":
    unittest.main()
