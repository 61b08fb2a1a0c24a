"""Hostile clients against quayd, one table of cases.  Each case attacks
one server; afterwards the same server must still serve an honest client,
and nothing may have escaped the session's root."""

import ftplib
import io
import os
import socket
import threading
import time

import pytest

from quayd_server import EMULATOR, TEST_GLOBALS, command as cmd, epsv_port, reply, send, wait_until

CONF = ('global {\n' + TEST_GLOBALS.replace('CONTROL_TIMEOUT="20"', 'CONTROL_TIMEOUT="2"')
        .replace('DATA_TIMEOUT="20"', 'DATA_TIMEOUT="2"') + ' ROOTDIR="%h"\n'
        ' MAX_SESSIONS="40"\n MAX_SESSIONS_PER_HOST="20"\n LIST_MAX_ENTRIES="60"\n}\n')
# The burst of connections counts the sessions the per-host cap lets in:
# none of them may end by its control time-out before the burst is over,
# or its place goes to a later connection.  Under an emulator the burst
# takes longer than the 2 seconds of the other cases.
BURST_CONTROL_TIMEOUT = 120
BURST_CONF = CONF.replace('CONTROL_TIMEOUT="2"', f'CONTROL_TIMEOUT="{BURST_CONTROL_TIMEOUT}"')


def login(srv, user="alice", password="pw"):
    s, rf, greeting = srv.raw()
    assert greeting.startswith(b"220 ")
    s.sendall(b"USER %s\r\nPASS %s\r\n" % (user.encode(), password.encode()))
    assert reply(rf) == b"331 Password please.\r\n"
    return s, rf, reply(rf)


def logged_in(srv):
    s, rf, r = login(srv)
    assert r == b"230 User logged in.\r\n"
    return s, rf


# ---- the cases --------------------------------------------------------------

def path_escapes(srv):
    s, rf = logged_in(srv)
    for path in (b"../../etc/passwd", b"/../../../etc/passwd", b"/pub/../../../etc/shadow",
                 b"out_abs/passwd", b"out_rel/passwd", b"pub/abs_link", b"..%2f..%2fetc/passwd"):
        assert cmd(s, rf, b"SIZE " + path).startswith(b"550 Error: "), path
        assert cmd(s, rf, b"RETR " + path).startswith(b"553 Error: "), path
    for path in (b"../../..", b"/..", b"out_abs", b"out_rel"):
        r = cmd(s, rf, b"CWD " + path)
        assert cmd(s, rf, b"SIZE passwd").startswith(b"550 "), (path, r)
        assert cmd(s, rf, b"CWD /") == b"250 OK\r\n"
    # A line longer than 255 characters is refused whole: nothing of it runs.
    assert cmd(s, rf, b"CWD /pub") == b"250 OK\r\n"
    assert cmd(s, rf, b"MKD " + b"n" * 300) == b"500 Command line too long.\r\n"
    assert cmd(s, rf, b"NOOP") == b"200 OK\r\n"
    assert not list((srv.users["alice"]["home"] / "pub").glob("nnn*"))
    # A deep path.
    for _ in range(20):
        cmd(s, rf, b"CWD " + b"../" * 80)
    assert cmd(s, rf, b"PWD") == b'257 "/" is the current working directory.\r\n'
    s.close()


def empty_and_locked_hashes(srv):
    for user in ("empty", "star", "bang", "bangmd5"):
        for password in ("", "x", "pw"):
            s, rf, r = login(srv, user, password or "x")
            assert r == b"421 Login incorrect.\r\n", (user, password)
            s.close()


