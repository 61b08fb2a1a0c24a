"""syslogd's descriptors and memory stay put: the same after 1,000
exchanges (a message and a management event each) as after 10, and the
same after many breaks of the link to the services as after a few."""

import os

import pytest

from log_helpers import LogBox
from resources import RSS_SLACK_KB

MEASURE = ("measure() { echo \"$1 $(ls /proc/$SYSLOGD/fd | wc -l)"
           " $(awk '/^VmRSS/ {print $2}' /proc/$SYSLOGD/status)\" >> $OUT/measures; }\n")

# Sends N log messages and N clear events (over one connection to the
# stand-in, each answered with how many programs got it), then waits
# until the daemon has written the last message.
DRIVE = r'''
import os, socket, struct, sys, subprocess, time
n, tag = int(sys.argv[1]), sys.argv[2]
H = struct.Struct(">IIIHHIII")
bus = os.environ["TRAL_RUN_DIR"] + "/bus"
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); c.connect(bus)
c.sendall(H.pack(0x10000891, os.getpid() << 16 & 0xFFFFFFFF, 0, 0x8000, 0, 0, 0, 0))
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
buf = b""
for i in range(n):
    log.sendto(b"<13>exchange %s %d" % (tag.encode(), i), "/var/log/log")
    c.sendall(H.pack(0x10000890, 0, 20, 0x4000, i + 1, 0, 0x10000863, 4) + struct.pack(">I", 30))
    while True:
        while len(buf) >= 28:
            f = H.unpack_from(buf); end = 28 + f[7]
            if len(buf) < end: break
            body, buf = buf[28:end], buf[end:]
            if f[3] & 0x2000 and f[4] == i + 1:
                assert struct.unpack(">I", body)[0] == 1, "the event reached no syslogd"
                break
        else:
            buf += c.recv(65536); continue
        break
log.sendto(b"<13>done " + tag.encode(), "/var/log/log")
for _ in range(1000):
    if b"done " + tag.encode() in subprocess.run(["vk", "logread"], capture_output=True).stdout:
        break
    time.sleep(0.02)
else:
    sys.exit("the daemon did not log the last message")
'''


@pytest.fixture
def box(sandbox, vk, standin, tmp_path):
    return LogBox(sandbox, vk, standin, tmp_path)


def no_quarantine():
    """The sanitizer build keeps freed memory aside for a while, which
    would read as growth: here it is reused at once."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


def measures(box):
    return {int(n): (int(fds), int(rss)) for n, fds, rss in
            (line.split() for line in box.text("measures").splitlines())}


def assert_unchanged(box, what, first, last):
    """The daemon held as many descriptors after `last` passes as after
    `first`, and about as much memory; it ended as a SIGTERM ends it."""
    m = measures(box)
    print(f"syslogd after {first} and {last} {what} (descriptors, resident KiB):",
          m[first], m[last])
    assert m[last][0] == m[first][0]
    assert m[last][1] - m[first][1] <= RSS_SLACK_KB
    assert box.text("status").strip() == "1"


def test_thousand_exchanges_leave_descriptors_and_memory(box):
    (box.out / "drive.py").write_text(DRIVE)
    r = box.run(MEASURE + "start_syslogd -C\n"
                "python3 $OUT/drive.py 10 a; sleep 0.3; measure 10\n"
                "python3 $OUT/drive.py 990 b; sleep 0.3; measure 1000\n"
                "stop_syslogd; echo $STATUS > $OUT/status\n", timeout=600, env=no_quarantine())
    assert r.status == 0, r.err
    assert_unchanged(box, "exchanges", 10, 1000)


# Services that take the connection, answer the registration and hang up,
# again and again; the daemon connects again each time.  Writes the
# daemon's descriptors and memory after `first` and after `last` links.
FLAKY = r'''
import os, socket, struct, sys
pid, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
H = struct.Struct(">IIIHHIII")
path = os.environ["TRAL_RUN_DIR"] + "/bus"
try: os.unlink(path)
except FileNotFoundError: pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.bind(path); s.listen(8)
def measure(n):
    fds = len(os.listdir("/proc/%s/fd" % pid))
    rss = [l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS")][0]
    with open(os.environ["OUT"] + "/measures", "a") as f:
        f.write("%d %d %s\n" % (n, fds, rss))
for n in range(1, last + 1):
    c, _ = s.accept(); c.settimeout(10)
    got = b""
    while len(got) < 56:
        got += c.recv(56 - len(got))
    reg = H.unpack_from(got, 28)
    assert reg[0] == 0x10000802 and reg[6] == 0x10000862, reg
    c.sendall(H.pack(reg[0], 20, reg[1], 0x2000, reg[4], 0, 0, 0))
    if n in (first, last):
        import time; time.sleep(0.3); measure(n)
    c.close()
'''


def test_many_broken_links_leave_descriptors_and_memory(box, standin):
    standin.stop()
    (box.out / "flaky.py").write_text(FLAKY)
    # The stand-in takes the first registration; then the flaky services.
    cmd = " ".join(standin.command())
    r = box.run(f"{cmd} > /dev/null 2>&1 & SP=$!; wait_for test -S $TRAL_RUN_DIR/bus\n"
                "start_syslogd -C; kill -TERM $SP; wait $SP\n"
                "timeout 300 python3 $OUT/flaky.py $SYSLOGD 10 200\n"
                "logger -u /var/log/log still; wait_for sh -c 'vk logread | grep -q still'\n"
                "stop_syslogd; echo $STATUS > $OUT/status\n", timeout=400, env=no_quarantine())
    assert r.status == 0, r.err
    assert_unchanged(box, "links", 10, 200)
