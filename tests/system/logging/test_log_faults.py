"""syslogd and logread under faults: the services killed, stopped, ending
or stalling while the daemon runs, then back; a flood while a signal
comes; messages longer than a line; a follower that is lapped or whose
ring is cleared.  Each row asserts what was logged or printed, the exit,
an idle daemon that takes no CPU while the link is down, and that the
daemon still serves (logs, and takes the save event of new services)."""

import re
import shlex

import pytest

from log_helpers import LogBox, decode_record

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) sandbox (\S+) (.*) ([ \d]{2}\d+)$")


@pytest.fixture
def box(sandbox, vk, standin, tmp_path):
    # The rows run services of their own, in the same folders.
    standin.stop()
    return LogBox(sandbox, vk, standin, tmp_path)


def services(standin, *faults):
    """Bash that starts the stand-in in the background ($SP) and waits for
    its socket (a new one: a dead stand-in leaves its socket behind)."""
    cmd = " ".join(shlex.quote(str(c)) for c in standin.command(*faults))
    return (f"rm -f $TRAL_RUN_DIR/bus; {cmd} > /dev/null 2>&1 & SP=$!; wait_for test -S $TRAL_RUN_DIR/bus\n")


CPU = "cpu() { awk '{print $14 + $15}' /proc/$1/stat; }\n"

# name: (stand-in faults, how the link goes, how the services come back)
LINK_ROWS = {
    "services killed": ((), "kill -KILL $SP; wait $SP", None),
    "services end": ((), "kill -TERM $SP; wait $SP", None),
    "services die at the registration": (("--die-after", 1), "wait $SP", None),
    "services stall at the registration": (("--stall-after", 1), "", "kill -TERM $SP; wait $SP"),
    "services stopped": ((), "kill -STOP $SP", "kill -CONT $SP"),
}


@pytest.mark.parametrize("name", list(LINK_ROWS))
def test_syslogd_outlives_its_link(box, standin, name):
    faults, fault, back = LINK_ROWS[name]
    event = " ".join(shlex.quote(c) for c in standin.command("--event", "save"))
    restart = services(standin) if back is None or back.startswith("kill -TERM") else ""
    body = (CPU + services(standin, *faults) +
            "start_syslogd -C\n"
            "logger -u /var/log/log before; wait_for sh -c 'vk logread | grep -q before'\n"
            f"{fault}\n"
            "sleep 0.5; t0=$(cpu $SYSLOGD); sleep 2; t1=$(cpu $SYSLOGD); echo $((t1 - t0)) > $OUT/ticks\n"
            "logger -u /var/log/log during; wait_for sh -c 'vk logread | grep -q during'\n"
            f"{back or ''}\n{restart}"
            # The daemon registered again (or never lost the link): the
            # event reaches it and the log is saved.
            f"rm -f $TRAL_FLASH_DIR/log.bin; wait_for sh -c '{event} | grep -q \": 0$\"'\n"
            "wait_for test -s $TRAL_FLASH_DIR/log.bin; cp $TRAL_FLASH_DIR/log.bin $OUT/record\n"
            "logger -u /var/log/log after; wait_for sh -c 'vk logread | grep -q after'\n"
            "vk logread > $OUT/logread; stop_syslogd; echo $STATUS > $OUT/status\n"
            "kill -TERM $SP; wait $SP\n")
    r = box.run(body, timeout=180)
    assert r.status == 0, r.err
    ticks = int(box.text("ticks"))
    assert ticks <= 20, f"{ticks} ticks of CPU in 2 s of an idle daemon"
    assert box.text("status").strip() == "1"
    lines = box.text("logread").splitlines()
    texts = [LINE.match(l).group(3) for l in lines]
    assert [t for t in texts if t.endswith(("before", "during", "after"))] == [
        "root: before", "root: during", "root: after"]
    _, saved = decode_record(box.file("record"))
    assert "root: during" in saved
    log = standin.log_text()
    assert log.count("registerInterestWriteSyslogEvent for 0x10000862 succeeded") >= (
        1 if name == "services stopped" else 2 if "registration" not in name else 1)


