"""syslogd: receiving, splitting, labels, filters, the file and remote
outputs, the rings, management events and the exit, with real senders
(util-linux logger, glibc syslog()) and an independent UDP receiver."""

import re
import shlex

import pytest

from log_helpers import RING_DUMP, LogBox, decode_record, ring_lines
from mgmt_standin import TYPE_REGISTER_EVENT_INTEREST, TYPE_WRITE_SYSLOG_TO_FLASH

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) sandbox (\S+) (.*) ([ \d]{2}\d)$")


@pytest.fixture
def box(sandbox, vk, standin, tmp_path):
    return LogBox(sandbox, vk, standin, tmp_path)


def parsed(text):
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, line
        stamp, label, msg, count = m.groups()
        # The count: stamp + host + label + text + 9.
        assert int(count) == len(stamp) + len("sandbox") + len(label) + len(msg) + 9, line
        out.append((label, msg))
    return out


DATAGRAMS = [
    (rb"b'<14>hello\0<11>world'", [("user.info", "hello"), ("user.err", "world")]),
    (rb"b'no priority'", [("user.notice", "no priority")]),
    (rb"b'<2000>x'", [("user.notice", "x")]),
    (rb"b'<x>y'", [("user.notice", ">y")]),          # priority 0 keeps the last label
    (rb"b'<13>Jun 18 03:35:07 prog: text'", [("user.notice", "prog: text")]),
    (rb"b'<13>2011-06-18 03:35:07 prog: stamped'", [("user.notice", "prog: stamped")]),
    (rb"b'<9>tab\there\nnl'", [("user.alert", "tab^Ihere nl")]),
    (rb"b''", []),                                     # an empty datagram stops nothing
    (rb"b'<%d>%%s %%n'", [("user.alert", "d>%%s %%n")]),  # a format text stays text
    (rb"b'<1023>max'", [("<1023>", "max")]),
    (rb"b'<34>auth'", [("auth.crit", "auth")]),
]


def test_datagrams_are_split_rendered_and_labelled(box):
    body = "start_syslogd\n"
    for dgram, _ in DATAGRAMS:
        body += f"send {shlex.quote(dgram.decode())}\n"
    body += ("send \"b'<13>last'\"; wait_for grep -q ' last ' /var/log/messages;"
             " stop_syslogd; cp /var/log/messages $OUT/; echo $STATUS > $OUT/status\n")
    r = box.run(body)
    assert r.status == 0, r.err
    got = parsed(box.text("messages"))
    assert got[0] == ("syslog.emerg", "QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)")
    want = [m for _, ms in DATAGRAMS for m in ms] + [("user.notice", "last"),
                                                   ("syslog.emerg", "System log daemon exiting.")]
    assert got[1:] == want
    assert "2011-06-18 03:35:07 sandbox user.notice prog: stamped" in box.text("messages")
    assert box.text("status").strip() == "1"
    assert box.text("daemon.out") == "Exiting Syslogd!\nExiting Syslogd!\n"


def test_real_senders(box):
    r = box.run(
        "start_syslogd -O /var/log/other\n"
        "logger -u /var/log/log -t peer -p local0.err 'from util-linux'\n"
        "python3 -c \"import syslog; syslog.openlog('pyprog', 0, syslog.LOG_DAEMON); "
        "syslog.syslog(syslog.LOG_WARNING, 'from glibc')\"\n"
        "vk logger -t ours -p local3.info 'from our logger'\n"
        "wait_for grep -q 'from our logger' /var/log/other; cp /var/log/other $OUT/\n")
    assert r.status == 0, r.err
    got = parsed(box.text("other"))
    assert ("local0.err", "peer: from util-linux") in got
    assert any(label == "daemon.warn" and re.fullmatch(r"pyprog(\[\d+\])?: from glibc", m) for label, m in got)
    assert ("local3.info", "ours: from our logger") in got


UDP_SINK = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2] + ".ready", "w").close()
with open(sys.argv[2], "ab", buffering=0) as f:
    while True:
        d = s.recv(4096)
        f.write(repr(d).encode() + b"\n")
