#!/usr/bin/env python3
"""What the server acknowledges is on the disk: its state file on ext4 on a loop device.

- A power cut: registrations from several sockets, and now and then the block device read as
  it is on the "disk" (`dd iflag=direct`, without the page cache) into an image, as a power cut
  would leave it. In every image, after the journal's replay, every registration replied to
  before the cut is stored with its socket's address.
- A disk that fails writes: the loop device's backing file on a tmpfs that is then filled, so
  that writing new blocks fails. The registrations of that time get no reply, the server says
  "state file suspect" (or "saving client"), and every registration replied to, before and
  after, is on the disk; once the tmpfs has room again, registrations are replied to again.

They need root, losetup, mkfs.ext4, e2fsck, mount and dd (util-linux, e2fsprogs, coreutils)
and loop devices, and are skipped with the reason where one is missing. Every device, mount
and folder is made with a name of its own and removed at the end.
"""

from __future__ import annotations

import contextlib
import os
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

DISK_MIB = 48
SOCKETS = 8
IN_FLIGHT = 4


def missing_means() -> str | None:
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (loop devices, mounts)"
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount", "dd"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    if not os.path.exists("/dev/loop-control"):
        return "needs loop devices (/dev/loop-control)"
    return None


def run(*command: str) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120)


def unmount(where: str) -> None:
    """Unmounts `where` once nothing holds it: a loop device just detached lets go of its
    backing file a moment later."""
    deadline = time.monotonic() + 10
    while os.path.ismount(where):
        if subprocess.run(["umount", where], capture_output=True).returncode == 0:
            return
        if time.monotonic() > deadline:
            subprocess.run(["umount", "--lazy", where], capture_output=True)
            return
        time.sleep(0.1)


class Disk(contextlib.ExitStack):
    """A folder of the test's own, torn down with everything made in it in reverse order."""

    def __init__(self) -> None:
        super().__init__()
        self.folder = tempfile.mkdtemp(prefix="circle-durability-")
        self.callback(shutil.rmtree, self.folder, True)

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def attach(self, image: str) -> str:
        """The loop device that the kernel picks for `image`, detached at the end."""
        device = run("losetup", "--find", "--show", image).stdout.strip()
        self.callback(subprocess.run, ["losetup", "-d", device], check=False, capture_output=True)
        return device

    def mount(self, what: str, where: str, *options: str) -> None:
        os.makedirs(where, exist_ok=True)
        run("mount", *options, what, where)
        self.callback(unmount, where)

    def snapshot(self, device: str, name: str) -> str:
        """What has reached `device`, read past the page cache, as an image file."""
        image = self.path(name)
        run("dd", f"if={device}", f"of={image}", "iflag=direct", "bs=1M", "status=none")
        return image

    def stored_clients(self, image: str) -> dict[int, str]:
        """The clients in the state file of `image`, as a server started on it would find
        them: the file system repaired and its journal replayed first, then SQLite's log."""
        device = self.attach(image)
        checked = subprocess.run(["e2fsck", "-fy", device], capture_output=True, text=True)
        if checked.returncode >= 4:
            raise AssertionError(f"e2fsck cannot repair the image: {checked.stdout}")
        where = self.path(os.path.basename(image) + ".mnt")
        self.mount(device, where)
        state = os.path.join(where, "state.db")
        try:
            if not os.path.exists(state):
                return {}
            database = sqlite3.connect(state)
            try:
                problems = database.execute("PRAGMA integrity_check").fetchall()
                if problems != [("ok",)]:
                    raise AssertionError(f"the state file is damaged: {problems}")
                tables = database.execute(
                    "SELECT count(*) FROM sqlite_schema WHERE name = 'clients'").fetchone()
                if tables != (1,):
                    return {}
                return dict(database.execute("SELECT number, address FROM clients"))
            finally:
                database.close()
        finally:
            run("umount", where)


