"""logger, klogd, dmesg and logread: against util-linux logger where the
two meet, this machine's kernel log against util-linux dmesg (read only) and, for
everything that would read destructively, clear or change the level of this
machine's kernel log, a stand-in klogctl preloaded into the binary."""

import os
import re
from pathlib import Path

import pytest

from conftest import run_command
from log_helpers import LogBox
from preload import preload_env

SINK = r'''
import socket, sys, os
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/var/log/log")
open("/var/log/ready", "w").close()
with open(sys.argv[1], "ab", buffering=0) as f:
    while True:
        f.write(repr(s.recv(4096)).encode() + b"\n")
'''


@pytest.fixture
def box(sandbox, vk, standin, tmp_path):
    return LogBox(sandbox, vk, standin, tmp_path)


def datagrams(box, body):
    """What reached /var/log/log (an independent receiver) while body ran."""
    r = box.run(f"python3 -c '{SINK}' $OUT/got & wait_for test -e /var/log/ready\n{body}\n"
                "n=$(grep -c . $OUT/expect 2>/dev/null || echo 0); "
                "wait_for sh -c \"[ \\$(grep -c . $OUT/got 2>/dev/null || echo 0) -ge $n ]\"\n")
    assert r.status == 0, r.err
    return [eval(l) for l in (box.text("got") or "").splitlines()]


def expect(n):
    return f"seq {n} > $OUT/expect"


PRI = re.compile(rb"^<(\d+)>")


@pytest.mark.parametrize("args, priority", [
    (["-p", "local0.err", "hello"], 131),
    (["-p", "err", "hello"], 11),
    (["-p", "LOCAL7.Debug", "hello"], 191),
    (["-p", "3", "hello"], 11),
    (["hello"], 13),
])
def test_logger_priority_agrees_with_util_linux(box, args, priority):
    quoted = " ".join(f"'{a}'" for a in args)
    got = datagrams(box, f"{expect(2)}; vk logger -t tag {quoted}; logger -u /dev/log -t tag {quoted}")
    ours, theirs = got
    assert int(PRI.match(ours).group(1)) == priority
    assert int(PRI.match(theirs).group(1)) == priority
    assert ours.endswith(b"tag: hello")


def test_logger_reads_lines_from_standard_input(box):
    long = "x" * 1030
    got = datagrams(box, f"{expect(4)}; printf 'one\\n\\ntwo\\n{long}' | vk logger -t t")
    texts = [g.split(b": ", 1)[1] for g in got]
    assert texts == [b"one", b"two", b"x" * 1023, b"x" * 7]


def test_logger_default_tag_and_stderr(box):
    r = box.run("vk logger -s -p user.info 'to both' 2> $OUT/err; echo $? > $OUT/status")
    assert r.status == 0, r.err
    assert box.text("status").strip() == "0"
    assert "root" in box.text("err") and "to both" in box.text("err")


def test_logger_unknown_names(vk):
    r = vk.applet("logger", "-p", "foo.err", "x")
    assert (r.status, r.err) == (1, b"logger: unknown facility name: foo\n")
    r = vk.applet("logger", "-p", "user.bogus", "x")
    assert (r.status, r.err) == (1, b"logger: unknown priority name: user.bogus\n")


@pytest.fixture
def feed(vk, tmp_path):
    """Environment that preloads the stand-in klogctl, serving `text`."""
    def make(text):
        f = tmp_path / "klog"
        f.write_bytes(text)
        return preload_env(vk, "klog_feed", VK_KLOG_FEED=str(f),
                           VK_KLOG_RECORD=str(tmp_path / "klog.calls"))

    make.calls = lambda: (tmp_path / "klog.calls").read_text().split("\n")[:-1] \
        if (tmp_path / "klog.calls").exists() else []
    return make


def test_klogd_passes_kernel_lines_with_their_levels(box, feed):
    env = feed(b"<4>eth0: link up\n<6>usb 1-1: new device\nno level\n\f<3>second read\npartial")
    r = box.run(f"python3 -c '{SINK}' $OUT/got & wait_for test -e /var/log/ready\n"
                "vk klogd -n -c 4 & pid=$!\n"
                "wait_for grep -q 'second read' $OUT/got; kill -TERM $pid; wait $pid; echo $? > $OUT/status\n"
                "wait_for grep -q exiting $OUT/got\n", env=env)
    assert r.status == 0, r.err
    got = [eval(l) for l in box.text("got").splitlines()]
    pri_text = [(int(PRI.match(g).group(1)), g.split(b": ", 1)[1]) for g in got]
    assert pri_text == [
        (5, b"klogd started: Varkit v1.00 (2011.06.18-03:35+0000)"),
        (4, b"eth0: link up"), (6, b"usb 1-1: new device"), (6, b"no level"), (3, b"second read"),
        (5, b"Kernel log daemon exiting.")]
    assert all(g.split(b": ")[0].endswith(b"kernel") for g in got)
    assert box.text("status").strip() == "0"
    calls = feed.calls()
    assert calls[:2] == ["1 0", "8 4"] and calls[-2:] == ["7 0", "0 0"]