def test_signals_are_taken_while_the_socket_is_busy(box, standin):
    flood = ("python3 -c \"import socket,time\n"
             "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); s.setblocking(False); end=time.time()+20\n"
             "while time.time()<end:\n"
             "  try: s.sendto(b'<13>flood', '/var/log/log')\n"
             "  except (BlockingIOError, ConnectionRefusedError, FileNotFoundError): time.sleep(0.0005)\n"
             "\" & FP=$!\n")
    r = box.run(services(standin) + "start_syslogd -O /var/log/messages\n" + flood +
                "wait_for grep -q flood /var/log/messages; sleep 0.5\n"
                "t0=$(date +%s%N); kill -TERM $SYSLOGD; wait $SYSLOGD; echo $? > $OUT/status\n"
                "echo $(( ($(date +%s%N) - t0) / 1000000 )) > $OUT/ms; kill $FP; wait $FP\n"
                "grep -c 'System log daemon exiting.' /var/log/messages > $OUT/exiting\n", timeout=120)
    assert r.status == 0, r.err
    assert box.text("status").strip() == "1"
    assert int(box.text("ms")) < 3000
    assert box.text("exiting").strip() == "1"


# ---- lines longer than the buffer --------------------------------------------------

def counted(line):
    m = LINE.match(line)
    assert m, line
    stamp, label, text, count = m.groups()
    assert int(count) == len(stamp) + len("sandbox") + len(label) + len(text) + 9, line
    return text


@pytest.mark.parametrize("output", ["file", "rings"])
def test_every_line_keeps_its_count_and_newline(box, standin, output):
    long = "L" * 1100
    args, read = ("-O /var/log/messages", "cat /var/log/messages") if output == "file" else ("-C", "vk logread")
    save = ""
    if output == "rings":
        event = " ".join(shlex.quote(c) for c in standin.command("--event", "save"))
        save = f"{event} > /dev/null; wait_for test -s $TRAL_FLASH_DIR/log.bin; cp $TRAL_FLASH_DIR/log.bin $OUT/record\n"
    r = box.run(services(standin) + f"start_syslogd {args}\n"
                "send \"b'<13>' + b'x' * 1020\"\n"            # a whole datagram of text
                f"logger -u /var/log/log {long}\n"
                "send \"b'<13>' + b'\\\\t' * 600\"\n"          # every character two wide
                "logger -u /var/log/log next\n"
                f"wait_for sh -c '{read} | grep -q \" root: next \"'; {read} > $OUT/lines\n" + save)
    assert r.status == 0, r.err
    data = box.file("lines")
    assert data.endswith(b"\n")
    texts = [counted(l) for l in data.decode().split("\n")[:-1]]
    assert texts[-1] == "root: next"
    long_ones = [t for t in texts if len(t) > 500]
    assert len(long_ones) >= 3
    for t in long_ones:
        assert set(t) <= set("xL^Iroot: ")
    for line in data.decode().split("\n")[:-1]:
        assert len(line) + 1 <= 1022
    if output == "rings":
        # The saved record: a line each, the long ones cut, none glued to
        # the next.
        _, saved = decode_record(box.file("record"))
        saved_lines = saved.split("\n")
        assert saved_lines[-1] == "" and saved_lines[-2].endswith(" user.notice root: next")
        for line in saved_lines[:-1]:
            assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d sandbox \S+ ", line), line
            assert len(line) < 255


# ---- a follower lapped or cleared -----------------------------------------------------

