#!/usr/bin/env python3
"""End-to-end tests of the `server` program: its command line, its start-up failures and its
answers and event log over a real loopback socket.

The program's path comes from CIRCLE_SERVER (CTest sets it); without it the tests are skipped.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

# The end-to-end tests' shared helpers live beside the tests of both programs together.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import programs  # noqa: E402

EXAMPLE = (b'{"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,'
           b'"Point2x":3,"Point2y":4,"Client":"0"}')
LISTING = ('  -addr string\n'
           '    \tset server IP address and port (default "127.0.0.1:6000")\n'
           '  -help\n'
           '    \tprint options list\n')
BANNER = 'server [options]\n\nAvailable options:\n'
START_TIMEOUT = 10.0  # seconds; sanitizer builds start slowly
REPLY_TIMEOUT = 5.0


class Server(programs.Server):
    """The shared running server with a socket connected to it and its event log read entry
    by entry, killed when the test ends."""

    def __init__(self, test: unittest.TestCase, *args: str, log: str = '',
                 **settings: str) -> None:
        super().__init__(*args, **({'CIRCLE_LOG': log} if log else {}), **settings)
        test.addCleanup(self.stop)
        self.start()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.connect(self.address)
        self.socket.settimeout(REPLY_TIMEOUT)
        test.addCleanup(self.socket.close)
        self._read = 0

    def ask(self, payload: bytes) -> bytes:
        self.socket.send(payload)
        return self.socket.recv(128)

    def entry(self) -> dict:
        """The next event log entry on standard output, as a JSON object, passing over what
        the server says about the machine (programs.MACHINE_NOTICES)."""
        while True:
            entry = self.any_entry()
            if entry.get('_m') not in programs.MACHINE_NOTICES:
                return entry

    def any_entry(self) -> dict:
        """The next event log entry on standard output, as a JSON object."""
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            # Whether the server has ended is asked before its output is read, so that a last
            # line written just before the end is not missed.
            ended = not self.alive()
            pending = self.output()[self._read:]
            if b'\n' in pending:
                break
            if ended:
                raise AssertionError(f'standard output ended; so far {pending!r}')
            if time.monotonic() > deadline:
                raise AssertionError(f'no log entry; so far {pending!r}')
            time.sleep(0.01)
        line = pending.split(b'\n', 1)[0]
        self._read += len(line) + 1
        return json.loads(line)


def run(*args: str, timeout: float = START_TIMEOUT, **settings: str) -> subprocess.CompletedProcess:
    return subprocess.run([programs.program('server'), *args],
                          env=programs.environment(**settings), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, check=False)


def state_file(path: str, *statements: str) -> None:
    """A state file at `path` of schema version 1, as a server wrote it before it kept the
    clients' last activity (it upgrades such a file when it opens it), then `statements` run
    on it."""
    with sqlite3.connect(path) as db:
        db.executescript('CREATE TABLE clients (number INTEGER PRIMARY KEY NOT NULL, '
                         'address TEXT NOT NULL) STRICT;'
                         'PRAGMA application_id = 1128878659; PRAGMA user_version = 1;'
                         + ''.join(statements))
    db.close()


class CommandLine(unittest.TestCase):

    def test_help_prints_the_options_and_serving_goes_on(self) -> None:
        server = Server(self, '-help')
        # The listing is written before the first datagram is read, so it is whole by now.
        self.assertEqual(server.ask(b'conn'), b'0')
        self.assertEqual(server.errors(), BANNER + LISTING)

    def test_h_prints_usage_and_ends(self) -> None:
        done = run('-h')
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr.decode(),
                         f'Usage of {programs.program("server")}:\n' + LISTING)
        self.assertEqual(done.stdout, b'')

    def test_rejected_option_ends_with_status_2(self) -> None:
        done = run('-port', '6000')
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), 'flag provided but not defined: -port\n'
                         f'Usage of {programs.program("server")}:\n' + LISTING)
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
                              f'bind to {address}: Address already in use')

    def test_address_without_port(self) -> None:
        self.assert_fails(('-addr', '127.0.0.1'), 'resolving server address',
                          'resolve "127.0.0.1": no ":port" after the host')

    def test_state_file_that_cannot_be_used(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            def path(name: str) -> str:
                return os.path.join(folder, name)
            os.mkdir(path('folder'))
            with open(path('junk'), 'wb') as junk:
                junk.write(b'x' * 4096)
            state_file(path('newer.db'), 'PRAGMA user_version = 3;')
            state_file(path('gap.db'), "INSERT INTO clients VALUES (0, '127.0.0.1:1'),"
                                       " (2, '127.0.0.1:2');")
            state_file(path('name.db'), "INSERT INTO clients VALUES (0, 'localhost:1');")
            held = programs.Server(CIRCLE_SERVER_STATE=path('held.db'))
            self.addCleanup(held.stop)
            held.start()
            refusals = [
                ('folder', 'cannot open it: unable to open database file (Is a directory)'),
                ('missing/state.db', 'cannot open it: No such file or directory'),
                ('junk', 'is not a circle state file: file is not a database'),
                ('newer.db', "its schema version 3 is newer than this program's 2 (run the newer "
                             "server that wrote it, or restore a copy made before it)"),
                ('gap.db', 'client 2: the numbers stored are not 0, 1, 2, ... without a gap'),
                ('name.db', 'client 0: resolve "localhost:1": "localhost" is not an IP address'),
                ('held.db', 'held by another process (a server already uses it)'),
            ]
            for name, reason in refusals:
                with self.subTest(name):
                    done = run('-addr', '127.0.0.1:0', CIRCLE_SERVER_STATE=path(name))
                    self.assertEqual(done.returncode, 1)
                    entries = programs.log_entries(done.stdout)
                    self.assertEqual(len(entries), 1, done.stdout)
                    self.assertEqual((entries[0]['_l'], entries[0]['_m'], entries[0]['error']),
                                     ('ERR', 'opening state',
                                      f'state file "{path(name)}": {reason}'))
            # The refused servers left the held file alone: its server serves on.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.settimeout(REPLY_TIMEOUT)
                client.connect(held.address)
                client.send(b'conn')
                self.assertEqual(client.recv(128), b'0')

    def test_a_folder_the_server_cannot_write_to_is_named(self) -> None:
        # Root writes anywhere: the server runs as nobody in a folder that only root writes to.
        if os.geteuid() != 0 or shutil.which('setpriv') is None:
            self.skipTest('needs root and setpriv to run the server as another user')
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            cases = [('log mode', 'state1.db', True, False),
                     ('rollback mode', 'state2.db', False, False),
                     ('no lock file yet', 'state3.db', True, True)]
            for name, file, wal, without_lock in cases:
                with self.subTest(name):
                    path = os.path.join(folder, file)
                    state_file(path)
                    if wal:
                        with sqlite3.connect(path) as db:
                            db.execute('PRAGMA journal_mode = WAL')
                        db.close()
                    os.chmod(path, 0o666)
                    if not without_lock:
                        open(path + '-lock', 'w').close()
                    done = subprocess.run(
                        ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups',
                         programs.program('server'), '-addr', '127.0.0.1:0'],
                        env=programs.environment(CIRCLE_SERVER_STATE=path),
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
                    self.assertEqual(done.returncode, 1, done)
                    entries = programs.log_entries(done.stdout)
                    self.assertEqual([e['_m'] for e in entries], ['opening state'])
                    error = entries[0]['error']
                    self.assertNotIn('not a circle state file', error)
                    if without_lock:
                        self.assertEqual(error, f'state file "{path}": cannot open its lock file '
                                                f'"{path}-lock": Permission denied')
                    else:
                        self.assertIn(f'this user cannot create files in its folder "{folder}"',
                                      error)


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
        # It names its sender, as the other entries a sender causes do, and carries no call
        # stack, which would be the receive loop's own frames.
        self.assertEqual(entry['client'], '%s:%d' % server.socket.getsockname())
        self.assertNotIn('_c', entry)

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


def read_logfmt(line: str) -> dict[str, str]:
    """One logfmt line as a log shipper reads it: items parted by blanks, each key=value,
    the value bare up to the next blank or in double quotes with JSON's escapes."""
    items: dict[str, str] = {}
    at = 0
    while at < len(line):
        equals = line.index('=', at)
        key = line[at:equals]
        if ' ' in key or '"' in key or key in items:
            raise AssertionError(f'key {key!r} in {line!r}')
        at = equals + 1
        if line.startswith('"', at):
            # A JSON string's escapes read back as JSON reads them.
            decoder = json.JSONDecoder()
            value, at = decoder.raw_decode(line, at)
        else:
            end = line.find(' ', at)
            end = len(line) if end < 0 else end
            value, at = line[at:end], end
        items[key] = value
        if at < len(line):
            if line[at] != ' ':
                raise AssertionError(f'no blank after {key} in {line!r}')
            at += 1
    return items


