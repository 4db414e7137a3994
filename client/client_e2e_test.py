#!/usr/bin/env python3
"""End-to-end tests of the `client` program: its command line and start-up failures, passes
answered by the real `server`, typed input that ends early or cannot be read, and one request
re-sent after the real 5-second period to a fake server that withholds its answer.

The programs' paths come from CIRCLE_CLIENT and CIRCLE_SERVER (CTest sets them); without them
the tests are skipped.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import time
import unittest

# The end-to-end tests' shared helpers live beside the tests of both programs together.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import programs  # noqa: E402

CENTRE = 'Введите центр окружности(в формате x y)\n'
POINT = 'Введите точку на окружности (в формате x y)\n'
HELP = ('client [options]\n'
        '\n'
        'Available options:\n'
        '  -help\n'
        '    \tprint options list\n'
        '  -n uint\n'
        '    \tset the number of requests (default 10)\n'
        '  -server string\n'
        '    \tset server IP address and port (default "127.0.0.1:6000")\n')
RUN_TIMEOUT = 30.0
PERIOD = 5.0  # the client's re-send period


def answered(area: str) -> str:
    return CENTRE + POINT + '\n' + area + '\n'


class Client:
    """A client run whose piped standard input holds `typed` from the start, started with the
    descriptors in `closed` closed."""

    def __init__(self, test: unittest.TestCase, *args: str, typed: str = '',
                 closed: tuple[int, ...] = ()) -> None:
        # The whole input waits in a pipe whose writing end is closed: the client reads it
        # as typed ahead, then meets the end of the input.
        reading, writing = os.pipe()
        os.write(writing, typed.encode())
        os.close(writing)

        def close_descriptors() -> None:
            for fd in closed:
                os.close(fd)

        try:
            self.process = subprocess.Popen(
                [programs.program('client'), *args], env=programs.environment(), stdin=reading,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=close_descriptors)
        finally:
            os.close(reading)
        test.addCleanup(self.kill)

    def finish(self) -> tuple[int, str, str]:
        """Waits for the end of the run: its exit status, standard output and error."""
        stdout, stderr = self.process.communicate(timeout=RUN_TIMEOUT)
        return self.process.returncode, stdout.decode(), stderr.decode()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


def run_client(test: unittest.TestCase, *args: str, typed: str = '') -> tuple[int, str, str]:
    return Client(test, *args, typed=typed).finish()


class FakeServer:
    """A loopback socket that plays the server by hand."""

    def __init__(self, test: unittest.TestCase) -> None:
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(('127.0.0.1', 0))
        test.addCleanup(self.socket.close)
        self.address = '127.0.0.1:%d' % self.socket.getsockname()[1]
        self.peer = None

    def receive(self, timeout: float = RUN_TIMEOUT) -> bytes:
        self.socket.settimeout(timeout)
        payload, self.peer = self.socket.recvfrom(512)
        return payload

    def reply(self, payload: bytes) -> None:
        self.socket.sendto(payload, self.peer)


class CommandLine(unittest.TestCase):
    def test_help_prints_the_options_and_does_nothing_else(self) -> None:
        for args in (['-help'], ['--help', '-server', 'no-port', '-n', '3']):
            with self.subTest(args=args):
                status, stdout, stderr = run_client(self, *args)
                self.assertEqual((status, stdout, stderr), (0, '', HELP))

    def test_help_names_the_program_as_installed(self) -> None:
        # An installed client is started as circle-client, from the path or by its full name.
        for invoked_as in ('circle-client', '/usr/bin/circle-client'):
            with self.subTest(invoked_as=invoked_as):
                done = subprocess.run([invoked_as, '-help'], executable=programs.program('client'),
                                      env=programs.environment(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=RUN_TIMEOUT, check=False)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (0, b'', HELP.replace('client', 'circle-client', 1)))

    def test_h_prints_the_usage_line_and_the_options(self) -> None:
        client = programs.program('client')
        status, stdout, stderr = run_client(self, '-h', '-server', 'no-port')
        listing = HELP[HELP.index('  -help'):]
        self.assertEqual((status, stdout, stderr), (0, '', f'Usage of {client}:\n{listing}'))

    def test_a_rejected_command_line_ends_with_status_2(self) -> None:
        status, stdout, stderr = run_client(self, '-n', 'many')
        self.assertEqual(status, 2)
        self.assertEqual(stdout, '')
        self.assertTrue(stderr.startswith('invalid value "many" for flag -n: parse error\n'),
                        stderr)


class StartUp(unittest.TestCase):
    def test_a_server_text_without_port_ends_the_run(self) -> None:
        status, stdout, stderr = run_client(self, '-server', '127.0.0.1', typed='0 0 3 4\n')
        self.assertEqual(status, 1)
        self.assertEqual(stderr, '')
        [entry] = programs.log_entries(stdout)
        self.assertEqual(stdout.count('\n'), 1, 'no prompt')
        self.assertEqual((entry['_l'], entry['_m']), ('ERR', 'resolving server address'))
        self.assertEqual(entry['error'], 'resolve "127.0.0.1": no ":port" after the host')

    def test_nobody_listening_ends_the_run_before_any_prompt(self) -> None:
        port = programs.free_udp_port()
        status, stdout, _ = run_client(self, '-server', f'127.0.0.1:{port}', typed='0 0 3 4\n')
        self.assertEqual(status, 1)
        [entry] = programs.log_entries(stdout)
        self.assertEqual(stdout.count('\n'), 1, 'no prompt')
        self.assertEqual(entry['_m'], 'receiving answer from server')
        self.assertRegex(entry['error'], rf'^recv from 127\.0\.0\.1:{port} on 127\.0\.0\.1:\d+: '
                         'Connection refused$')

    def test_no_requests_registers_and_ends(self) -> None:
        server = FakeServer(self)
        client = Client(self, '-server', server.address, '-n', '0', typed='0 0 3 4\n')
        self.assertEqual(server.receive(), b'conn')
        server.reply(b'0')
        self.assertEqual(client.finish(), (0, '', ''))
        with self.assertRaises(socket.timeout):
            server.receive(timeout=0.5)


class WithTheServer(unittest.TestCase):
    def setUp(self) -> None:
        self.server = programs.Server(keep_output=False)
        self.addCleanup(self.server.stop)
        self.server.start()

    def test_two_passes_print_their_areas(self) -> None:
        status, stdout, stderr = run_client(self, '-server', self.server.endpoint, '-n', '2',
                                            typed='0 0\n3 4\n0 0 1 0\n')
        self.assertEqual((status, stderr), (0, ''))
        self.assertEqual(stdout, answered('78.539816') + answered('3.141593'))

    def test_no_requests(self) -> None:
        status, stdout, stderr = run_client(self, '-server', self.server.endpoint, '-n', '0')
        self.assertEqual((status, stdout, stderr), (0, '', ''))

    def test_unreadable_input_is_logged_and_asked_again_until_the_input_ends(self) -> None:
        status, stdout, stderr = run_client(self, '-server', self.server.endpoint, '-n', '3',
                                            typed='1.5 2\n0 0 3 4\n')
        self.assertEqual((status, stderr), (0, ''))
        lines = stdout.splitlines(keepends=True)
        [entry] = programs.log_entries(stdout)
        self.assertEqual(entry['_m'], 'reading input')
        self.assertEqual(entry['error'], 'expected an integer, got "1.5"')
        self.assertEqual(lines[0], CENTRE)
        self.assertEqual(''.join(lines[2:]), answered('78.539816') + CENTRE)


class ClosedStandardStreams(unittest.TestCase):
    """A standard stream closed at start-up is /dev/null, never the socket."""

    def test_a_closed_standard_input_is_the_end_of_the_input(self) -> None:
        server = programs.Server(keep_output=False)
        self.addCleanup(server.stop)
        server.start()
        client = Client(self, '-server', server.endpoint, '-n', '2', closed=(0,))
        self.assertEqual(client.finish(), (0, CENTRE, ''))

    def test_a_closed_standard_output_discards_the_prompts_and_areas(self) -> None:
        server = FakeServer(self)
        client = Client(self, '-server', server.address, '-n', '1', typed='0 0 3 4\n',
                        closed=(1,))
        self.assertEqual(server.receive(), b'conn')
        server.reply(b'0')
        request = server.receive()
        self.assertEqual(json.loads(request)['Point2y'], 4, 'a request, not a prompt')
        server.reply(b'0,78.539816')
        self.assertEqual(client.finish(), (0, '', ''))
        with self.assertRaises(socket.timeout):
            server.receive(timeout=0.5)


class Retransmission(unittest.TestCase):
    def test_a_withheld_answer_brings_a_copy_after_the_period(self) -> None:
        server = FakeServer(self)
        client = Client(self, '-server', server.address, '-n', '1', typed='0 0 3 4\n')
        self.assertEqual(server.receive(), b'conn')
        server.reply(b'0')
        first = json.loads(server.receive())
        sent = time.monotonic()
        copy = json.loads(server.receive(timeout=3 * PERIOD))
        waited = time.monotonic() - sent
        server.reply(b'0,78.539816')
        self.assertEqual(client.finish(), (0, answered('78.539816'), ''))

        self.assertEqual(first, {'Numpackage': 0, 'Globalpackage': 0, 'Point1x': 0, 'Point1y': 0,
                                 'Point2x': 3, 'Point2y': 4, 'Client': '0'})
        self.assertEqual(copy, dict(first, Globalpackage=1))
        self.assertGreater(waited, PERIOD - 0.5, 'the copy left before the period')


if __name__ == '__main__':
    unittest.main()