class Registrations:
    """Sockets that register with the server, a few registrations in flight on each, and the
    numbers each was given."""

    def __init__(self, test: unittest.TestCase, server: programs.Server) -> None:
        self.sockets = []
        for _ in range(SOCKETS):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            test.addCleanup(sender.close)
            sender.connect(server.address)
            self.sockets.append(sender)
        self.given: dict[int, str] = {}  # number -> the address it was given to
        self.in_flight = [0] * SOCKETS

    def _take_replies(self, timeout: float) -> None:
        ready = select.select(self.sockets, [], [], timeout)[0]
        for i, sender in enumerate(self.sockets):
            if sender not in ready:
                continue
            while True:
                try:
                    reply = sender.recv(128, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                number = int(reply)
                if number in self.given:
                    raise AssertionError(f"number {number} was given out twice")
                host, port = sender.getsockname()
                self.given[number] = f"{host}:{port}"
                self.in_flight[i] = max(0, self.in_flight[i] - 1)

    def flood(self, replies: int, seconds: float = 30) -> None:
        """Registers until `replies` more have come back, or `seconds` have passed."""
        wanted = len(self.given) + replies
        deadline = time.monotonic() + seconds
        last_sent = [0.0] * SOCKETS
        while len(self.given) < wanted and time.monotonic() < deadline:
            now = time.monotonic()
            for i, sender in enumerate(self.sockets):
                # A registration that got no reply is given up after a second.
                if now - last_sent[i] > 1:
                    self.in_flight[i] = 0
                while self.in_flight[i] < IN_FLIGHT:
                    sender.send(b"conn")
                    self.in_flight[i] += 1
                    last_sent[i] = now
            self._take_replies(0.05)

    def settle(self, seconds: float = 0.5) -> None:
        """Takes the replies that are still on their way."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._take_replies(0.05)


@unittest.skipIf(missing_means(), missing_means() or "")
class Durability(unittest.TestCase):
    def setUp(self) -> None:
        self.disk = Disk()
        self.addCleanup(self.disk.close)

    def ext4(self, image: str, *options: str) -> str:
        """An ext4 file system on a loop device over `image`, mounted; its device."""
        with open(image, "wb") as backing:
            backing.truncate(DISK_MIB << 20)
        device = self.disk.attach(image)
        run("mkfs.ext4", "-q", "-F", *options, device)
        self.disk.mount(device, self.disk.path("fs"))
        return device

    def server(self) -> programs.Server:
        server = programs.Server(CIRCLE_SERVER_STATE=self.disk.path("fs/state.db"),
                                 CIRCLE_SERVER_REGISTRATIONS="0", CIRCLE_LOG="~=INF")
        self.addCleanup(server.stop)
        return server.start()

    def assert_kept(self, image: str, given: dict[int, str], when: str) -> None:
        stored = self.disk.stored_clients(image)
        lost = sorted(number for number, address in given.items()
                      if stored.get(number) != address)
        self.assertEqual(lost[:10], [], f"{when}: {len(lost)} of {len(given)} registrations "
                         f"replied to are not on the disk")

    def test_every_registration_replied_to_survives_a_power_cut(self) -> None:
        device = self.ext4(self.disk.path("disk.img"))
        server = self.server()
        registrations = Registrations(self, server)
        for cut in range(3):
            registrations.flood(200)
            registrations.settle()
            given = dict(registrations.given)
            image = self.disk.snapshot(device, f"cut{cut}.img")
            self.assertGreater(len(given), 100 * (cut + 1))
            self.assert_kept(image, given, f"cut {cut}")
            os.unlink(image)
        self.assertTrue(server.alive(), server.errors())

    def test_a_disk_that_fails_writes_loses_no_registration_replied_to(self) -> None:
        tmpfs = self.disk.path("tmpfs")
        self.disk.mount("tmpfs", tmpfs, "-t", "tmpfs", "-o", "size=24m")
        # The journal and the inode tables written now, so that only new blocks fail later.
        device = self.ext4(os.path.join(tmpfs, "disk.img"), "-E",
                           "lazy_itable_init=0,lazy_journal_init=0")
        server = self.server()
        registrations = Registrations(self, server)
        registrations.flood(200)
        registrations.settle()
        before = len(registrations.given)

        # The tmpfs full: the loop device fails every write to a block not yet backed.
        filler = os.path.join(tmpfs, "filler")
        with open(filler, "wb") as fill:
            with contextlib.suppress(OSError):
                while True:
                    fill.write(b"\0" * (1 << 20))
                    fill.flush()
        registrations.flood(20000, seconds=10)
        registrations.settle()
        during = len(registrations.given) - before
        told = [e["_m"] for e in programs.log_entries(server.output())
                if e["_m"] in ("state file suspect", "saving client")]
        self.assertTrue(told, f"{during} registrations replied to, and no failure told")

        # Room again: the state is written again, and registrations are replied to again.
        os.unlink(filler)
        registrations.flood(100, seconds=20)
        registrations.settle()
        self.assertGreaterEqual(len(registrations.given), before + during + 100,
                                "no registration replied to once the disk took writes again")
        server.end(9)
        self.assert_kept(self.disk.snapshot(device, "after.img"), registrations.given,
                         "after the failing writes")


if __name__ == "__main__":
    unittest.main()
