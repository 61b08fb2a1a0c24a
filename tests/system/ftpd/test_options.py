"""The start-up of quayd and the configuration keys of the data
connections and uploads: ALLOW_FXP, PASSIVE_PORTS, EPSV ALL, XFER_DELAY,
ALLOWCOMMAND_DELE, MGET/MPUT, and the upload's own time-out."""

import io
import os
import signal
import socket
import subprocess
import time

import pytest

from quayd_server import (EMULATOR, QUAYD, TEST_GLOBALS, dialogue, epsv_port, reply, send,
                          wait_until)

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'


def run_quayd(args, env=None, stdin=None):
    return subprocess.run([*EMULATOR, str(QUAYD), *args], env=env, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def test_help_and_start_up_failures(quayd, standin, tmp_path):
    r = run_quayd(["-h"])
    assert r.returncode == 0
    assert r.stdout.endswith(b" [-v verbosity_level]\n-h print this help\n"
                             b"-v verbosity level (2-max, 1-terse, 0-errors only)\n")
    # No stand-in to talk to: messaging cannot start.
    env = dict(os.environ, TRAL_RUN_DIR=str(tmp_path / "nowhere"), TRAL_LOG=str(tmp_path / "l"),
               TRAL_TIMEOUT_MS="500")
    assert run_quayd([], env=env).returncode == 1
    assert "Could not initialize msgHandle, ret=" in (tmp_path / "l").read_text()
    # No configuration file (the fixture /etc has none until start()).
    srv = quayd()
    srv.conf = None
    srv.start()
    assert srv.proc.wait(30) == 1
    assert srv.log_path.read_bytes() == b"421 Unable to open configuration file.\r\n"


def test_sigterm_ends_the_daemon(quayd):
    srv = quayd()
    srv.start()
    with srv.ftp() as f:
        assert send(f, "SYST") == "215 UNIX Type: L8"
    os.kill(srv.server_pid(), signal.SIGTERM)
    assert srv.proc.wait(30) == 0


def test_fxp_passive_ports_and_epsv_all(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    busy = [socket.socket(), socket.socket()]
    for b in busy:
        b.bind(("0.0.0.0", 0))
    ports = [b.getsockname()[1] for b in busy]
    lo, hi = min(ports), max(ports)
    srv.conf = CONF.replace("}\n", 'user alice {\n ALLOW_FXP="Yes"\n PASSIVE_PORTS="%d,%d"\n}\n'
                            % (lo, hi)) + 'global {\n}\n'
    srv.start()
    with srv.ftp("alice", "pw") as f:
        assert send(f, "PORT 10,0,0,9,7,208") == "200 PORT 10.0.0.9:2000 OK"
        assert send(f, "EPRT |1|10.0.0.9|2000|") == "200 EPRT 10.0.0.9:2000 OK"
        assert send(f, "PASV") == "425 Error: Unable to bind data socket."
        for b in busy:
            b.close()
        r = send(f, "PASV")
        nums = r.split("(")[1].rstrip(")").split(",")
        assert int(nums[4]) * 256 + int(nums[5]) == lo
        r = send(f, "EPSV ALL")
        assert r.startswith("229 Entering extended passive mode (|||")
        assert send(f, "PASV") == "500 EPSV ALL has been called."
        assert send(f, "PORT 127,0,0,1,7,208") == "500 EPSV ALL has been called."
        assert send(f, "EPRT |1|127.0.0.1|2000|") == "500 EPSV ALL has been called."
        assert send(f, "EPSV").startswith("229 ")


def test_upload_options_and_multiple_files(quayd):
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    for n in ("a", "b"):
        (home / "pub" / n).write_text(n * 3)
    srv.conf = CONF.replace("}\n", ' directory "/pub" {\n  ALLOWCOMMAND_DELE="no"\n'
                            '  XFER_DELAY="0x4e20"\n }\n}\n')
    srv.start()
    with srv.ftp("alice", "pw") as f:
        f.cwd("/pub")
        assert send(f, "STOR a") == "553 Error: Remote file is write protected."
        t = time.monotonic()
        f.storbinary("STOR new", io.BytesIO(b"x" * 300000), blocksize=65536)
        # A pause of 20 ms after each received chunk.
        assert time.monotonic() - t >= 0.04
        assert (home / "pub/new").read_bytes() == b"x" * 300000
    # MGET in active mode: one data connection and one reply pair per name.
    s, rf = srv.raw()[:2]
    for line, code in ((b"USER alice", b"331"), (b"PASS pw", b"230"), (b"TYPE I", b"200")):
        s.sendall(line + b"\r\n")
        assert reply(rf).startswith(code)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    port = listener.getsockname()[1]
    s.sendall(b"PORT 127,0,0,1,%d,%d\r\n" % (port >> 8, port & 255))
    assert reply(rf) == b"200 PORT 127.0.0.1:%d OK\r\n" % port
    s.sendall(b"MGET /pub/a  /pub/b\r\n")
    for expected in (b"aaa", b"bbb"):
        assert reply(rf) == b"150 BINARY data connection established.\r\n"
        d, _ = listener.accept()
        data = b""
        while chunk := d.recv(1000):
            data += chunk
        d.close()
        assert data == expected
        assert reply(rf) == b"226 File transmission successful.\r\n"
    s.close()


def test_upload_ends_on_control_line_and_times_out(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = CONF.replace('DATA_TIMEOUT="20"', 'DATA_TIMEOUT="1"')
    srv.start()
    s, rf, _ = srv.raw()
    dialogue(s, rf, ((b"USER alice", b"331"), (b"PASS pw", b"230"), (b"CWD pub", b"250")))
    port = epsv_port(s, rf)
    d = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"STOR f\r\n")
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    d.sendall(b"part")
    time.sleep(0.2)
    s.sendall(b"NOOP\r\n")
    assert reply(rf) == b"426 Transfer aborted.\r\n"
    d.close()
    port = epsv_port(s, rf)
    d = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"STOR g\r\n")
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    assert reply(rf) == b"426 Kicked dut to data transmission timeout.\r\n"
    assert rf.read() == b""
    d.close()
    s.close()
    assert (srv.users["alice"]["home"] / "pub/f").read_bytes() == b"part"