def test_logread_follower_lapped_and_cleared(box, standin):
    clear = " ".join(shlex.quote(c) for c in standin.command("--event", "clear"))
    r = box.run(
        services(standin) +
        "start_syslogd -C\n"
        "vk logread -f > $OUT/follow & F=$!\n"
        "for i in $(seq 100); do logger -u /var/log/log first$i; sleep 0.1; grep -q first $OUT/follow && break; done\n"
        # Stopped, the follower is lapped: three rings' worth of lines.
        "kill -STOP $F\n"
        "python3 -c \"import socket\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
        "for i in range(1500): s.sendto(b'<13>lap%05d ' % i + b'w' * 90, '/var/log/log')\n\"\n"
        "wait_for sh -c 'vk logread | grep -q lap01499'; kill -CONT $F\n"
        "wait_for grep -q lap01499 $OUT/follow\n"
        # Stopped again: lines it has not read, a clear, then fewer new
        # bytes than it had read.
        "kill -STOP $F; logger -u /var/log/log cleared-one; logger -u /var/log/log cleared-two\n"
        "wait_for sh -c 'vk logread | grep -q cleared-two'\n"
        f"{clear} > /dev/null; wait_for sh -c 'vk logread | grep -q \"<empty syslog>\"'\n"
        "logger -u /var/log/log fresh; kill -CONT $F; wait_for grep -q fresh $OUT/follow\n"
        "kill -INT $F; wait $F; stop_syslogd; kill -TERM $SP; wait $SP\n", timeout=180)
    assert r.status == 0, r.err
    out = box.text("follow")
    assert out.endswith("\n")
    texts = [counted(l) for l in out.split("\n")[:-1]]
    laps = [int(t.split("lap")[1][:5]) for t in texts if "lap" in t]
    # Whole lines, in order, none twice; the oldest ones were overwritten
    # before the follower went on, so it started at a whole later line.
    assert laps == sorted(set(laps)) and laps[-1] == 1499 and laps[0] > 0
    assert all(t.endswith("w" * 90) for t in texts if "lap" in t)
    assert not [t for t in texts if "cleared" in t]
    assert texts[-1] == "root: fresh"


# ---- a full /var, a full flash ------------------------------------------------------

PAGE = 4096
# The file line of a message "<13>TEXT": stamp, host, label, TEXT, count.
LINE_OVER_TEXT = len("2027-01-03 08:25:43 sandbox user.notice ") + len(" 123\n")


def test_a_full_log_file_system_loses_whole_lines_and_says_so(box, standin):
    # /var/log on a file system of four pages: the file's last page fills up
    # with lines, and the one that does not fit is cut short by the file
    # system itself; what it put in must go again.  Then lines while it is
    # full, then room again.
    fill = "dd if=/dev/zero of=/var/log/filler bs=4096 2> /dev/null || true\n"
    body = (CPU + services(standin) +
            "mount -t tmpfs -o size=16k tmpfs /var/log\n"
            "size() { stat -c %s /var/log/messages; }\n"
            "start_syslogd; wait_for grep -q ' started: ' /var/log/messages\n"
            "send \"b'<13>before'\"; wait_for grep -q ' before ' /var/log/messages\n"
            f"[ $(( $(size) % {PAGE} )) -ne 0 ] || {{ send \"b'<13>pad'\"; wait_for grep -q ' pad ' /var/log/messages; }}\n"
            + fill +
            "i=0\n"
            "while :; do\n"
            f"  s=$(size); slack=$(( {PAGE} - s % {PAGE} ))\n"
            "  [ $slack -le 900 ] && break\n"
            "  i=$((i+1)); send \"b'<13>fits$i ' + b'f' * 500\"; wait_for sh -c \"grep -q ' fits$i ' /var/log/messages\"\n"
            "done\n"
            f"n=$(( slack > {LINE_OVER_TEXT + 1} ? slack - {LINE_OVER_TEXT} + 40 : 41 ))\n"
            "echo $s > $OUT/size-before\n"
            "send \"b'<13>torn' + b't' * ($n - 4)\"; wait_for grep -q 'unable to write' $OUT/daemon.err\n"
            "size > $OUT/size-after\n"
            "python3 -c \"import socket\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
            "for i in range(200): s.sendto(b'<13>lost%03d' % i, '/var/log/log')\n\"\n"
            "sleep 1; t0=$(cpu $SYSLOGD); sleep 2; t1=$(cpu $SYSLOGD); echo $((t1 - t0)) > $OUT/ticks\n"
            "rm /var/log/filler\n"
            "send \"b'<13>after'\"; wait_for grep -q ' after ' /var/log/messages\n"
            "stop_syslogd; echo $STATUS > $OUT/status; cp /var/log/messages $OUT/messages\n"
            "cp $OUT/daemon.err $OUT/file.err\n"
            # The rings do not depend on the file system at all.
            + fill +
            "start_syslogd -C; send \"b'<13>in the ring'\"\n"
            "wait_for sh -c 'vk logread | grep -q \"in the ring\"'; stop_syslogd\n"
            "cat $OUT/daemon.err > $OUT/ring.err\n"
            "kill -TERM $SP; wait $SP\n")
    r = box.run(body, timeout=180)
    assert r.status == 0, r.err
    # Nothing of the line that did not fit stays behind.
    assert box.text("size-after") == box.text("size-before")
    data = box.file("messages")
    assert data.endswith(b"\n") and b"torn" not in data
    texts = [counted(l) for l in data.decode().split("\n")[:-1]]
    assert texts[:2] == ["QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)", "before"]
    assert texts[-2:] == ["after", "System log daemon exiting."]
    # Each message is written whole, or counted in a note that comes before
    # the first line written after it.
    notes = [(i, t) for i, t in enumerate(texts) if t.startswith("syslogd: ")]
    counts = []
    for i, t in notes:
        m = re.fullmatch(r"syslogd: (\d+) lines? not written to /var/log/messages: No space left on device", t)
        assert m, t
        counts.append(int(m.group(1)))
    written = [i for i, t in enumerate(texts) if t.startswith("lost")]
    assert sum(counts) + len(written) == 1 + 200
    assert notes and min(counts) >= 1
    assert notes[0][0] < min(written + [texts.index("after")])
    assert [texts[i] for i in written] == sorted(texts[i] for i in written)
    # Said once, not per line; and the daemon does not spin meanwhile.
    assert box.text("file.err") == "syslogd: unable to write `/var/log/messages': No space left on device\n"
    assert box.text("ring.err") == ""
    assert (box.out / "ring.err").exists()
    ticks = int(box.text("ticks"))
    assert ticks <= 20, f"{ticks} ticks of CPU in 2 s of an idle daemon"
    assert box.text("status").strip() == "1"


