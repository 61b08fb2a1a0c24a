"""One emulated board for a test: qemu on a terminal whose master side the
test reads and writes, its tap in a network namespace the test made (the
side of the link at 172.31.254.1), its flash a disk image in the test's
own folder.  `sh` runs one console command and returns its status and
output; `close` powers the board off, or kills it when it does not go."""

import os
import pty
import re
import select
import sys
import time
import tty
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "board"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "system"))

import boardlib  # noqa: E402
from netns import NetNs  # noqa: E402

BUILD = Path(os.environ.get("VK_BOARD_DIR", SOURCE_DIR / "build" / "mips" / "board"))
ACTIVATE = b"Please press Enter to activate this console. "
PROMPT = re.compile(rb"[#$] $")
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class BoardError(AssertionError):
    pass


class Board:
    def __init__(self, folder, flash=None, append_extra="quiet"):
        self.folder = Path(folder)
        self.flash = boardlib.make_flash(flash or self.folder / "flash.img")
        self.ns = NetNs(setup=boardlib.tap_setup())
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.errors = open(self.folder / "qemu.err", "wb")
        self.started = time.monotonic()
        self.qemu = boardlib.start_qemu(BUILD, self.flash, self.ns.path, slave,
                                        append_extra=append_extra, stderr=self.errors)
        os.close(slave)
        self.buf = b""      # everything the console showed
        self.seen = 0       # where the next look starts
        self.serial = 0

    # ---- the console --------------------------------------------------

    def _read(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            return False
        self.buf += chunk
        return True

    def expect(self, pattern, timeout=30):
        """Waits until pattern (bytes or compiled) shows after the last
        match; returns the match."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.buf, self.seen)
            if m:
                self.seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.5)):
                raise BoardError(f"the console did not show {rx.pattern!r} within {timeout} s;"
                                 f" it showed:\n{self.tail()}")

    def tail(self, n=3000):
        return self.buf[-n:].decode(errors="replace")

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def login(self, timeout=60):
        """Waits for the console's invitation and takes the shell; returns
        the seconds from qemu's start to the invitation."""
        self.expect(ACTIVATE, timeout)
        took = time.monotonic() - self.started
        self.send("\n")
        self.expect(PROMPT, 20)
        return took

    def sh(self, command, timeout=30, check=False):
        """Runs one command line on the console's shell: (status, output),
        the output with the terminal's line ends made plain."""
        self.serial += 1
        tag = f"vk{self.serial}".encode()
        begin = self.seen
        # The quotes keep the echoed command line from matching.
        joint = " " if command.rstrip().endswith("&") else "; "
        self.send(f"{command}{joint}echo \"<{tag.decode()}\"'>'$?\n")
        m = self.expect(re.compile(rb"<" + tag + rb">(\d+)\r*\n"), timeout)
        # The line editor wraps a long line with a blank and a backspace.
        shown = self.buf[begin:m.start()].replace(b" \x08", b"")
        echo = shown.find(b"'>'$?")
        out = shown[echo + 5:] if echo >= 0 else shown
        out = re.sub(rb"^\r*\n", b"", out)
        self.expect(PROMPT, timeout)
        text = re.sub(rb"\r+\n", b"\n", ANSI.sub(b"", out)).decode(errors="replace")
        status = int(m.group(1))
        if check and status != 0:
            raise BoardError(f"{command!r} ended with {status}:\n{text}")
        return status, text

    def until(self, command, timeout=20):
        """Runs command until it succeeds; its output."""
        deadline = time.monotonic() + timeout
        while True:
            status, text = self.sh(command)
            if status == 0:
                return text
            if time.monotonic() > deadline:
                raise BoardError(f"{command!r} still fails after {timeout} s:\n{text}")
            time.sleep(0.5)

    def write_file(self, path, text):
        """Writes text to the board's file path, a line a command."""
        self.out(f"rm -f {path}")
        for line in text.splitlines():
            quoted = "'" + line.replace("'", "'\\''") + "'"
            self.out(f"echo {quoted} >> {path}")

    def out(self, command, timeout=30):
        """The output of a command that must succeed."""
        return self.sh(command, timeout, check=True)[1]

    # ---- the end ------------------------------------------------------

    def wait_off(self, timeout=30):
        """Waits until qemu has ended, or the halted board idles (then
        qemu is ended here); qemu's status, "halted", or None."""
        deadline = time.monotonic() + timeout
        while self.qemu.poll() is None and time.monotonic() < deadline:
            if boardlib.HALTED in self.buf[-512:]:
                self.qemu.kill()
                self.qemu.wait()
                return "halted"
            self._read(0.2)
        return self.qemu.poll()

    def close(self):
        if self.qemu.poll() is None:
            self.send("\x03\npoweroff\n")
            if self.wait_off(30) is None:
                self.qemu.kill()
        self.qemu.wait()
        os.close(self.master)
        self.errors.close()
        self.ns.close()
