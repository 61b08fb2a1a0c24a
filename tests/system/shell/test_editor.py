"""The line editor of the interactive shell, on a terminal of 80 and 100
columns: keys, history, wrapped lines, the terminal restored, the idle
time-out."""

import ctypes
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

import pytest

from sh_helpers import _env, wrap

CTRL = {c: bytes([ord(c) - 64]) for c in "ABCDEFHKLNPUW"}
UP, DOWN, LEFT, RIGHT = b"\033[A", b"\033[B", b"\033[D", b"\033[C"


@pytest.fixture(scope="module", autouse=True)
def private_terminals():
    """Terminals of a devpts instance of this test's own: processes left
    behind by other tests still open the machine's terminals by number."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private, ms_bind = 0x20000, 0x4000, 1 << 18, 4096
    if libc.unshare(clone_newns) != 0:
        pytest.skip("no mount namespace")
    libc.mount(b"none", b"/", None, ms_rec | ms_private, None)
    if libc.mount(b"devpts", b"/dev/pts", b"devpts", 0, b"newinstance,ptmxmode=0666,mode=620") != 0:
        pytest.skip("no private devpts")
    libc.mount(b"/dev/pts/ptmx", b"/dev/ptmx", None, ms_bind, None)


class Terminal:
    """Our interactive shell on a new terminal of the given width."""

    def __init__(self, vk, cols=80, env=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))

        def setup():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        e = {"TMOUT": "0", "PS1": "$ "}
        e.update(env or {})
        self.proc = subprocess.Popen(wrap(vk, []), stdin=slave, stdout=slave, stderr=slave,
                                     env=_env(e), preexec_fn=setup)
        os.close(slave)
        self.seen = b""
        self.expect(b"built-in commands.\r\n")

    def read_until(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.seen, re.S)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"not seen {pattern!r} in {self.seen!r}")
            r, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if r:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {pattern!r}: {self.seen!r}")
                self.seen += chunk

    def expect(self, text, timeout=20):
        self.read_until(re.escape(text), timeout)
        # later expectations look only at what follows
        i = self.seen.find(text) + len(text)
        self.seen = self.seen[i:]

    def prompt(self):
        self.expect(b"# ")

    def send(self, data):
        os.write(self.master, data)

    def run(self, keys, marker):
        """Types keys (ending in Enter) and waits for marker in the output."""
        self.send(keys)
        self.expect(marker)

    def wait(self, timeout=20):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if r:
                try:
                    self.seen += os.read(self.master, 65536)
                except OSError:
                    pass
        status = self.proc.wait(timeout=1)
        # What the shell wrote just before it ended is still in the terminal.
        try:
            while select.select([self.master], [], [], 0.2)[0]:
                chunk = os.read(self.master, 65536)
                if not chunk:
                    break
                self.seen += chunk
        except OSError:
            pass
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


@pytest.fixture(params=[80, 100])
def term(request, vk):
    t = Terminal(vk, cols=request.param)
    t.cols = request.param
    yield t
    t.close()


def test_start_of_line_and_delete(term):
    term.prompt()
    term.run(b"abc" + CTRL["A"] + b"echo =x" + b"\r", b"=xabc\r\n")
    term.prompt()
    term.run(b"echo =y" + CTRL["A"] + CTRL["E"] + CTRL["H"] + b"z\r", b"=z\r\n")


def test_ctrl_c_drops_the_line(term):
    term.prompt()
    term.send(b"echo dropped" + CTRL["C"])
    term.prompt()
    term.run(b"echo kept\r", b"kept\r\n")
    assert b"dropped\r\n" not in term.seen


def test_history_up_down_and_edited_recall(term):
    term.prompt()
    term.run(b"echo one\r", b"one\r\n")
    term.prompt()
    term.run(b"echo two\r", b"two\r\n")
    term.prompt()
    term.run(UP + UP + b"\r", b"one\r\n")
    term.prompt()
    # edit a recalled line, leave it, come back: the edit is kept
    term.run(UP + b"X" + DOWN + UP + b"\r", b"oneX\r\n")


def test_history_keeps_fifteen_lines(term):
    term.prompt()
    for i in range(1, 17):
        term.run(f"echo h{i}\r".encode(), f"h{i}\r\n".encode())
        term.prompt()
    term.send(UP * 16)
    term.read_until(b"\x07")
    term.run(b"\r", b"h2\r\n")


def test_empty_enter_adds_nothing(term):
    term.prompt()
    term.run(b"echo only\r", b"only\r\n")
    term.prompt()
    term.send(b"\r")
    term.prompt()
    term.run(UP + b"\r", b"only\r\n")


def test_escape_sequences(term):
    term.prompt()
    # delete at the cursor, home, and an unknown key that only rings the bell
    term.run(b"echo =abc" + LEFT + LEFT + b"\033[3~" + b"\033OH" + b"\033[2~" + RIGHT + b"\r",
             b"=ac\r\n")


def test_ctrl_k_and_ctrl_u_and_ctrl_w(term):
    term.prompt()
    term.run(b"echo =keep cut" + LEFT * 4 + CTRL["K"] + b"\r", b"=keep\r\n")
    term.prompt()
    term.run(b"junk echo =u" + LEFT * 7 + CTRL["U"] + b"\r", b"=u\r\n")
    term.prompt()
    term.run(b"echo =w word  " + CTRL["W"] + b"\r", b"=w\r\n")


def test_long_line_wraps_and_edits_across_the_wrap(term):
    term.prompt()
    text = "".join(chr(ord("a") + i % 26) for i in range(term.cols + 40))
    line = f"echo ={text}".encode()
    # to the start, then right past the wrap, insert there
    keys = line + CTRL["A"] + RIGHT * (term.cols + 10) + b"#" + b"\r"
    want = line[:term.cols + 10] + b"#" + line[term.cols + 10:]
    term.run(keys, want[5:] + b"\r\n")


def test_delete_at_the_start_of_a_wrapped_row_moves_one_row(vk):
    t = Terminal(vk, cols=80)
    try:
        t.prompt()
        # 159 characters after the 2-character prompt end on the third row;
        # the cursor goes to column 0 of the second row and a deletion there
        # redraws to the end (column 0 of the third row) and comes back up
        # exactly one row.
        line = b"echo " + b"x" * 154
        # the bell of an unknown key marks the end of the moves' output
        t.send(line + CTRL["A"] + RIGHT * 78 + b"\033[2~")
        t.read_until(b"\x07")
        t.seen = b""
        t.send(CTRL["D"])
        t.read_until(rb"\033\[\d+A")
        ups = re.findall(rb"\033\[(\d+)A", t.seen)
        assert ups and ups[-1] == b"1"
        t.send(b"\r")
    finally:
        t.close()


def test_ctrl_d_on_empty_line_exits(term):
    term.prompt()
    term.send(CTRL["D"])
    assert term.wait() == 0
    assert b"exit" in term.seen


def test_ctrl_d_inside_a_line_deletes(term):
    term.prompt()
    term.run(b"echo =abc" + LEFT + LEFT + CTRL["D"] + b"\r", b"=ac\r\n")


def test_terminal_restored_for_commands_and_at_exit(term):
    term.prompt()
    term.run(b"stty -a | grep -o -e '-icanon' -e ' icanon' -e '-echo ' -e ' echo '\r",
             b" icanon\r\n")
    assert b"-echo " not in term.seen
    term.prompt()
    term.send(CTRL["D"])
    assert term.wait() == 0
    attrs = termios.tcgetattr(term.master)
    assert attrs[3] & termios.ICANON and attrs[3] & termios.ECHO


def test_idle_timeout(vk):
    t = Terminal(vk, env={"TMOUT": "1"})
    try:
        t.prompt()
        t.expect(b"Shell exited due to idle timeout (1 seconds)", timeout=10)
        assert t.wait() == 0
    finally:
        t.close()


def test_background_job_prints_its_id(vk):
    t = Terminal(vk)
    try:
        t.prompt()
        t.send(b"sleep 0 &\r")
        t.read_until(rb"\r\n\d+\r\n")
        t.prompt()
        t.run(b"echo $! =\r", b"=\r\n")
    finally:
        t.close()


def test_error_keeps_interactive_shell(vk):
    t = Terminal(vk)
    try:
        t.prompt()
        t.run(b"echo 'abc\r", b"> ")
        t.send(b"'\r")
        t.prompt()
        t.run(b"fi\r", b"syntax error")
        t.prompt()
        t.run(b"set -e; cd /nonexistent; echo alive\r", b"alive\r\n")
    finally:
        t.close()


def test_interrupt_ends_the_command_not_the_shell(vk):
    t = Terminal(vk)
    try:
        t.prompt()
        # the command runs with the terminal in its own settings: Ctrl-C is
        # a signal to the command, the shell drops the rest of the line
        t.run(b"echo started; sleep 30; echo not-reached\r", b"started\r\n")
        start = time.monotonic()
        t.send(CTRL["C"])
        t.prompt()
        assert time.monotonic() - start < 10
        t.run(b"echo after\r", b"after\r\n")
        assert b"not-reached\r\n" not in t.seen
    finally:
        t.close()


def test_interrupt_right_after_output_ends_the_next_command(vk):
    """Ctrl-C typed as soon as a command's output shows: it may reach the
    shell before the next command has started, which must then be ended
    as soon as it starts.  Repeated, to meet that moment."""
    t = Terminal(vk)
    try:
        t.prompt()
        for i in range(20):
            t.run(f"echo go{i}; sleep 30\r".encode(), f"go{i}\r\n".encode())
            start = time.monotonic()
            t.send(CTRL["C"])
            t.prompt()
            assert time.monotonic() - start < 10
    finally:
        t.close()