'''


@pytest.mark.parametrize("args, local, remote, last", [
    # -l 3 -r 5: severity 5 only remote, 6 dropped, 3 both.
    ("-R 127.0.0.1:5140 -L -l 3 -r 5", ["err3"], ["err3", "note5"], "/var/log/udp"),
    # -R without -L: nothing local (the banner aside, nothing at all).
    ("-R 127.0.0.1:5140", [], ["err3", "note5", "info6"], "/var/log/udp"),
    # Without -R the port is never used.
    ("-l 7", ["err3", "note5", "info6"], [], "/var/log/messages"),
])
def test_filters_and_remote_output(box, args, local, remote, last):
    r = box.run(
        f"python3 -c '{UDP_SINK}' 5140 /var/log/udp & wait_for test -e /var/log/udp.ready\n"
        f"start_syslogd {args}\n"
        "send \"b'<11>err3'\"; send \"b'<13>note5'\"; send \"b'<14>info6'\"; send \"b'<11>end'\"\n"
        f"wait_for grep -q end {last}\n"
        "stop_syslogd; touch /var/log/messages /var/log/udp; cp /var/log/messages /var/log/udp $OUT/\n")
    assert r.status == 0, r.err
    texts = [m for _, m in parsed(box.text("messages"))]
    assert [t for t in texts if t in ("err3", "note5", "info6")] == local
    datagrams = box.text("udp").splitlines()
    sent = [d for d in datagrams if d not in ("b'<11> end'",)]
    want = {"err3": "b'<11> err3'", "note5": "b'<13> note5'", "info6": "b'<14> info6'"}
    assert [d for d in sent if "QRX" not in d and "exiting" not in d] == [want[t] for t in remote]
    if remote:
        assert "b'<40> QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)'" in datagrams


def test_rings_logread_save_restore_and_clear(box, standin, vk):
    order = ">" if vk.emulated else "@"
    r = box.run(
        "banners() { test \"$(vk logread | grep -c 'QRX40210  started')\" -ge $1; }\n"
        "start_syslogd -C\n"
        "logger -u /var/log/log -p user.err 'first line'\n"
        "logger -u /var/log/log -t kernel -p daemon.err '100203 link up'\n"
        "logger -u /var/log/log -t kernel -p daemon.notice '100204 link down'\n"
        "wait_for sh -c 'vk logread | grep -q 100204'\n"
        f"python3 -c '{RING_DUMP}' 0x414E4547 > $OUT/acs.seg; python3 -c '{RING_DUMP}' 0x414E4548 > $OUT/flash.seg\n"
        "vk logread > $OUT/logread1; ipcs -m -s > $OUT/ipcs\n"
        f"{' '.join(standin.command('--event', 'save'))} > $OUT/event\n"
        "wait_for test -e $TRAL_FLASH_DIR/log.bin; cp $TRAL_FLASH_DIR/log.bin $OUT/record; stop_syslogd\n"
        "vk logread; echo \"logread after exit: $?\" > $OUT/after_exit\n"
        # The socket is there before the banner (and the restored lines)
        # are in the ring: wait for this daemon's banner.
        "start_syslogd -C; wait_for banners 2; vk logread > $OUT/logread2\n"
        f"python3 -c '{RING_DUMP}' 0x414E4548 > $OUT/flash2.seg\n"
        # A daemon that dies without its exit handler leaves the rings, and
        # the next one carries on with their contents.
        "stop_syslogd KILL; rm -f /var/log/log; start_syslogd -C; wait_for banners 3\n"
        "vk logread > $OUT/logread_after_kill\n"
        f"{' '.join(standin.command('--event', 'clear'))}\n"
        "wait_for sh -c 'vk logread | grep -q \"<empty syslog>\"'; vk logread > $OUT/logread3\n"
        "test -e $TRAL_FLASH_DIR/log.bin; echo \"record after clear: $?\" >> $OUT/after_exit\n"
        "stop_syslogd\n")
    assert r.status == 0, r.err
    # The rings as an independent reader sees them.
    size, head, tail, acs = ring_lines(box.file("acs.seg"), order)
    assert (size, len(box.file("acs.seg"))) == (49136, 49152)
    assert [parsed(l)[0] for l in acs] == [
        ("syslog.emerg", "QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)"),
        ("user.err", "root: first line"), ("daemon.notice", "kernel: 100204 link down")]
    _, _, _, flash = ring_lines(box.file("flash.seg"), order)
    assert [parsed(l)[0] for l in flash] == [("daemon.err", "kernel: 100203 link up")]
    assert box.text("logread1") == "".join(acs)
    assert "0x414e4547" in box.text("ipcs") and "0x414e4548" in box.text("ipcs")
    # The stored record: both rings' lines without the counts.
    rec = box.file("record")
    flash_text, acs_text = decode_record(rec)
    assert flash_text == flash[0][:-5] + "\n"
    assert acs_text == "".join(l[:-5] + "\n" for l in acs)
    # The segments went with the daemon; the new one restored them, each
    # restored line with its saved length, then its own banner.
    assert box.text("after_exit") == "logread after exit: 1\nrecord after clear: 1\n"
    lines2 = box.text("logread2").splitlines()
    saved = acs_text.splitlines()
    assert lines2[:3] == [f"{s} {len(s):3d}" for s in saved]
    assert "QRX40210  started" in lines2[3]
    _, _, _, flash2 = ring_lines(box.file("flash2.seg"), order)
    saved_flash = flash_text.splitlines()[0]
    assert flash2 == [f"{saved_flash} {len(saved_flash):3d}\n"]
    after_kill = box.text("logread_after_kill").splitlines()
    assert after_kill[:4] == lines2[:4] and "QRX40210  started" in after_kill[4]
    assert box.text("logread3") == "<empty syslog>\n"
    msgs = standin.messages()
    reg = [m for m in msgs if m.type == TYPE_REGISTER_EVENT_INTEREST]
    assert reg and reg[0].word == TYPE_WRITE_SYSLOG_TO_FLASH and reg[0].src & 0xFFFF == 30
    assert "registerInterestWriteSyslogEvent for 0x10000862 succeeded" in standin.log_text()


def test_signals_mark_save_and_unknown_events(box, standin, vk):
    # Under qemu-user the real-time signals of the guest are not the host's.
    save = ("kill -39 $SYSLOGD" if not vk.emulated else
            " ".join(standin.command("--event", "save")) + " > /dev/null")
    r = box.run(
        "start_syslogd -C\n"
        "kill -ALRM $SYSLOGD; wait_for sh -c 'vk logread | grep -q -- \"-- MARK --\"'\n"
        f"{save}; wait_for test -e $TRAL_FLASH_DIR/log.bin\n"
        f"{' '.join(standin.command('--event', '0x1234'))}\n"
        "wait_for grep -q unrecognized $OUT/daemon.out; vk logread > $OUT/logread; stop_syslogd\n")
    assert r.status == 0, r.err
    assert "syslog.info -- MARK --" in box.text("logread")
    assert "unrecognized msg 0x1234\n" in box.text("daemon.out")
    _, acs_text = decode_record(standin.flash_file("log.bin"))
    assert "-- MARK --" in acs_text


def test_a_writer_killed_while_holding_the_ring_does_not_lock_it(box):
    # The daemon is killed at the entry of its fourth semop: the writer's
    # lock of the second line, taken, never released.
    r = box.run(
        "strace -f -o /dev/null -e trace=semop,semtimedop -e inject=semop,semtimedop:signal=KILL:when=4 "
        "  vk syslogd -n -C > /dev/null 2>&1 & pid=$!\n"
        "wait_for test -S /var/log/log; logger -u /var/log/log one; logger -u /var/log/log two; wait $pid\n"
        "timeout 5 vk logread > $OUT/logread1; echo $? > $OUT/status\n"
        "rm -f /var/log/log; start_syslogd -C; logger -u /var/log/log three\n"
        "wait_for sh -c 'timeout 5 vk logread | grep -q three'; timeout 5 vk logread > $OUT/logread2\n")
    if r.status != 0 and b"strace" in r.err:
        pytest.skip("strace fault injection is not available here: %r" % r.err[-300:])
    assert r.status == 0, r.err
    assert box.text("status").strip() == "0"
    assert "three" in box.text("logread2")


def test_socket_path_too_long(box):
    long_dir = "/var/" + "d" * 120
    r = box.run(
        f"mkdir -p {long_dir}; touch {long_dir}/sock; ln -s {long_dir}/sock /var/log/log\n"
        "vk syslogd -n > $OUT/out 2> $OUT/err; echo $? > $OUT/status\n")
    assert r.status == 0, r.err
    assert box.text("status").strip() == "1"
    assert box.text("err").endswith("Could not connect to socket /var/log/log\n")


def test_without_the_services_it_does_not_start(box):
    r = box.run("vk syslogd -n > $OUT/out; echo $? > $OUT/status\n", env={"TRAL_RUN_DIR": "/nonexistent"})
    assert r.status == 0, r.err
    assert box.text("status").strip() == "1"
    assert box.text("out") == "tralMsg_init failed, ret=2\n"


def test_bad_options_show_usage(vk):
    for args in (["-s", "1"], ["-b", "1"], ["-x"]):
        r = vk.applet("syslogd", *args)
        assert r.status == 1
        assert b"Usage: syslogd [OPTION]..." in r.err + r.out


RSYSLOG_UDP = """
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="5141")
global(workDirectory="/var/rs")
template(name="raw" type="string" string="%rawmsg%|%syslogseverity%|%msg%\\n")
*.* action(type="omfile" file="/var/rs/got" template="raw")
"""


def test_remote_output_reaches_rsyslog(box):
    # A real receiver: rsyslog with imudp in the sandbox's own network.
    r = box.run(
        f"mkdir -p /var/rs; cat > /var/rs/conf <<'EOC'\n{RSYSLOG_UDP}\nEOC\n"
        "rsyslogd -n -f /var/rs/conf -i /var/rs/pid > $OUT/rs.out 2>&1 & rs=$!\n"
        "wait_for sh -c 'ss -uln | grep -q 127.0.0.1:5141'\n"
        "start_syslogd -R 127.0.0.1:5141\n"
        "logger -u /var/log/log -p daemon.warning 'link flapped'\n"
        "wait_for grep -q 'link flapped' /var/rs/got 2>/dev/null; cp /var/rs/got $OUT/; stop_syslogd; kill $rs\n")
    if r.status != 0 and b"rsyslogd" in r.err:
        pytest.skip("rsyslog does not start here")
    assert r.status == 0, r.err + (box.file("rs.out") or b"")
    lines = box.text("got").splitlines()
    assert "<40> QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)|0|" in lines[0]
    assert any(l.startswith("<28> root: link flapped|4|") for l in lines)
