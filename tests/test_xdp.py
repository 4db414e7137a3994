"""The server through its XDP path, end to end: the server in a network namespace of its own
with CIRCLE_SERVER_XDP on one end of a veth pair (native XDP), its peers in a second namespace
on the other end, the real client among them. The behaviours the socket path is tested for run
once through this door: registration and answers, re-sends answered from the cache,
duplicates dropped, the notice to an unknown client, the state file across a restart and a
kill -9; with them what the door must leave alone (other ports, ARP, fragments) and how start-up
fails. After every server ends, the device must have no XDP program left (`ip link`).

Needs root, iproute2 and a kernel that lets a process load BPF and open AF_XDP sockets; the
tests skip, saying which, where one is missing.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
import typing
import unittest

import programs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "scaling"))
import network  # noqa: E402
from network import ip  # noqa: E402

# Namespaces and devices: "cx", this process's id and the side, so that runs at the same time
# never meet; at most 15 bytes, as a device name must be.
SIDE = f"cx{os.getpid()}"
SERVER_NS, PEER_NS = SIDE + "s", SIDE + "p"
SERVER_IP, PEER_IP = "192.0.2.1", "192.0.2.2"
SERVER_IP6, PEER_IP6 = "2001:db8::1", "2001:db8::2"
PORT = 6000
TIMEOUT = 10

# A peer in the other namespace, driven line by line: "send HEX", "recv" (prints the reply in
# hex, or "none" after a second), "sendto PORT HEX". One socket for its whole life, so that
# the server sees one sender.
PEER_SCRIPT = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(1)
s.bind(("", 0))
for line in sys.stdin:
    words = line.split()
    if words[0] == "send":
        s.sendto(bytes.fromhex(words[1]) if len(words) > 1 else b"", (host, port))
    elif words[0] == "sendto":
        s.sendto(bytes.fromhex(words[2]), (host, int(words[1])))
    elif words[0] == "recv":
        try:
            print(s.recv(65536).hex(), flush=True)
        except socket.timeout:
            print("none", flush=True)
"""

# A UDP echo on another port of the server's namespace: the XDP program must leave it alone.
ECHO_SCRIPT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("ready", flush=True)
while True:
    data, sender = s.recvfrom(2048)
    s.sendto(data, sender)
"""


# A bridge in a namespace of its own, which has no native XDP: the generic mode's test.
BRIDGE_NS, BRIDGE = SIDE + "g", SIDE + "b"


def remove_network() -> None:
    for namespace in (SERVER_NS, PEER_NS, BRIDGE_NS):
        network.remove(namespace)


def make_network() -> None:
    ip("netns", "add", SERVER_NS)
    ip("netns", "add", PEER_NS)
    # Two queues a side: a worker per queue, and the registrar answering through queue 0.
    ip("link", "add", SERVER_NS, "netns", SERVER_NS, "numtxqueues", "2", "numrxqueues", "2",
       "type", "veth", "peer", "name", PEER_NS, "netns", PEER_NS, "numtxqueues", "2",
       "numrxqueues", "2")
    for namespace, device, ipv4, ipv6 in ((SERVER_NS, SERVER_NS, SERVER_IP, SERVER_IP6),
                                          (PEER_NS, PEER_NS, PEER_IP, PEER_IP6)):
        ip("-n", namespace, "addr", "add", f"{ipv4}/24", "dev", device)
        ip("-n", namespace, "addr", "add", f"{ipv6}/64", "dev", device, "nodad")
        ip("-n", namespace, "link", "set", device, "up")
        ip("-n", namespace, "link", "set", "lo", "up")


def attached() -> str:
    """The server's device as `ip link` shows it, when an XDP program is attached to it."""
    return network.attached(SERVER_NS, SERVER_NS)


def udp_received(namespace: str = SERVER_NS) -> int:
    """The datagrams the kernel of `namespace` delivered to UDP sockets so far."""
    snmp = subprocess.run(["ip", "netns", "exec", namespace, "cat", "/proc/net/snmp"],
                          capture_output=True, text=True, check=True).stdout
    header, values = [line.split() for line in snmp.splitlines() if line.startswith("Udp:")]
    return int(values[header.index("InDatagrams")])


LISTENS = "server listens incoming messages from clients"


