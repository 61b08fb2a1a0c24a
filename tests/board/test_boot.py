"""The firmware on the board: start-up, daemons, the log."""

import re

from board_console import PROMPT


def test_daemons_up_under_their_names(board):
    out = board.out("ps")
    for name in ("init", "mgmt-standin", "syslogd", "klogd", "tftpd-launch", "quayd"):
        assert re.search(rf"\b{name}\b", out), out
    # Each process is known by its applet's name, not by the file it was
    # started from.
    names = board.out("cat /proc/[0-9]*/comm").split()
    assert "exe" not in names and "varkit" not in names
    for name in ("init", "syslogd", "klogd", "sh"):
        assert name in names, names


def test_root_file_system(board):
    mounts = board.out("cat /proc/mounts")
    assert re.search(r"^sysfs /sys sysfs ", mounts, re.M), mounts
    assert re.search(r"^/dev/flash /flash ext2 rw", mounts, re.M), mounts
    assert board.out("ls -l /dev/log").rstrip().endswith("/dev/log -> /var/log/log")
    assert board.out("ls /lib/modules/`cat /proc/sys/kernel/osrelease`").split() == ["vktest.ko"]


def test_kernel_lines_reach_the_log_through_klogd(board):
    log = board.out("logread")
    assert re.search(r"kern\.\w+ kernel: .*Linux version 6\.1", log), log
    assert "pcnet32" in log


def test_logger_lines_reach_the_log(board):
    board.out("logger -t boardtest -p user.warn a line from logger")
    assert re.search(r"user\.warn boardtest: a line from logger", board.out("logread"))


def test_dmesg_clear(board):
    assert "Linux version 6.1" in board.out("dmesg -c")
    assert "Linux version" not in board.out("dmesg")


def test_top_shows_the_applets_names(board):
    board.send("top -d 1\n")
    board.expect(b"top -d 1")
    start = board.seen
    board.expect(re.compile(rb"klogd"), 20)
    board.expect(re.compile(rb"\btop\b"), 20)
    board.send("\x03")
    board.expect(PROMPT, 10)
    screen = board.buf[start:board.seen].decode(errors="replace")
    for name in ("syslogd", "klogd", "mgmt-standin", "top"):
        assert name in screen, screen
    assert not re.search(r"\bexe\b", screen), screen
    assert board.out("echo back") == "back\n"