def test_a_save_to_a_full_flash_keeps_the_saved_record(box, standin):
    event = " ".join(shlex.quote(c) for c in standin.command("--event", "save"))
    saved = "wait_for sh -c '! cmp -s $TRAL_FLASH_DIR/log.bin $OUT/{0} 2> /dev/null'"
    body = (services(standin) +
            # Room for one record, not for a second one beside it.
            "mount -t tmpfs -o size=48k tmpfs $TRAL_FLASH_DIR\n"
            "start_syslogd -C\n"
            "logger -u /var/log/log first; wait_for sh -c 'vk logread | grep -q first'\n"
            f"{event} > /dev/null; wait_for test -s $TRAL_FLASH_DIR/log.bin; cp $TRAL_FLASH_DIR/log.bin $OUT/first\n"
            "logger -u /var/log/log second; wait_for sh -c 'vk logread | grep -q second'\n"
            f"{event} > /dev/null; wait_for sh -c 'vk logread | grep -q \"could not be saved\"'\n"
            "cp $TRAL_FLASH_DIR/log.bin $OUT/kept; ls -A $TRAL_FLASH_DIR > $OUT/files\n"
            "mount -o remount,size=1m $TRAL_FLASH_DIR\n"
            "logger -u /var/log/log third; wait_for sh -c 'vk logread | grep -q third'\n"
            f"{event} > /dev/null; {saved.format('first')}; cp $TRAL_FLASH_DIR/log.bin $OUT/third\n"
            "vk logread > $OUT/logread; stop_syslogd; echo $STATUS > $OUT/status\n"
            "kill -TERM $SP; wait $SP\n")
    r = box.run(body, timeout=180)
    assert r.status == 0, r.err
    # The failed save left the record it had, whole, and nothing beside it.
    assert box.file("kept") == box.file("first")
    assert box.text("files") == "log.bin\n"
    _, first = decode_record(box.file("first"))
    assert "root: first" in first and "second" not in first
    # Told once in each log; and the daemon went on logging and saving.
    assert standin.log_text().count("the log could not be saved to flash, ret=7") == 1
    lines = box.text("logread").splitlines()
    failed = [l for l in lines if l.endswith(" syslog.err syslogd: the log could not be saved to flash" +
                                               l[-4:])]
    assert len(failed) == 1, lines
    _, third = decode_record(box.file("third"))
    for text in ("root: first", "root: second", "syslogd: the log could not be saved to flash", "root: third"):
        assert text in third
    assert box.text("status").strip() == "1"