def start_server(log: typing.BinaryIO, address: str, namespace: str, device: str,
                 **settings: str) -> subprocess.Popen:
    """The real server in `namespace` through CIRCLE_SERVER_XDP on `device`, its event log
    (Informational and up) written to `log`."""
    env = programs.environment(CIRCLE_SERVER_XDP=device, CIRCLE_LOG="~=INF",
                               CIRCLE_SERVER_WORKERS="", **settings)
    return subprocess.Popen(
        ["ip", "netns", "exec", namespace, programs.program("server"), f"-addr={address}"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)


def await_entries(process: subprocess.Popen, log: typing.BinaryIO, message: str,
                  count: int = 1) -> list[dict]:
    """The entries of `message` that `process` wrote to `log`, once there are `count` of
    them, it has ended or TIMEOUT seconds have passed."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        found = [e for e in programs.log_entries(programs.written(log)) if e["_m"] == message]
        if len(found) >= count or time.monotonic() > deadline or process.poll() is not None:
            return found
        time.sleep(0.02)


class XdpServer:
    """The real server in `namespace` through CIRCLE_SERVER_XDP on `device`, its log kept."""

    def __init__(self, test: unittest.TestCase, address: str = f"{SERVER_IP}:{PORT}",
                 namespace: str = SERVER_NS, device: str = SERVER_NS,
                 **settings: str) -> None:
        self.test = test
        self.namespace, self.device = namespace, device
        self.log = tempfile.TemporaryFile()
        self.process = start_server(self.log, address, namespace, device, **settings)
        test.addCleanup(self.kill)

    def entries(self, message: str, count: int = 1) -> list[dict]:
        return await_entries(self.process, self.log, message, count)

    def attached(self) -> str:
        return network.attached(self.namespace, self.device)

    def ready(self) -> "XdpServer":
        if not self.entries(LISTENS):
            self.test.fail(f"the server did not start: {programs.written(self.log)!r}")
        return self

    def end(self, signal_number: int) -> int:
        self.process.send_signal(signal_number)
        status = self.process.wait(timeout=TIMEOUT)
        self.test.assertEqual(self.attached(), "", "an XDP program outlived the server")
        return status

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.test.assertEqual(self.attached(), "", "an XDP program outlived the server")
        self.log.close()


class Peer:
    """A UDP socket in the peer namespace, talking to `host`:`port`."""

    def __init__(self, test: unittest.TestCase, host: str = SERVER_IP, port: int = PORT) -> None:
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", PEER_NS, sys.executable, "-c", PEER_SCRIPT, host, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.close)

    def _say(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def ask(self, payload: bytes) -> bytes | None:
        self._say(f"send {payload.hex()}")
        return self.reply()

    def reply(self) -> bytes | None:
        self._say("recv")
        answer = self.process.stdout.readline().strip()
        return None if answer == "none" else bytes.fromhex(answer)

    def ask_port(self, port: int, payload: bytes) -> bytes | None:
        self._say(f"sendto {port} {payload.hex()}")
        return self.reply()

    def close(self) -> None:
        self.process.stdin.close()
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def run_client(circles: list[tuple[int, int, int, int]], server: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["ip", "netns", "exec", PEER_NS, programs.program("client"), f"-server={server}",
         f"-n={len(circles)}"],
        input=programs.circles_input(circles), capture_output=True, timeout=30,
        env=programs.environment())


def setUpModule() -> None:
    programs.program("server")
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root for network namespaces, BPF and AF_XDP sockets")
    if subprocess.run(["ip", "-V"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("needs iproute2 (apt-get install iproute2)")
    remove_network()
    make_network()
    # What the kernel refuses, the server says at start-up: then every test here skips with it.
    with tempfile.TemporaryFile() as log:
        probe = start_server(log, f"{SERVER_IP}:{PORT}", SERVER_NS, SERVER_NS)
        await_entries(probe, log, LISTENS)
        probe.kill()
        probe.wait()
        refusals = [e for e in programs.log_entries(programs.written(log))
                    if e["_m"] == "listening through XDP"]
    if refusals:
        remove_network()
        raise unittest.SkipTest(f"the kernel refuses the XDP path: {refusals[0]['error']}")


def tearDownModule() -> None:
    remove_network()


class Serving(unittest.TestCase):
    def test_registration_answers_resends_duplicates_and_the_notice(self) -> None:
        # On "::" the server takes both families, an IPv4 sender shown as the socket shows it.
        server = XdpServer(self, f"[::]:{PORT}").ready()
        self.assertIn(" xdp", attached())
        [attached_entry] = server.entries("XDP path attached")
        self.assertEqual((attached_entry["mode"], attached_entry["queues"]), ("native", 2))
        before = udp_received()
        for host in (SERVER_IP, SERVER_IP6):
            with self.subTest(host=host):
                peer = Peer(self, host)
                number = peer.ask(b"conn")
                self.assertRegex(number or b"", rb"^\d+$")
                client = number.decode()
                area = programs.area_text(0, 0, 3, 4).encode()
                self.assertEqual(peer.ask(programs.request(0, 0, (0, 0, 3, 4), client)),
                                 b"0," + area)
                # The re-send is answered from the cache, whatever its points.
                self.assertEqual(peer.ask(programs.request(0, 1, (9, 9, 9, 9), client)),
                                 b"0," + area)
                # The same datagram again, or an older one, is a duplicate: no answer.
                self.assertIsNone(peer.ask(programs.request(0, 1, (0, 0, 3, 4), client)))
                self.assertIsNone(peer.ask(programs.request(1, 0, (0, 0, 3, 4), client)))
                notice = peer.ask(programs.request(0, 0, (0, 0, 3, 4), "77"))
                self.assertTrue((notice or b"").startswith(b"-1,unknown client 77"), notice)
                # Over 128 bytes: handled cut, as through the socket (it does not decode).
                self.assertIsNone(peer.ask(b"{" + b" " * 300))
        self.assertEqual(udp_received(), before, "a datagram went through the kernel's socket")
        self.assertEqual(len(server.entries("duplicate package", 4)), 4)
        self.assertEqual(len(server.entries("decode message", 2)), 2)
        self.assertEqual(server.end(signal.SIGTERM), 0)
        self.assertEqual(len(server.entries("XDP path detached")), 1)

    def test_the_client_is_answered_and_other_traffic_passes(self) -> None:
        server = XdpServer(self).ready()
        circles = [(1, 2, 4, 6), (0, 0, 0, 0), (-5, 7, 100, -3)]
        done = run_client(circles, f"{SERVER_IP}:{PORT}")
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(programs.without_log(done.stdout), programs.expected_output(circles))
        self.assertEqual(len(server.entries("successful interaction to client", 3)), 3)

        # Another port of the same address is the kernel's, and so are fragments of the
        # server's own port, which its socket then receives whole (and cuts).
        echo = subprocess.Popen(["ip", "netns", "exec", SERVER_NS, sys.executable, "-c",
                                 ECHO_SCRIPT, str(PORT + 1)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (echo.kill(), echo.wait(), echo.stdout.close()))
        self.assertEqual(echo.stdout.readline().strip(), "ready")
        peer = Peer(self)
        self.assertEqual(peer.ask_port(PORT + 1, b"not the server's"), b"not the server's")
        before = udp_received()
        peer.ask(b"x" * 3000)  # larger than the link's MTU: sent in fragments
        self.assertEqual(udp_received(), before + 1, "the fragments did not reach the socket")
        self.assertEqual(len(server.entries("decode message")), 1)
        self.assertEqual(server.end(signal.SIGINT), 0)
        [detached] = server.entries("XDP path detached")
        self.assertGreaterEqual(detached["passed fragments"], 2)


def as_nobody(capabilities: str) -> list[str]:
    """A command's prefix that runs it as the user nobody with only `capabilities` (e.g.
    "+net_admin,+bpf"), as a service's unit grants them, or with none for ""."""
    granted = capabilities or "-all"
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              f"--inh-caps={granted}"]
    return prefix + ([f"--ambient-caps={capabilities}"] if capabilities else [])


