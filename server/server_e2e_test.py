#!/usr/bin/env python3
"""End-to-end tests of the `server` program: its command line, its start-up failures and its
answers and event log over a real loopback socket.

The program's path comes from CIRCLE_SERVER (CTest sets it); without it the tests are skipped.
"""

from __future__ import annotations

import errno
import json
import os
import select
import socket
import subprocess
import time
import unittest

EXAMPLE = (b'{"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,'
           b'"Point2x":3,"Point2y":4,"Client":"0"}')
LISTING = ('  -addr string\n'
           '    \tset server IP address and port (default "127.0.0.1:6000")\n'
           '  -help\n'
           '    \tprint options list\n')
BANNER = 'server [options]\n\nAvailable options:\n'
START_TIMEOUT = 10.0  # seconds; sanitizer builds start slowly
REPLY_TIMEOUT = 5.0


def server_path() -> str:
    path = os.environ.get('CIRCLE_SERVER', '')
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest('CIRCLE_SERVER does not name the server program')
    return path


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def environment(log: str = '') -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith('CIRCLE_LOG')}
    if log:
        env['CIRCLE_LOG'] = log
    return env


def port_is_bound(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(('127.0.0.1', port))
        except OSError as error:
            return error.errno == errno.EADDRINUSE
        return False


class Server:
    """A running server on a free loopback port, killed when the test ends."""

    def __init__(self, test: unittest.TestCase, *args: str, log: str = '') -> None:
        self.port = free_port()
        self.address = f'127.0.0.1:{self.port}'
        self.process = subprocess.Popen(
            [server_path(), '-addr', self.address, *args], env=environment(log),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + START_TIMEOUT
        while not port_is_bound(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                test.fail(f'server did not start: {self.process.stderr.read()!r}')
            time.sleep(0.02)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.connect(('127.0.0.1', self.port))
        self.socket.settimeout(REPLY_TIMEOUT)
        test.addCleanup(self.socket.close)
        self._pending = b''
        self.stderr = b''

    def ask(self, payload: bytes) -> bytes:
        self.socket.send(payload)
        return self.socket.recv(128)

    def entry(self) -> dict:
        """The next event log entry on standard output, as a JSON object."""
        deadline = time.monotonic() + REPLY_TIMEOUT
        while b'\n' not in self._pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f'no log entry; so far {self._pending!r}')
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError(f'standard output ended; so far {self._pending!r}')
            self._pending += chunk
        line, self._pending = self._pending.split(b'\n', 1)
        return json.loads(line)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        if not self.process.stderr.closed:
            self.stderr += self.process.communicate()[1]


def run(*args: str, timeout: float = START_TIMEOUT) -> subprocess.CompletedProcess:
    return subprocess.run([server_path(), *args], env=environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, check=False)


class CommandLine(unittest.TestCase):

    def test_help_prints_the_options_and_serving_goes_on(self) -> None:
        server = Server(self, '-help')
        self.assertEqual(server.ask(b'conn'), b'0')
        server.stop()
        self.assertEqual(server.stderr.decode(), BANNER + LISTING)

    def test_h_prints_usage_and_ends(self) -> None:
        done = run('-h')
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr.decode(), f'Usage of {server_path()}:\n' + LISTING)
        self.assertEqual(done.stdout, b'')

    def test_rejected_option_ends_with_status_2(self) -> None:
        done = run('-port', '6000')
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), 'flag provided but not defined: -port\n'
                         f'Usage of {server_path()}:\n' + LISTING)
        self.assertEqual(done.stdout, b'')


class StartUpFailures(unittest.TestCase):

    def assert_fails(self, args: tuple[str, ...], message: str, error: str) -> None:
        done = run(*args)
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        entry = json.loads(lines[0])
        self.assertEqual((entry['_l'], entry['_m'], entry['error']), ('ERR', message, error))

    def test_port_already_bound(self) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(('127.0.0.1', 0))
            address = f'127.0.0.1:{taken.getsockname()[1]}'
            self.assert_fails(('-addr', address), 'creating listening connection',
                              f'listen udp {address}: bind: address already in use')

    def test_address_without_port(self) -> None:
        self.assert_fails(('-addr', '127.0.0.1'), 'resolving server address',
                          'address 127.0.0.1: missing port in address')


class Serving(unittest.TestCase):

    def test_registration_and_answer(self) -> None:
        server = Server(self)
        self.assertEqual(server.ask(b'conn'), b'0')
        self.assertEqual(server.ask(EXAMPLE), b'0,78.539816')
        # A re-send with a new counter is answered from the cache, whatever its points.
        resend = EXAMPLE.replace(b'"Globalpackage":0', b'"Globalpackage":1').replace(
            b'"Point2x":3', b'"Point2x":30')
        self.assertEqual(server.ask(resend), b'0,78.539816')

    def test_default_log_is_json_failures_only(self) -> None:
        server = Server(self)
        self.assertEqual(server.ask(b'conn'), b'0')
        # Neither the registration nor the answer is logged by default; the duplicate is.
        self.assertEqual(server.ask(EXAMPLE), b'0,78.539816')
        server.socket.send(EXAMPLE)
        entry = server.entry()
        self.assertEqual([entry[k] for k in ('_l', '_n', '_m', '_')],
                         ['ERR', '~', 'duplicate package', 'error'])
        self.assertEqual(list(entry)[:5], ['_t', '_p', '_l', '_n', '_m'])
        self.assertEqual(entry['_p'], str(server.process.pid))

        # A request longer than the receive buffer arrives cut and is not answered.
        big = b'-' + b'9' * 18
        cut = EXAMPLE.replace(b'"Point1x":0', b'"Point1x":' + big).replace(
            b'"Point1y":0', b'"Point1y":' + big).replace(b'"Point2x":3', b'"Point2x":' + big)
        self.assertGreater(len(cut), 128)
        server.socket.send(cut)
        entry = server.entry()
        self.assertEqual((entry['_l'], entry['_m']), ('ERR', 'decode message'))
        self.assertIn('error', entry)

    def test_progress_entries_at_info(self) -> None:
        server = Server(self, log='*=INF')
        self.assertEqual(server.entry()['_m'], 'server listens incoming messages from clients')
        self.assertEqual(server.ask(b'conn'), b'0')
        entry = server.entry()
        self.assertEqual((entry['_l'], entry['_m'], entry['_']), ('INF', 'new client', 0))
        self.assertEqual(server.ask(EXAMPLE), b'0,78.539816')
        entry = server.entry()
        local = '%s:%d' % server.socket.getsockname()
        self.assertEqual((entry['_m'], entry['result'], entry['client']),
                         ('successful interaction to client', 78.53981633974483, local))


if __name__ == '__main__':
    unittest.main()
