"""The firmware on the board: start-up, daemons, the log, and what the
real kernel answers (sysinfo, the clock) where the system tests of the
host build use stand-ins."""

import re
import time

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
    # Each with the level the kernel gave it.
    for label, text in (("kern.notice", "Linux version 6.1"),
                        ("kern.warn", "This architecture does not have kernel memory protection."),
                        ("kern.info", "pcnet32")):
        assert re.search(rf"^\S+ \S+ \S+ {re.escape(label)} kernel: {re.escape(text)}", log, re.M), \
            (label, text, log)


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


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "still not so after %d s" % timeout
        time.sleep(0.2)


def klogd_pids(board):
    return [int(line.split()[0]) for line in board.out("ps").splitlines()[1:]
            if line.split()[4:5] == ["klogd"]]


def test_klogd_console_level_and_exit(board):
    """klogd's requests to the kernel: -c sets the console's level, and
    the daemon says it ends when told to.  The board's klogd is restarted."""
    ending = "kernel: Kernel log daemon exiting."
    for level in ("3", "6"):
        ended = board.out("logread").count(ending)
        pid, = klogd_pids(board)
        board.out(f"kill {pid}")
        wait_for(lambda: board.out("logread").count(ending) > ended)
        # The daemon's child sets the level once it runs.
        board.out(f"klogd -c {level}")
        wait_for(lambda: board.out("cat /proc/sys/kernel/printk").split()[0] == level)
    pid, = klogd_pids(board)
    board.out(f"kill {pid}")
    board.out("klogd")


SYSINFO = re.compile(
    r"Number of processes: (\d+)\n [ 1]\d:\d\d[ap]m  up (?:(\d+) min|( ?\d+):(\d\d)), \n"
    r"load average: 1 min:(\d+\.\d\d), 5 min:(\d+\.\d\d), 15 min:(\d+\.\d\d)\n"
    r" +total +used +free +shared +buffers\n"
    r"  Mem: +(\d+) +(\d+) +(\d+) +(\d+) +(\d+)\n"
    r" Swap: +(\d+) +(\d+) +(\d+)\n"
    r"Total: +(\d+) +(\d+) +(\d+)\n")


def test_sysinfo_against_the_kernel(board):
    """The MIPS kernel's sysinfo record, read by the static program, against
    the kernel's /proc files read right after it."""
    text = board.out("sysinfo")
    m = SYSINFO.fullmatch(text)
    assert m, text
    rest = board.out("cat /proc/uptime /proc/loadavg /proc/meminfo")
    uptime, loads, meminfo = rest.split("\n", 2)
    procs = int(m.group(1))
    minutes = int(m.group(2)) if m.group(2) else int(m.group(3)) * 60 + int(m.group(4))
    assert float(uptime.split()[0]) // 60 - 1 <= minutes <= float(uptime.split()[0]) / 60 + 1
    assert abs(procs - int(loads.split()[3].split("/")[1])) <= 2
    for ours, theirs in zip(m.groups()[4:7], loads.split()[:3]):
        assert abs(float(ours) - float(theirs)) < 0.1
    mem = {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in meminfo.splitlines())}
    total, used, free, shared, buffers, stotal, sused, sfree, ttotal, tused, tfree = \
        (int(x) for x in m.groups()[7:])
    assert (total, stotal, ttotal) == (mem["MemTotal"], mem["SwapTotal"],
                                      mem["MemTotal"] + mem["SwapTotal"])
    assert used + free == total and sused + sfree == stotal and (tused, tfree) == \
        (used + sused, free + sfree)
    assert abs(free - mem["MemFree"]) < 512
    assert abs(shared - mem["Shmem"]) < 256 and abs(buffers - mem["Buffers"]) < 256


def test_clock_set_past_2038(board):
    """date sets the board's clock for real, past the end of a 32-bit
    time_t.  The last test of the file: the clock stays where it was set."""
    assert board.out("date -u -s 2040.01.01-00:00:05 +%s") == "2208988805\n"
    now = int(board.out("date +%s"))
    assert 2208988805 <= now < 2208988805 + 30
    assert board.out("date -u").startswith("Sun Jan  1 00:00:")
    assert board.out("TZ=EST5 date -s 061803352041 +%s") == "2255157300\n"


def test_flash_unmounted_and_mounted_by_its_device(board):
    # The flash is a disk of its own: unmounted by the device's name, then
    # mounted again with its type found by probing, and reported by df.
    assert board.sh("umount /dev/flash") == (0, "")
    assert " /flash " not in board.out("cat /proc/mounts")
    # (The kernel may tell the console about the file system.)
    assert board.sh("mount /dev/flash /flash")[0] == 0
    assert re.search(r"^/dev/flash /flash ext2 rw", board.out("cat /proc/mounts"), re.M)
    lines = board.out("df /flash").splitlines()
    assert lines[0].split()[:2] == ["Filesystem", "1k-blocks"], lines
    device, total, used, free, percent, target = lines[1].split()
    assert (device, target) == ("/dev/flash", "/flash")
    assert 0 < int(used) and int(used) + int(free) <= int(total)
    base = int(used) + int(free)
    assert percent == f"{(100 * int(used) + base // 2) // base}%"