def port_elsewhere(srv):
    s, rf = logged_in(srv)
    assert cmd(s, rf, b"PORT 127,0,0,2,7,208") == b"500 The given address is not yours.\r\n"
    assert cmd(s, rf, b"PORT 10,0,0,9,7,208") == b"500 The given address is not yours.\r\n"
    assert cmd(s, rf, b"EPRT |1|127.0.0.2|2000|") == b"500 The given address is not yours.\r\n"
    assert cmd(s, rf, b"PORT 127,0,0,1,0,21") == \
        b"504 Command not implemented for that parameter.\r\n"
    assert cmd(s, rf, b"EPRT |1|127.0.0.1|21|") == \
        b"504 Command not implemented for that parameter.\r\n"
    for bad in (b"PORT 127,0,0,1,300,1", b"PORT 127,0,0,1,4", b"PORT 1,2,3,4,5,6,7",
                b"PORT -1,0,0,1,4,1", b"EPRT |1|127.0.0.1|99999|", b"EPRT |1|127.0.0.1|2000",
                b"EPRT |1|" + b"1" * 60 + b"|2000|", b"EPRT |1|1.2.3|2000|"):
        assert cmd(s, rf, bad) == b"500 Syntax error.\r\n", bad
    s.close()


def pasv_theft(srv):
    s, rf = logged_in(srv)
    r = cmd(s, rf, b"PASV")
    assert r.startswith(b"227 Entering Passive Mode (127,0,0,1,")
    nums = r.split(b"(")[1].split(b")")[0].split(b",")
    port = int(nums[4]) * 256 + int(nums[5])
    s.sendall(b"RETR /pub/secret.txt\r\n")
    thief = socket.socket()
    thief.bind(("127.0.0.2", 0))
    thief.settimeout(5)
    thief.connect(("127.0.0.1", port))
    # The thief gets nothing: its connection is closed unread.
    assert thief.recv(100) == b""
    thief.close()
    honest = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    data = b""
    while chunk := honest.recv(65536):
        data += chunk
    assert data == b"top secret\n"
    assert reply(rf) == b"226 File transmission successful.\r\n"
    s.close()


def site_chmod_setuid(srv):
    s, rf = logged_in(srv)
    assert cmd(s, rf, b"SITE CHMOD 4755 /pub/secret.txt") == b"200 CHMOD successful.\r\n"
    assert os.stat(srv.users["alice"]["home"] / "pub/secret.txt").st_mode & 0o7777 == 0o755
    assert cmd(s, rf, b"SITE CHMOD 7777 /pub") == b"200 CHMOD successful.\r\n"
    assert os.stat(srv.users["alice"]["home"] / "pub").st_mode & 0o7777 == 0o777
    assert cmd(s, rf, b"SITE CHMOD xyz /pub").startswith(b"550 Error: ")
    s.close()


def long_lines_and_words(srv):
    # Before login: a USER whose name runs past the line's room must not
    # leave a SYST behind it to run as a command of its own.
    s, rf, _ = srv.raw()
    s.sendall(b"USER " + b"u" * 249 + b"SYST\r\nNOOP\r\n")
    assert reply(rf) == b"500 Command line too long.\r\n"
    assert reply(rf) == b"503 USER expected.\r\n"
    # The longest line that fits: 253 characters and its CR LF.
    s.sendall(b"USER " + b"v" * 248 + b"\r\n")
    assert reply(rf) == b"331 Password please.\r\n"
    s.close()
    s, rf = logged_in(srv)
    s.sendall(b"A" * 100000 + b"\r\nNOOP\r\n")
    # The whole over-long line is dropped and answered once.
    assert reply(rf) == b"500 Command line too long.\r\n"
    assert reply(rf) == b"200 OK\r\n"
    s.sendall(b"STOR " + b"x" * 300 + b"\nNOOP\n")
    assert reply(rf) == b"500 Command line too long.\r\n"
    assert reply(rf) == b"200 OK\r\n"
    assert not list((srv.users["alice"]["home"]).rglob("xxxx*"))
    assert cmd(s, rf, b"USER " + b"u" * 240).startswith(b"503 ")
    assert cmd(s, rf, b"CWD /pub") == b"250 OK\r\n"
    assert cmd(s, rf, b"MKD " + b"x" * 240).startswith(b"257 ")
    s.close()


