"""The session before its login, seen from outside through /proc: the
process that reads the client is an unprivileged account without
capabilities in an empty root, the one that keeps root never reads the
client, and after the login one process is left with exactly the
account's ids.  A crash of the part that reads the client ends that
session only."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from quayd_server import EMULATOR, TEST_GLOBALS, reply, wait_until

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'
NOBODY = 65534


def status(pid):
    fields = {}
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


def children(pid):
    out = []
    for task in Path("/proc/%d/task" % pid).iterdir():
        out += [int(c) for c in (task / "children").read_text().split()]
    return out


def socket_of(pid, fd):
    try:
        return os.readlink("/proc/%d/fd/%d" % (pid, fd))
    except OSError:
        return None


def blocked_on(pid):
    """The descriptor of the call the process waits in, or None."""
    words = Path("/proc/%d/syscall" % pid).read_text().split()
    if len(words) < 2 or words[0] in ("running", "-1"):
        return None
    return int(words[1], 16)


def session_processes(srv, readers=1):
    """(privileged part, [its children]) of the one session, once it has
    that many children (the greeting comes before the reader starts)."""
    assert wait_until(lambda: len(children(srv.server_pid())) == 1)
    monitor = children(srv.server_pid())[0]
    assert wait_until(lambda: len(children(monitor)) == readers)
    return monitor, children(monitor)


def traced_or_gone(pid):
    try:
        return status(pid)["TracerPid"] != ["0"]
    except OSError:
        return True


def settled(pid):
    return wait_until(lambda: blocked_on(pid) is not None)


@pytest.fixture
def srv(quayd):
    s = quayd()
    s.add_user("alice", "pw", 1500)
    s.conf = CONF
    s.start()
    return s


def test_client_is_read_without_privileges(srv):
    s, rf, greeting = srv.raw()
    assert greeting == b"220 Ftp firmware update utility\r\n"
    for step in (None, b"USER alice\r\n"):
        if step:
            s.sendall(step)
            assert reply(rf) == b"331 Password please.\r\n"
        monitor, readers = session_processes(srv)
        assert len(readers) == 1
        reader = readers[0]
        assert settled(reader) and settled(monitor)
        client = socket_of(monitor, 0)
        assert client.startswith("socket:")

        st = status(reader)
        assert st["Uid"] == [str(NOBODY)] * 4
        assert st["Gid"] == [str(NOBODY)] * 4
        assert st["Groups"] == [str(NOBODY)]
        for cap in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            assert int(st[cap][0], 16) == 0, cap
        assert st["NoNewPrivs"] == ["1"]
        # Nothing but the connection and the channel; an empty root.
        fds = sorted(int(n) for n in os.listdir("/proc/%d/fd" % reader))
        assert fds == [0, 1, 2]
        assert socket_of(reader, 0) == client and socket_of(reader, 2) == client
        assert os.listdir("/proc/%d/root" % reader) == []
        assert socket_of(reader, blocked_on(reader)) == client

        # The part that keeps root waits on the channel, never the client.
        assert status(monitor)["Uid"] == ["0"] * 4
        channel = socket_of(monitor, blocked_on(monitor))
        assert channel.startswith("socket:") and channel != client

    # The rest of the pipelined lines reaches the logged-in session.
    s.sendall(b"PASS pw\r\nPWD\r\n")
    assert reply(rf) == b"230 User logged in.\r\n"
    assert reply(rf) == b'257 "/" is the current working directory.\r\n'
    monitor, readers = session_processes(srv, readers=0)
    assert readers == []
    st = status(monitor)
    assert st["Uid"] == ["1500"] * 4
    assert st["Gid"] == ["1500"] * 4
    assert st["Groups"] == ["1500"]
    for cap in ("CapPrm", "CapEff"):
        assert int(st[cap][0], 16) == 0, cap
    s.close()


def test_refusals_and_time_out_before_login(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = ('global {\n' + TEST_GLOBALS.replace('CONTROL_TIMEOUT="20"', 'CONTROL_TIMEOUT="2"')
                + ' ROOTDIR="%h"\n QUIT_MSG="Bye"\n}\n')
    srv.start()
    s, rf, _ = srv.raw()
    s.sendall(b"USER alice\r\nPASS wrong\r\n")
    assert reply(rf) == b"331 Password please.\r\n"
    assert reply(rf) == b"421 Login incorrect.\r\n"
    assert rf.read() == b""
    assert srv.syslog_lines("104051 FTP Server Login UserName or Password Error")
    s, rf, _ = srv.raw()
    s.sendall(b"SYST\r\nQUIT\r\n")
    assert reply(rf) == b"215 UNIX Type: L8\r\n"
    assert reply(rf) == b"221 Bye\r\n"
    assert rf.read() == b""
    s, rf, _ = srv.raw()
    s.sendall(b"USER alice\r\n")
    assert reply(rf) == b"331 Password please.\r\n"
    assert reply(rf) == b"421 Kicked from the server due to control connection timeout.\r\n"
    # Every part of those sessions is gone.
    assert wait_until(lambda: children(srv.server_pid()) == [])


def test_crash_of_the_reader_ends_only_its_session(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = CONF
    # The sanitizer's report of the fault would go to the client (the
    # standard error of a session): the fault is left to the kernel.
    asan = os.environ.get("ASAN_OPTIONS")
    if asan is not None:
        srv.env["ASAN_OPTIONS"] = asan + ":handle_segv=0"
    srv.start()
    s, rf, _ = srv.raw()
    monitor, (reader,) = session_processes(srv)
    assert settled(reader)
    # The reader's look at the connection (a recvfrom with MSG_PEEK) dies
    # of SIGSEGV; nothing else of the server calls recvfrom.
    tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(reader),
                               "-e", "trace=recvfrom", "-e", "inject=recvfrom:signal=SEGV"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # The call it waits in may already be the one that fails.
        assert wait_until(lambda: traced_or_gone(reader))
        if Path("/proc/%d" % reader).exists():
            s.sendall(b"USER alice\r\n")
            time.sleep(0.2)
            s.sendall(b"USER alice\r\n")
        # At most the first line got its answer; then the session ends.
        rest = rf.read()
        # Under the emulator the fault hits qemu, which says so on the
        # process's standard error (the connection) as it ends.
        if EMULATOR and b"qemu" in rest:
            rest = rest[:rest.index(b"qemu")]
        assert rest in (b"", b"331 Password please.\r\n"), rest
    finally:
        tracer.wait(10)
    assert wait_until(lambda: children(srv.server_pid()) == [])
    # The listener still serves, and the next session logs in.
    s, rf, greeting = srv.raw()
    assert greeting == b"220 Ftp firmware update utility\r\n"
    s.sendall(b"USER alice\r\nPASS pw\r\n")
    assert reply(rf) == b"331 Password please.\r\n"
    assert reply(rf) == b"230 User logged in.\r\n"
    s.close()


def test_unsafe_empty_root_stops_the_start(quayd, standin):
    for mode, entry in ((0o777, None), (0o555, "x")):
        srv = quayd()
        bad = srv.root / "empty"
        bad.mkdir()
        if entry:
            (bad / entry).write_text("")
        os.chmod(bad, mode)
        srv.conf = 'global {\n' + TEST_GLOBALS + ' PRELOGIN_ROOT="%s"\n}\n' % bad
        srv.start()
        assert srv.proc.wait(30) == 1
        assert wait_until(lambda: "%s must be an empty directory of root's that others "
                          "cannot write" % bad in standin.log_text())
