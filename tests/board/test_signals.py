"""Signals, the console's terminal and the shell's descriptors on a real
MIPS kernel."""

import re
import time

from board_console import PROMPT

# The MIPS numbers, which differ from most other processors'.
MIPS_SIGNALS = {
    "HUP": 1, "INT": 2, "QUIT": 3, "ILL": 4, "TRAP": 5, "ABRT": 6, "EMT": 7, "FPE": 8,
    "KILL": 9, "BUS": 10, "SEGV": 11, "SYS": 12, "PIPE": 13, "ALRM": 14, "TERM": 15,
    "USR1": 16, "USR2": 17, "CHLD": 18, "PWR": 19, "WINCH": 20, "URG": 21, "IO": 22,
    "STOP": 23, "TSTP": 24, "CONT": 25, "TTIN": 26, "TTOU": 27, "VTALRM": 28, "PROF": 29,
    "XCPU": 30, "XFSZ": 31,
}
CAUGHT = ("HUP", "TERM", "USR1", "USR2", "PWR", "WINCH", "URG")

REPORTER = "\n".join(
    [f"trap 'echo {MIPS_SIGNALS[n]} >> /var/tmp/got' {MIPS_SIGNALS[n]}" for n in CAUGHT]
    + ["echo ready > /var/tmp/ready", "while :; do sleep 1; done"])


def test_kill_list_has_the_mips_numbers(board):
    listed = dict((name, int(num)) for num, name in
                  re.findall(r"(\d+)\) SIG(\w+)", board.out("kill -l")))
    assert listed == MIPS_SIGNALS


def test_signals_by_number_and_name(board):
    board.write_file("/var/tmp/reporter", REPORTER)
    board.out("rm -f /var/tmp/got /var/tmp/ready")
    board.out("sh /var/tmp/reporter >/dev/null 2>&1 &")
    pid = board.out("echo $!").strip()
    board.until("test -e /var/tmp/ready")
    sent = []
    for i, name in enumerate(CAUGHT):
        how = f"-{MIPS_SIGNALS[name]}" if i % 2 else f"-{name}"
        board.out(f"kill {how} {pid}")
        sent.append(str(MIPS_SIGNALS[name]))
        # The trap runs when the shell's sleep has ended.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            got = board.sh("cat /var/tmp/got")[1].split()
            if got == sent:
                break
            time.sleep(0.3)
        assert got == sent
    board.out(f"kill -KILL {pid}")


def test_ctrl_c_ends_the_foreground_command_only(board):
    board.out("sleep 300 &")
    background = board.out("echo $!").strip()
    board.send("sleep 60\n")
    board.expect(b"sleep 60")
    time.sleep(1)
    start = time.monotonic()
    board.send("\x03")
    board.expect(PROMPT, 10)
    assert time.monotonic() - start < 5
    assert board.out("echo here") == "here\n"
    # The command in the background is left alone.
    assert board.sh(f"kill -0 {background}")[0] == 0
    board.out(f"kill {background}")


def test_here_documents_leave_no_descriptor_behind(board):
    # What the tests before left in /var/tmp stays.  One name a line: the
    # columns ls prints on a terminal read down, not across.
    files = board.out("ls -1a /var/tmp").split()
    board.write_file("/var/tmp/heredocs", "\n".join([
        "ls /proc/$$/fd > /var/tmp/fd.before",
        "i=0",
        "while test $i -lt 200; do",
        "cat > /dev/null <<END",
        "pass $i",
        "END",
        # A program started by exec takes its here-document in a child
        # that shares the shell's memory until then.
        "ls /proc/$$/fd > /dev/null <<END",
        "pass $i",
        "END",
        "i=`expr $i + 1`",
        "done",
        "ls /proc/$$/fd > /var/tmp/fd.after",
    ]))
    status, out = board.sh("sh /var/tmp/heredocs", timeout=300)
    assert (status, out) == (0, "")
    before = board.out("cat /var/tmp/fd.before").split()
    after = board.out("cat /var/tmp/fd.after").split()
    assert after == before
    # Nor a file in /var.
    assert board.out("ls -1a /var/tmp").split() == sorted(
        set(files) | {"heredocs", "fd.before", "fd.after"})