def slow_loris(srv):
    silent = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    dribble = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    t = time.monotonic()
    dribble.sendall(b"NO")
    data = b""
    while chunk := silent.recv(1000):
        data += chunk
    assert data == (b"220 Ftp firmware update utility\r\n"
                    b"421 Kicked from the server due to control connection timeout.\r\n")
    data = b""
    while chunk := dribble.recv(1000):
        data += chunk
    assert data.endswith(b"421 Kicked from the server due to control connection timeout.\r\n")
    assert time.monotonic() - t < 15
    silent.close()
    dribble.close()


def many_connections(srv):
    start = time.monotonic()
    conns = []
    for _ in range(500):
        c = socket.socket()
        c.settimeout(30)
        c.connect(("127.0.0.1", srv.port))
        conns.append(c)
    greeted = refused = 0
    for c in conns:
        line = c.makefile("rb").readline()
        if line == b"220 Ftp firmware update utility\r\n":
            greeted += 1
        else:
            assert line == b"421 Too many sessions, try again later.\r\n", line
            refused += 1
    assert time.monotonic() - start < BURST_CONTROL_TIMEOUT, "the burst outlasted the time-out"
    assert greeted == 20 and refused == 480
    for c in conns:
        c.close()


def listing_glob_cap(srv):
    home = srv.users["alice"]["home"]
    for i in range(10):
        (home / "pub" / ("d%d" % i)).mkdir()
        for j in range(10):
            (home / "pub" / ("d%d" % i) / ("f%d" % j)).write_text("")
    with ftplib.FTP() as f:
        f.connect("127.0.0.1", srv.port)
        f.login("alice", "pw")
        # The directory entries read are capped at LIST_MAX_ENTRIES (60),
        # and a cut listing says so instead of claiming success.
        for command in ("NLST /pub/*/*", "NLST /pub/d0/../*/*", "LIST /pub/*/*"):
            names = []
            with pytest.raises(ftplib.error_temp) as cut:
                f.retrlines(command, names.append)
            assert str(cut.value) == "451 Error: Listing cut after 60 directory entries."
            assert 0 < len(names) < 60
        # Under the cap the listing is whole.
        names = []
        assert f.retrlines("NLST /pub/d3", names.append) == \
            "226 Directory list has been submitted."
        assert sorted(names) == ["f%d" % j for j in range(10)]
        assert f.voidcmd("NOOP") == "200 OK"


def descriptor_shortage(srv, standin):
    import subprocess
    # Once a greeting came, the daemon is in its accept loop with all its
    # descriptors open.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=20) as c:
        assert c.makefile("rb").readline().startswith(b"220 ")
    pid = srv.server_pid()
    used = len(os.listdir("/proc/%d/fd" % pid))
    soft = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--raw", "--noheadings",
                           "--output=SOFT"], check=True, stdout=subprocess.PIPE).stdout.split()[0]
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % used], check=True)
    # accept fails with EMFILE (or the session cannot start): the daemon
    # backs off and stays.
    waiting = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    waiting.settimeout(0.5)
    try:
        waiting.recv(100)
    except OSError:
        pass
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:" % soft.decode()], check=True)
    waiting.close()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=20) as c:
        assert c.makefile("rb").readline() == b"220 Ftp firmware update utility\r\n"
    assert srv.server_pid() == pid
    assert "accept of connection failed" not in standin.log_text()


def rest_beyond_end(srv):
    s, rf = logged_in(srv)
    for rest in (b"REST 1000000000", b"REST 18446744073709551615", b"REST -5"):
        assert cmd(s, rf, rest).startswith(b"350 Restarting at offset ")
        port = epsv_port(s, rf)
        d = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"RETR /pub/secret.txt\r\n")
        assert reply(rf) == b"150 BINARY data connection established.\r\n"
        got = b""
        while chunk := d.recv(1000):
            got += chunk
        r = reply(rf)
        assert r.startswith(b"226 ") or r.startswith(b"426 "), r
        assert got in (b"", b"top secret\n"), got
        d.close()
    s.close()