@pytest.mark.parametrize("args", [["-c", "9"], ["-c", "12"], ["-c", "0"], ["-x"]])
def test_klogd_bad_options(vk, args):
    r = vk.applet("klogd", *args)
    assert r.status == 1 and b"Usage: klogd [-c n] [-n]" in r.err + r.out


def test_dmesg_shows_the_kernel_log(vk):
    # The machine's kernel log, only read (not -c): the lines util-linux
    # dmesg read just before are in ours too, without their levels.  Lines
    # may have come since, so ours is checked to hold theirs, not to equal.
    theirs = run_command(["dmesg", "-S", "-r"])
    if theirs.status != 0:
        pytest.skip("the kernel log is not readable here")
    tail = [re.sub(rb"^<\d+>", b"", line) for line in theirs.out.splitlines()[-5:]]
    assert tail, "the kernel log is empty"
    r = vk.applet("dmesg", "-s", "524288")
    assert (r.status, r.err) == (0, b"")
    lines = r.out.splitlines()
    assert any(lines[i:i + len(tail)] == tail for i in range(len(lines))), (tail, lines[-10:])
    assert r.out.endswith(b"\n")
    assert not re.search(rb"(?m)^<\d+>", r.out)


def test_dmesg_strips_levels_and_clears_only_when_asked(vk, feed, sandbox):
    env = feed(b"<6>one\n<4>two\nthree")
    r = vk.applet("dmesg", env=env)
    assert (r.status, r.out) == (0, b"one\ntwo\nthree\n")
    r = vk.applet("dmesg", "-c", "-s", "4096", env=env)
    assert r.out == b"one\ntwo\nthree\n"
    r = vk.applet("dmesg", "-n", "3", env=env)
    assert (r.status, r.out) == (0, b"")
    assert feed.calls() == ["3 8196", "4 4096", "8 3"]


@pytest.mark.parametrize("args", [["-n", "11"], ["-s", "100"], ["-s", "600000"], ["extra"], ["-x"]])
def test_dmesg_bad_options(vk, args):
    r = vk.applet("dmesg", *args)
    assert r.status == 1 and b"Usage: dmesg [-c] [-n LEVEL] [-s SIZE]" in r.err + r.out


def test_logread_without_a_daemon_and_bad_arguments(box, vk):
    r = box.run("vk logread > $OUT/out 2>&1; echo $? > $OUT/status")
    assert r.status == 0, r.err
    assert (box.text("status").strip(), box.text("out")) == ("1", "")
    for args in (["-x"], ["-f", "extra"]):
        r = vk.applet("logread", *args)
        assert r.status == 1 and b"Usage: logread [OPTION]..." in r.err + r.out


def test_logread_follows_new_lines_only_and_survives_a_damaged_header(box):
    r = box.run(
        "start_syslogd -C; logger -u /var/log/log before\n"
        "wait_for sh -c 'vk logread | grep -q before'\n"
        "vk logread -f > $OUT/follow & f=$!\n"
        # Lines until the follower shows one: it may start late on a busy machine.
        "for i in $(seq 100); do logger -u /var/log/log after$i; sleep 0.1; grep -q after $OUT/follow && break; done\n"
        "kill -INT $f; wait $f; echo $? > $OUT/fstatus\n"
        # A header out of range (any process with access could write it).
        "python3 -c \"import ctypes; l=ctypes.CDLL(None); l.shmat.restype=ctypes.c_void_p;"
        " a=l.shmat(l.shmget(0x414E4547,0,0),None,0); ctypes.c_int32.from_address(a+4).value=10**8\"\n"
        "vk logread > $OUT/damaged; echo $? >> $OUT/fstatus\n"
        "logger -u /var/log/log repaired; wait_for sh -c 'vk logread | grep -q repaired'; vk logread > $OUT/after\n")
    assert r.status == 0, r.err
    assert "after" in box.text("follow") and "before" not in box.text("follow")
    assert box.text("fstatus").split() == ["0", "0"]
    assert box.text("damaged") == "<empty syslog>\n"
    assert box.text("after").count("\n") == 1 and "repaired" in box.text("after")