class GenericMode(unittest.TestCase):
    """A device whose driver has no XDP gets the program in generic mode, said in a Warning,
    and serves the same through it."""

    def setUp(self) -> None:
        self.addCleanup(ip, "netns", "delete", BRIDGE_NS, check=False)
        ip("netns", "add", BRIDGE_NS)
        ip("link", "add", SIDE + "q", "netns", BRIDGE_NS, "type", "veth", "peer", "name",
           SIDE + "r", "netns", PEER_NS)
        ip("-n", BRIDGE_NS, "link", "add", BRIDGE, "type", "bridge")
        ip("-n", BRIDGE_NS, "link", "set", SIDE + "q", "master", BRIDGE)
        ip("-n", BRIDGE_NS, "addr", "add", "198.51.100.1/24", "dev", BRIDGE)
        ip("-n", PEER_NS, "addr", "add", "198.51.100.2/24", "dev", SIDE + "r")
        for namespace, device in ((BRIDGE_NS, SIDE + "q"), (BRIDGE_NS, BRIDGE),
                                  (PEER_NS, SIDE + "r")):
            ip("-n", namespace, "link", "set", device, "up")

    def test_a_bridge_serves_in_generic_mode(self) -> None:
        # Until the door is open the server's datagrams reach its socket.
        server = XdpServer(self, f"198.51.100.1:{PORT}", BRIDGE_NS, BRIDGE).ready()
        peer = Peer(self, "198.51.100.1")
        self.assertEqual(peer.ask(b"conn"), b"0", programs.written(server.log))
        self.assertEqual(udp_received(BRIDGE_NS), 0, "the datagram went through the socket")
        # Its end also finds no XDP program left on the bridge.
        self.assertEqual(server.end(signal.SIGTERM), 0)
        [entry] = server.entries("XDP path attached")
        self.assertEqual((entry["_l"], entry["mode"]), ("WRN", "generic"))