def stor_appe_races(srv):
    home = srv.users["alice"]["home"]
    blobs = [bytes([65 + i]) * 3_000_000 for i in range(4)]
    results = []

    def upload(i, command):
        try:
            with srv.ftp("alice", "pw") as f:
                f.cwd("/pub")
                results.append(f.storbinary("%s race.bin" % command, io.BytesIO(blobs[i]),
                                            blocksize=65536))
        except ftplib.error_temp as e:
            results.append(str(e))

    for command in ("STOR", "APPE"):
        (home / "pub/race.bin").unlink(missing_ok=True)
        results.clear()
        threads = [threading.Thread(target=upload, args=(i, command)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        data = (home / "pub/race.bin").read_bytes()
        ok = [r for r in results if r.startswith("226")]
        assert all(r.startswith("226") or r.startswith("450") for r in results), results
        assert ok
        # Whole uploads only, one after the other: never interleaved.
        chunks = [data[i:i + 3_000_000] for i in range(0, len(data), 3_000_000)]
        assert all(c in blobs for c in chunks), command
        if command == "STOR":
            assert len(chunks) == 1


def data_timeouts(srv):
    s, rf = logged_in(srv)
    # Passive mode, but the client never connects.
    assert cmd(s, rf, b"EPSV").startswith(b"229 ")
    s.sendall(b"RETR /pub/secret.txt\r\n")
    assert reply(rf) == b"421 Kicked from the server due to data connection timeout.\r\n"
    s.close()
    s, rf = logged_in(srv)
    # Connected, but never reading a large download.
    port = epsv_port(s, rf)
    d = socket.socket()
    d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    d.connect(("127.0.0.1", port))
    s.sendall(b"RETR /pub/large.bin\r\n")
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    assert reply(rf) == b"421 Kicked from the server due to data connection timeout.\r\n"
    d.close()
    s.close()
    # The same for a listing in text mode.
    s, rf = logged_in(srv)
    cmd(s, rf, b"TYPE A")
    r = cmd(s, rf, b"EPSV")
    s.sendall(b"LIST /pub\r\n")
    assert reply(rf) == b"421 Kicked from the server due to data connection timeout.\r\n"
    s.close()


def password_never_logged(srv):
    s, rf, r = login(srv, "alice", "Sup3rSecretWord")
    assert r == b"421 Login incorrect.\r\n"
    s.close()
    s, rf = logged_in(srv)
    s.close()


CASES = {
    "path escapes": path_escapes,
    "empty and locked hashes": empty_and_locked_hashes,
    "PORT elsewhere": port_elsewhere,
    "PASV theft": pasv_theft,
    "SITE CHMOD set-id": site_chmod_setuid,
    "long lines and words": long_lines_and_words,
    "slow loris": slow_loris,
    "500 connections": many_connections,
    "listing glob cap": listing_glob_cap,
    "descriptor shortage": descriptor_shortage,
    "REST beyond the end": rest_beyond_end,
    "STOR and APPE races": stor_appe_races,
    "data time-outs": data_timeouts,
    "PASS never logged": password_never_logged,
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_hostile(quayd, standin, case):
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    for name, method in (("empty", ""), ("star", "*"), ("bang", "!"),
                         ("bangmd5", "!" + "$1$Qx7sZ2aB$")):
        srv.add_user(name, "pw", 1510 + len(name), method=method)
    (home / "pub/secret.txt").write_text("top secret\n")
    os.chown(home / "pub/secret.txt", 1500, 1500)
    (home / "pub/large.bin").write_bytes(b"\0" * (32 << 20))
    os.symlink("/etc", home / "out_abs")
    os.symlink("../../../../../../../../etc", home / "out_rel")
    os.symlink("/etc/passwd", home / "pub/abs_link")
    srv.conf = BURST_CONF if case == "500 connections" else CONF
    srv.start()
    if case == "descriptor shortage":
        CASES[case](srv, standin)
    else:
        CASES[case](srv)
    # Still serving, and nothing escaped.
    with srv.ftp("alice", "pw") as f:
        assert send(f, "NOOP") == "200 OK"
        assert "large.bin" in f.nlst("/pub")
    assert not (srv.root / "etc" / "x").exists()
    logs = srv.log_text() + standin.log_text()
    assert "Sup3rSecretWord" not in logs and "PASS " not in logs.replace("PASS ****", "")
