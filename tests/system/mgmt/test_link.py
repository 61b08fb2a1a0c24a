"""The binding's link to the services under faults: a listener whose
backlog is full bounds the connect; the stand-in's own fault options
(dying or stalling after N recorded messages) behave as documented."""

import os
import socket
import subprocess
import time

import pytest

from mgmt_standin import (EID_SYSLOGD, FLAG_REQUEST, FLAG_RESPONSE, TYPE_REGISTER_EVENT_INTEREST, Standin,
                          encode)
from test_standin import client, connect_as, read_message


@pytest.fixture
def full_backlog(tmp_path):
    """A bus socket that listens but never accepts, its backlog full."""
    run = tmp_path / "run"
    run.mkdir()
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lst.bind(str(run / "bus"))
    lst.listen(0)
    fillers = []
    while True:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(str(run / "bus"))
        except BlockingIOError:
            c.close()
            break
        fillers.append(c)
    yield run
    for c in fillers:
        c.close()
    lst.close()


# name: (command, standard output, standard error) of a program whose
# services do not take its connection
CONNECT_ROWS = {
    "tftp": (["tftp", "-g", "127.0.0.1"], b"failed to open comm link with pivotd, tftp failed.", b""),
    "stand-in client": ([None, "--event", "save"], b"", b"mgmt-standin: no stand-in at {bus} (2)\n"),
}


@pytest.mark.parametrize("name", list(CONNECT_ROWS))
def test_connect_is_bounded_by_the_timeout(vk, full_backlog, name):
    cmd, out, err = CONNECT_ROWS[name]
    env = {"TRAL_RUN_DIR": str(full_backlog), "TRAL_TIMEOUT_MS": "600", "TRAL_LOG": "none"}
    start = time.monotonic()
    if cmd[0] is None:
        s = Standin(full_backlog.parent / "unused")
        full = dict(os.environ)
        full.update(env)
        p = subprocess.run(s.command(*cmd[1:]), env=full, capture_output=True, timeout=60)
        r_status, r_out, r_err = p.returncode, p.stdout, p.stderr
    else:
        r = vk.applet(cmd[0], *cmd[1:], env=env, timeout=60)
        r_status, r_out, r_err = r.status, r.out, r.err
    elapsed = time.monotonic() - start
    assert (r_status, r_out, r_err) == (1, out, err.replace(b"{bus}", str(full_backlog / "bus").encode()))
    assert 0.5 < elapsed < 6, elapsed


def register(s, seq=3):
    s.sendall(encode(TYPE_REGISTER_EVENT_INTEREST, src=EID_SYSLOGD, dst=20, flags=FLAG_REQUEST, seq=seq,
                     word=0x10000862))


def test_die_after_answers_the_earlier_messages_only(tmp_path):
    s = Standin(tmp_path / "m", faults=("--die-after", 2)).start()
    try:
        c = connect_as(s, EID_SYSLOGD)
        register(c, 1)
        reply = read_message(c)
        assert reply.flags & FLAG_RESPONSE and reply.seq == 1 and reply.word == 0
        register(c, 2)
        assert c.recv(100) == b""  # the connection ends, no reply
        assert s.proc.wait(10) == 3
        assert s.bus.exists()  # left behind, as a crash leaves it
        assert len(s.messages()) == 2
        # A connection to what is left is refused.
        with pytest.raises(ConnectionRefusedError):
            socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect(str(s.bus))
        # Started again in the same folders, it serves.
        s.start(faults=())
        c2 = connect_as(s, EID_SYSLOGD)
        register(c2, 5)
        assert read_message(c2).seq == 5
    finally:
        s.stop()


def test_stall_after_holds_the_connections(tmp_path):
    s = Standin(tmp_path / "m", faults=("--stall-after", 1)).start()
    try:
        c = connect_as(s, EID_SYSLOGD)
        c.settimeout(0.5)
        register(c, 1)
        with pytest.raises(TimeoutError):
            c.recv(100)
        assert s.proc.poll() is None
        assert client(s, "--event", "save").returncode == 1
        # SIGTERM still ends it, and it removes its socket.
        s.proc.terminate()
        assert s.proc.wait(10) == 0
        assert not s.bus.exists()
    finally:
        s.stop()


def test_fault_options_are_checked(tmp_path):
    s = Standin(tmp_path / "m")
    for args in (["--die-after"], ["--die-after", "x"], ["--stall-after", "-1"], ["--die-after", "1", "--event"]):
        r = subprocess.run(s.command(*args), capture_output=True, timeout=30,
                           env=dict(os.environ, **s.env))
        assert r.returncode == 1 and b"Usage: mgmt-standin" in r.stderr, args