class LogfmtLayout(unittest.TestCase):

    def test_every_entry_of_a_run_reads_back(self) -> None:
        server = Server(self, log='~=INF', CIRCLE_LOG_FORMAT='logfmt')
        # Another worker may serve before the first one has said that it listens.
        deadline = time.monotonic() + START_TIMEOUT
        while b'msg="server listens' not in server.output():
            self.assertLess(time.monotonic(), deadline, server.output())
            time.sleep(0.01)
        self.assertEqual(server.ask(b'conn'), b'0')
        self.assertEqual(server.ask(EXAMPLE), b'0,78.539816')
        server.socket.send(EXAMPLE)  # a duplicate
        server.socket.send(b'{"junk": "a \\"quoted\\" = value\n"}')
        self.assertEqual(server.ask(b'conn'), b'1')
        self.assertEqual(server.end(signal.SIGTERM), 0)
        local = '%s:%d' % server.socket.getsockname()
        lines = server.output().decode().splitlines()
        entries = [read_logfmt(line) for line in lines]
        entries = [e for e in entries if e['msg'] not in programs.MACHINE_NOTICES]
        self.assertEqual([(e['level'], e['msg']) for e in entries], [
            ('info', 'server listens incoming messages from clients'),
            ('info', 'new client'),
            ('info', 'successful interaction to client'),
            ('error', 'duplicate package'),
            ('error', 'decode message'),
            ('info', 'new client'),
            ('info', 'server stops'),
        ])
        for entry in entries:
            self.assertEqual(list(entry)[:4], ['time', 'level', 'logger', 'msg'])
            self.assertEqual(entry['logger'], '~')
            self.assertRegex(entry['time'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$')
        self.assertEqual(entries[0]['addr'], server.endpoint)
        self.assertEqual((entries[1]['_'], entries[5]['_']), ('0', '1'))
        self.assertEqual((entries[2]['result'], entries[2]['client']), ('78.53981633974483', local))
        self.assertEqual(entries[4]['client'], local)
        self.assertNotIn('stack', entries[4])
        self.assertEqual(entries[6]['signal'], 'SIGTERM')


class IgnoredSignals(unittest.TestCase):

    def test_the_server_says_it_ignores_them_and_serves_on(self) -> None:
        server = Server(self, log='~=INF')
        self.assertEqual(server.entry()['_m'], 'server listens incoming messages from clients')
        self.assertEqual(server.ask(b'conn'), b'0')
        self.assertEqual(server.entry()['_m'], 'new client')
        for ignored in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(ignored.name):
                server.process.send_signal(ignored)
                # Told while no datagram comes: the signal wakes the waiting receive.
                entry = server.entry()
                self.assertEqual((entry['_l'], entry['_m'], entry['signal']),
                                 ('INF', 'ignoring signal', ignored.name))
                self.assertTrue(server.alive())
        # Whatever woke the receive was no client's: nothing else was logged, and the client
        # is served as before.
        self.assertEqual(server.ask(EXAMPLE), b'0,78.539816')
        self.assertEqual(server.entry()['_m'], 'successful interaction to client')
        self.assertEqual(server.end(signal.SIGTERM), 0)

    def test_a_burst_is_told_once(self) -> None:
        server = Server(self, log='~=INF')
        self.assertEqual(server.entry()['_m'], 'server listens incoming messages from clients')
        for _ in range(20000):
            os.kill(server.process.pid, signal.SIGUSR1)
        self.assertEqual(server.ask(b'conn'), b'0')
        self.assertEqual(server.end(signal.SIGTERM), 0)
        entries = programs.log_entries(server.output())
        told = [(e['signal'], e['suppressed']) for e in entries if e['_m'] == 'ignoring signal']
        self.assertEqual(told, [('SIGUSR1', 0)])
        self.assertIn('new client', [e['_m'] for e in entries])


class SocketBuffers(unittest.TestCase):

    def test_a_buffer_the_system_caps_is_warned_of_and_serving_goes_on(self) -> None:
        asked = 1 << 30  # more than any system's net.core.rmem_max
        server = Server(self, log='~=WRN', CIRCLE_SERVER_SOCKET_BUFFER='1G')
        entry = server.any_entry()
        self.assertEqual((entry['_l'], entry['_m'], entry['asked']),
                         ('WRN', 'socket buffers capped', asked))
        self.assertLess(entry['receive'], asked)
        self.assertGreater(entry['receive'], 0)
        self.assertEqual(server.ask(b'conn'), b'0')


class ServiceManager(unittest.TestCase):
    """The readiness protocol against a stand-in for the service manager's socket."""

    def test_ready_with_the_bound_address_and_stopping_on_a_signal(self) -> None:
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(stop).name), tempfile.TemporaryDirectory() as folder:
                manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self.addCleanup(manager.close)
                manager.bind(os.path.join(folder, 'notify'))
                manager.settimeout(START_TIMEOUT)
                with tempfile.TemporaryFile() as log:
                    server = subprocess.Popen(
                        [programs.program('server'), '-addr', '127.0.0.1:0'],
                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.DEVNULL,
                        env=programs.environment(NOTIFY_SOCKET=os.path.join(folder, 'notify'),
                                                 CIRCLE_LOG='~=INF'))
                    self.addCleanup(server.wait)
                    self.addCleanup(server.kill)
                    ready = manager.recv(4096).decode()
                    # The port the system chose, in the notice and in the log alike.
                    self.assertRegex(ready, r'^READY=1\nSTATUS=listening on 127\.0\.0\.1:\d+$')
                    address = ready.rsplit(' ', 1)[1]
                    self.assertNotEqual(address, '127.0.0.1:0')
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                        client.settimeout(REPLY_TIMEOUT)
                        host, port = address.rsplit(':', 1)
                        client.connect((host, int(port)))
                        client.send(b'conn')
                        self.assertEqual(client.recv(128), b'0')
                    server.send_signal(stop)
                    self.assertEqual(manager.recv(4096), b'STOPPING=1')
                    self.assertEqual(server.wait(timeout=START_TIMEOUT), 0)
                    log.seek(0)
                    entries = programs.log_entries(log.read())
                workers = entries[0].get('workers')
                self.assertIsInstance(workers, int)
                if os.environ.get('CIRCLE_SERVER_WORKERS'):
                    self.assertEqual(workers, int(os.environ['CIRCLE_SERVER_WORKERS']))
                # A bound by default: half the memory the process may use at most.
                bound = entries[0].get('memory_bound')
                self.assertIsInstance(bound, int)
                machine = os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE')
                self.assertTrue(0 < bound <= machine // 2, bound)
                self.assertEqual([(e['_m'], e.get('addr'), e.get('signal')) for e in entries], [
                    ('server listens incoming messages from clients', address, None),
                    ('new client', None, None),
                    ('server stops', None, signal.Signals(stop).name),
                ])


if __name__ == '__main__':
    unittest.main()
