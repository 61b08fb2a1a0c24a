"""Downloads and uploads through quayd with real clients: curl (EPSV, PASV,
EPRT, PORT, ranges, uploads, resume), lftp, Python ftplib and the classic
ftp client (tnftp), byte-compared, in binary and text mode."""

import hashlib
import io
import os
import socket
import subprocess
import time

import pytest

from quayd_server import TEST_GLOBALS, dialogue, epsv_port, reply, send

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'
# Over 4 MiB everywhere; the host also moves files over 2 GiB (below).
BIG = 5 * 1024 * 1024 + 123


def payload(n, seed=1):
    out = bytearray()
    block = hashlib.sha256(b"%d" % seed).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:n])


@pytest.fixture
def srv(quayd):
    s = quayd()
    home = s.add_user("alice", "pw", 1500)
    (home / "pub" / "big.bin").write_bytes(payload(BIG))
    (home / "pub" / "text.txt").write_bytes(b"a\nb\n\nlast")
    s.conf = CONF
    s.start()
    return s


def curl(*args, input=None):
    p = subprocess.run(["curl", "-sS", "--max-time", "60", *args], input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr
    return p.stdout


MODES = {
    "epsv": [],
    "pasv": ["--disable-epsv"],
    "eprt": ["-P", "-"],
    "port": ["-P", "-", "--disable-eprt"],
}


@pytest.mark.parametrize("mode", MODES)
def test_curl_download_upload_modes(srv, mode):
    home = srv.users["alice"]["home"]
    data = curl(*MODES[mode], srv.url("alice", "pw", "pub/big.bin"))
    assert data == payload(BIG)
    up = payload(BIG + 7, seed=2)
    curl(*MODES[mode], "-T", "-", srv.url("alice", "pw", "pub/up_%s.bin" % mode), input=up)
    assert (home / "pub" / ("up_%s.bin" % mode)).read_bytes() == up


def test_curl_ranges_resume_text_and_methods(srv):
    home = srv.users["alice"]["home"]
    big = payload(BIG)
    assert curl("-r", "1000000-", srv.url("alice", "pw", "pub/big.bin")) == big[1000000:]
    # Text mode: LF goes as CR LF (curl turns it back), CR LF is stored as LF.
    assert curl(srv.url("alice", "pw", "pub/text.txt;type=a")) == b"a\nb\n\nlast"
    curl("-T", "-", srv.url("alice", "pw", "pub/t2.txt;type=a"), input=b"x\r\ny\r\n")
    assert (home / "pub/t2.txt").read_bytes() == b"x\ny\n"
    # Resume an upload: the first part stays, the rest is written after it.
    part = payload(300000, seed=3)
    (home / "pub/resume.bin").write_bytes(part[:100000])
    os.chown(home / "pub/resume.bin", 1500, 1500)
    curl("-C", "-", "-T", "-", srv.url("alice", "pw", "pub/resume.bin"), input=part)
    assert (home / "pub/resume.bin").read_bytes() == part
    for method in ("multicwd", "nocwd", "singlecwd"):
        assert curl("--ftp-method", method, srv.url("alice", "pw", "pub/text.txt")) == \
            b"a\nb\n\nlast"
    # curl turns the CR LF of listings into LF.
    listing = curl(srv.url("alice", "pw", "pub/")).replace(b"\r", b"")
    assert b" big.bin\n" in listing and b" text.txt\n" in listing
    names = curl("-l", srv.url("alice", "pw", "pub/")).replace(b"\r", b"").split()
    assert b"big.bin" in names and b"text.txt" in names


def test_ftplib_transfers_rest_and_appe(srv):
    home = srv.users["alice"]["home"]
    with srv.ftp("alice", "pw") as f:
        f.cwd("/pub")
        buf = io.BytesIO()
        assert f.retrbinary("RETR big.bin", buf.write, rest=BIG - 50) == \
            "226 File transmission successful."
        assert buf.getvalue() == payload(BIG)[-50:]
        assert send(f, "TYPE A") == "200 Transfer type changed to ASCII"
        conn = f.transfercmd("RETR text.txt")
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        conn.close()
        assert f.voidresp() == "226 File transmission successful."
        assert data == b"a\r\nb\r\n\r\nlast"
        assert f.storlines("STOR lines.txt", io.BytesIO(b"one\ntwo\n")) == \
            "226 File transmission successful."
        assert (home / "pub/lines.txt").read_bytes() == b"one\ntwo\n"
        f.voidcmd("TYPE I")
        f.storbinary("APPE lines.txt", io.BytesIO(b"three\n"))
        assert (home / "pub/lines.txt").read_bytes() == b"one\ntwo\nthree\n"
        # REST then STOR keeps what lies before the offset.
        (home / "pub/r.bin").write_bytes(b"0123456789")
        os.chown(home / "pub/r.bin", 1500, 1500)
        f.storbinary("STOR r.bin", io.BytesIO(b"AB"), rest=4)
        assert (home / "pub/r.bin").read_bytes() == b"0123AB6789"
        assert send(f, "RETR nosuch") == "553 Error: No such file or directory."
        assert send(f, "RETR /pub") == "550 Error: Is a directory."


def test_lftp_session(srv, tmp_path):
    home = srv.users["alice"]["home"]
    local = tmp_path / "local"
    local.mkdir()
    (local / "put.bin").write_bytes(payload(BIG, seed=4))
    script = ("set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
              "open -u alice,pw -p %d 127.0.0.1; cd pub; ls; get big.bin -o %s/got.bin; "
              "put %s/put.bin -o put.bin; mkdir sub; rm text.txt; quit"
              % (srv.port, local, local))
    p = subprocess.run(["lftp", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert b"big.bin" in p.stdout
    assert (local / "got.bin").read_bytes() == payload(BIG)
    assert (home / "pub/put.bin").read_bytes() == payload(BIG, seed=4)
    assert (home / "pub/sub").is_dir() and not (home / "pub/text.txt").exists()


def test_classic_ftp_client(srv, tmp_path):
    home = srv.users["alice"]["home"]
    (tmp_path / "up.bin").write_bytes(payload(100000, seed=5))
    commands = ("user alice pw\nbinary\ncd pub\nget big.bin %s/got.bin\nput %s/up.bin up.bin\n"
                "passive\nls\nquit\n" % (tmp_path, tmp_path))
    p = subprocess.run(["tnftp", "-n", "127.0.0.1", str(srv.port)], input=commands.encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "got.bin").read_bytes() == payload(BIG)
    assert (home / "pub/up.bin").read_bytes() == payload(100000, seed=5)
    assert b"big.bin" in p.stdout


def test_abort_with_telnet_sequence(srv):
    """ABOR as the classic client sends it: IAC IP, then IAC DM as urgent
    data, then the command, while the download is stalled."""
    s, rf, _ = srv.raw()
    dialogue(s, rf, ((b"USER alice", b"331"), (b"PASS pw", b"230"), (b"TYPE I", b"200")))
    (srv.users["alice"]["home"] / "pub/huge.bin").write_bytes(b"\0" * (64 << 20))
    port = epsv_port(s, rf)
    d = socket.create_connection(("127.0.0.1", port), timeout=20)
    d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"RETR /pub/huge.bin\r\n")
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    d.recv(1000)
    s.sendall(b"\xff\xf4\xff")
    s.send(b"\xf2", socket.MSG_OOB)
    s.sendall(b"ABOR\r\n")
    # Like the classic client, drain the data connection while waiting.
    import select
    while not select.select([s], [], [], 0)[0]:
        if select.select([d], [], [], 0.05)[0] and not d.recv(65536):
            select.select([s], [], [], 10)
            break
    got = reply(rf)
    assert got == b"426 Transfer aborted.\r\n"
    assert reply(rf) == b"226 Aborted.\r\n"
    s.sendall(b"NOOP\r\n")
    assert reply(rf) == b"200 OK\r\n"
    d.close()
    s.close()


def paced_download(srv, path, rate, abort_after=None):
    """RETR of path by a reader that takes about rate bytes a second; with
    abort_after, ABOR once that much has arrived, reading on meanwhile.
    Returns the bytes received, the replies after the 150 and the seconds
    from ABOR to its first reply."""
    import select
    s, rf, _ = srv.raw()
    dialogue(s, rf, ((b"USER alice", b"331"), (b"PASS pw", b"230"), (b"TYPE I", b"200")))
    port = epsv_port(s, rf)
    d = socket.socket()
    d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    d.settimeout(20)
    d.connect(("127.0.0.1", port))
    s.sendall(b"RETR %s\r\n" % path)
    assert reply(rf) == b"150 BINARY data connection established.\r\n"
    got = bytearray()
    start = time.monotonic()
    aborted = None
    while True:
        if aborted is not None and select.select([s], [], [], 0)[0]:
            break
        chunk = d.recv(65536)
        if not chunk:
            break
        got += chunk
        if abort_after is not None and aborted is None and len(got) >= abort_after:
            s.sendall(b"ABOR\r\n")
            aborted = time.monotonic()
        time.sleep(max(0.0, start + len(got) / rate - time.monotonic()))
    first = reply(rf)
    waited = time.monotonic() - aborted if aborted is not None else None
    replies = [first] + ([reply(rf)] if first.startswith(b"426") else [])
    if not first.startswith(b"421"):
        s.sendall(b"NOOP\r\n")
        assert reply(rf) == b"200 OK\r\n"
    d.close()
    s.close()
    return bytes(got), replies, waited


@pytest.mark.parametrize("cpus", ["all CPUs", "one CPU"])
def test_downloads_to_slow_and_fast_readers(quayd, cpus):
    """Whatever the size of its sendfile calls (on one CPU they are large),
    a reader slower than the data time-out gets the whole file, and an ABOR
    while data flows is answered at once."""
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    (home / "pub" / "big.bin").write_bytes(payload(BIG))
    with open(home / "pub" / "huge.bin", "wb") as f:
        f.truncate(4 << 30)
    srv.conf = CONF.replace('DATA_TIMEOUT="20"', 'DATA_TIMEOUT="2"')
    srv.start()
    if cpus == "one CPU":
        # The sessions inherit the daemon's CPU set.
        os.sched_setaffinity(srv.server_pid(), {min(os.sched_getaffinity(0))})
    # About four seconds for the whole file: twice the data time-out.
    got, replies, _ = paced_download(srv, b"/pub/big.bin", BIG / 4)
    assert replies == [b"226 File transmission successful.\r\n"]
    assert got == payload(BIG)
    # 20 MiB a second: the whole file would take minutes.
    got, replies, waited = paced_download(srv, b"/pub/huge.bin", 20 << 20, abort_after=8 << 20)
    assert replies == [b"426 Transfer aborted.\r\n", b"226 Aborted.\r\n"]
    assert waited < 5, waited
    assert (8 << 20) <= len(got) < (1 << 30) and got.count(0) == len(got)


def test_downloads_leave_nothing_behind(srv):
    """A thousand downloads in one session: each one's timer and
    descriptors are gone when it ends."""
    (srv.users["alice"]["home"] / "pub/one.bin").write_bytes(b"1")
    s, rf, _ = srv.raw()
    for cmd, code in ((b"USER alice", b"331"), (b"PASS pw", b"230"), (b"TYPE I", b"200")):
        s.sendall(cmd + b"\r\n")
        assert reply(rf).startswith(code)
    listener = srv.server_pid()
    session = int(open("/proc/%d/task/%d/children" % (listener, listener)).read().split()[0])

    def used():
        timers = open("/proc/%d/timers" % session).read()
        return len(os.listdir("/proc/%d/fd" % session)), timers

    for i in range(1000):
        if i == 10:
            before = used()
        port = epsv_port(s, rf)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as d:
            s.sendall(b"RETR /pub/one.bin\r\n")
            assert reply(rf) == b"150 BINARY data connection established.\r\n"
            # Acknowledge the 150 at once, so the 226 is not held back
            # waiting for it.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            assert d.recv(10) == b"1" and d.recv(10) == b""
        assert reply(rf) == b"226 File transmission successful.\r\n"
    assert used() == before and before[1] == ""
    s.close()


def test_files_over_2_gib(srv):
    home = srv.users["alice"]["home"]
    path = home / "pub" / "sparse.bin"
    size = (4 << 30) + 4096
    with open(path, "wb") as f:
        f.truncate(size)
        for off in (0, (2 << 30) + 1, (4 << 30) + 100):
            f.seek(off)
            f.write(b"MARK%d" % off)
    with srv.ftp("alice", "pw") as f:
        assert send(f, "SIZE /pub/sparse.bin") == "213 %d" % size
        assert send(f, "REST %d" % ((4 << 30) + 100)) == \
            "350 Restarting at offset %d." % ((4 << 30) + 100)
    got = curl("-r", "%d-%d" % ((4 << 30) + 100, (4 << 30) + 113),
               srv.url("alice", "pw", "pub/sparse.bin"))
    assert got == b"MARK%d" % ((4 << 30) + 100)
    # A whole download of a file just over 2 GiB, hashed on the fly.
    path2 = home / "pub" / "two.bin"
    with open(path2, "wb") as f:
        f.truncate((2 << 30) + 10)
        f.seek(2 << 30)
        f.write(b"0123456789")
    os.chown(path2, 1500, 1500)
    h = hashlib.sha256()
    p = subprocess.Popen(["curl", "-sS", srv.url("alice", "pw", "pub/two.bin")],
                         stdout=subprocess.PIPE)
    n = 0
    while chunk := p.stdout.read(1 << 20):
        h.update(chunk)
        n += len(chunk)
    assert p.wait() == 0
    expected = hashlib.sha256()
    zero = b"\0" * (1 << 20)
    for _ in range(2048):
        expected.update(zero)
    expected.update(b"0123456789")
    assert n == (2 << 30) + 10 and h.digest() == expected.digest()
    # An upload that continues beyond 2 GiB.
    with srv.ftp("alice", "pw") as f:
        f.cwd("/pub")
        f.storbinary("STOR two.bin", io.BytesIO(b"TAIL"), rest=(2 << 30) + 10)
    with open(path2, "rb") as f:
        f.seek(2 << 30)
        assert f.read() == b"0123456789TAIL"


def test_native_ipv6_client(quayd, standin):
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    (home / "pub" / "big.bin").write_bytes(payload(BIG))
    srv.conf = CONF
    srv.start(address="::1")
    assert curl("-g", srv.url("alice", "pw", "pub/big.bin")) == payload(BIG)
    assert curl("-g", "-P", "-", srv.url("alice", "pw", "pub/big.bin")) == payload(BIG)
    curl("-g", "-T", "-", srv.url("alice", "pw", "pub/up6.bin"), input=b"six")
    assert (home / "pub/up6.bin").read_bytes() == b"six"
    with srv.ftp("alice", "pw") as f:
        assert send(f, "PASV") == "425 Error: Passive mode needs IPv4, use EPSV."
        assert send(f, "EPRT |2|::2|5000|") == "500 The given address is not yours."
        assert send(f, "EPRT |1|127.0.0.1|5000|") == "500 The given address is not yours."
        assert send(f, "EPSV 1") == "522 Protocol unsupported, use (1)"
    # The LAN-side test gets a native IPv6 address unchanged.
    assert "checking accessMode for ::1" in standin.log_text()


def test_classic_ftp_client_abort(srv, tmp_path):
    """An interrupted download: the classic client sends ABOR with the
    Telnet interrupt sequence and waits for both replies."""
    import signal
    import threading
    (srv.users["alice"]["home"] / "pub/huge.bin").write_bytes(b"\0" * (256 << 20))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(["tnftp", "-n", "-v", "127.0.0.1", str(srv.port)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    p.stdin.write(b"user alice pw\nbinary\nget /pub/huge.bin %s\n" % str(fifo).encode())
    p.stdin.flush()
    r = open(fifo, "rb")
    r.read(1000)
    p.send_signal(signal.SIGINT)
    threading.Thread(target=lambda: [r.read(1 << 20) for _ in range(300)], daemon=True).start()
    p.stdin.write(b"pwd\nquit\n")
    p.stdin.close()
    out = p.stdout.read()
    assert p.wait(30) == 0
    assert b"426 Transfer aborted.\n226 Aborted.\n" in out
    assert b"Remote directory: /" in out
    r.close()


def test_clients_with_file_account(quayd, tmp_path):
    """curl and lftp against a FILE_AUTH account (session as nobody)."""
    srv = quayd()
    root = srv.srv / "dave"
    (root / "pub").mkdir(parents=True)
    os.chown(root / "pub", 65534, 65534)
    (root / "pub" / "big.bin").write_bytes(payload(BIG))
    srv.file_auth(["dave pw grp /srv/dave"])
    srv.conf = CONF.replace("}\n", 'FILE_AUTH="/etc/quayd.passwd"\n}\n')
    srv.start()
    assert curl(srv.url("dave", "pw", "pub/big.bin")) == payload(BIG)
    # A range that ends early: curl stops reading and aborts the transfer.
    assert curl("-r", "0-99", srv.url("dave", "pw", "pub/big.bin")) == payload(BIG)[:100]
    curl("-T", "-", srv.url("dave", "pw", "pub/up.bin"), input=payload(1000, seed=7))
    assert (root / "pub/up.bin").read_bytes() == payload(1000, seed=7)
    assert os.stat(root / "pub/up.bin").st_uid == 65534
    # lftp resumes a partial download (REST).
    (tmp_path / "got.bin").write_bytes(payload(BIG)[:BIG // 2])
    script = ("set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
              "open -u dave,pw -p %d 127.0.0.1; cd pub; get -c big.bin -o %s/got.bin; quit"
              % (srv.port, tmp_path))
    p = subprocess.run(["lftp", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "got.bin").read_bytes() == payload(BIG)