class Lifecycle(unittest.TestCase):
    def test_the_state_file_across_a_restart_and_a_kill(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "state.db")
            server = XdpServer(self, CIRCLE_SERVER_STATE=state).ready()
            peer = Peer(self)
            client = (peer.ask(b"conn") or b"").decode()
            self.assertEqual(client, "0")
            self.assertEqual(server.entries("new client")[0]["_"], 0)
            self.assertEqual(server.end(signal.SIGTERM), 0)

            server = XdpServer(self, CIRCLE_SERVER_STATE=state).ready()
            area = programs.area_text(0, 0, 3, 4).encode()
            self.assertEqual(peer.ask(programs.request(0, 0, (0, 0, 3, 4), client)), b"0," + area)
            self.assertEqual(peer.ask(b"conn"), b"1")
            # Killed: the kernel ends the program's link with the process.
            self.assertEqual(server.end(signal.SIGKILL), -signal.SIGKILL)

            server = XdpServer(self, CIRCLE_SERVER_STATE=state).ready()
            self.assertEqual(peer.ask(programs.request(1, 1, (0, 0, 1, 0), "1")),
                             b"1," + programs.area_text(0, 0, 1, 0).encode())
            self.assertEqual(server.end(signal.SIGTERM), 0)

    def test_the_capabilities_named_are_the_ones_it_needs(self) -> None:
        probe = subprocess.run([*as_nobody(""), programs.program("server"), "-h"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"the user nobody cannot run the server here: {probe.stderr!r}")
        def command(capabilities: str) -> list[str]:
            return ["ip", "netns", "exec", SERVER_NS, *as_nobody(capabilities),
                    programs.program("server"), f"-addr={SERVER_IP}:{PORT}"]
        env = programs.environment(CIRCLE_SERVER_XDP=SERVER_NS, CIRCLE_SERVER_WORKERS="")
        # As nobody with the three, as the unit's drop-in grants them: it serves.
        server = subprocess.Popen(command("+net_admin,+bpf,+net_raw"), stdout=subprocess.PIPE,
                                  env=env)
        self.addCleanup(lambda: (server.kill(), server.wait(), server.stdout.close()))
        peer = Peer(self)
        reply = None
        for _ in range(50):
            reply = peer.ask(b"conn")
            if reply is not None or server.poll() is not None:
                break
        self.assertEqual(reply, b"0", server.stdout.read() if server.poll() is not None else b"")
        self.assertIn(" xdp", attached())
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=TIMEOUT), 0)
        self.assertEqual(attached(), "")
        # As nobody without them: refused at start-up, naming them.
        done = subprocess.run(command(""), env=env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 1, done)
        [entry] = [e for e in programs.log_entries(done.stdout)
                   if e["_m"] == "listening through XDP"]
        for capability in ("CAP_NET_ADMIN", "CAP_BPF", "CAP_NET_RAW"):
            self.assertIn(capability, entry["error"])
        self.assertEqual(attached(), "")

    def test_start_up_fails_with_the_reason(self) -> None:
        cases = [
            ({"CIRCLE_SERVER_XDP": "cxnosuchdev"}, "no such device"),
            ({"CIRCLE_SERVER_WORKERS": "3"}, "has 2 receive queues"),
        ]
        for settings, reason in cases:
            with self.subTest(reason=reason):
                env = programs.environment(**{"CIRCLE_SERVER_XDP": SERVER_NS,
                                              "CIRCLE_SERVER_WORKERS": "", **settings})
                done = subprocess.run(
                    ["ip", "netns", "exec", SERVER_NS, programs.program("server"),
                     f"-addr={SERVER_IP}:{PORT}"],
                    env=env, capture_output=True, timeout=TIMEOUT)
                self.assertEqual(done.returncode, 1, done)
                [entry] = [e for e in programs.log_entries(done.stdout)
                           if e["_m"] == "listening through XDP"]
                self.assertIn(reason, entry["error"])
                self.assertEqual(attached(), "")


if __name__ == "__main__":
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # Skipped whole (no root, a kernel that refuses): a skip to CTest as well, not a pass.
    sys.exit(77 if outcome.testsRun == 0 and outcome.skipped else 0)
