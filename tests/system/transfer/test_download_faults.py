"""wget and ftpget under faults: servers that die, stall, lie about sizes
and ranges, or send too much.  Every failure row asserts the message, the
status, that the file the user already had is untouched and that no
temporary is left beside it; then the redirections, encodings and header
forms a server may use."""

import base64
import errno
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import libc_strerror
from web_peers import PyFtpd, ScriptedFTP, ScriptedHTTP, free_port

TIMED_OUT_READ = f"wget: network read error: {libc_strerror(errno.ETIMEDOUT)}\n".encode()
FTPGET_TIMED_OUT_READ = f"ftpget: network read error: {libc_strerror(errno.ETIMEDOUT)}\n".encode()

NO_PROXY = {"http_proxy": None, "ftp_proxy": None, "HTTP_PROXY": None, "no_proxy": None}
PRECIOUS = b"the file the user already had\n"


def wget(vk, *args, cwd, **kw):
    return vk.applet("wget", *args, cwd=cwd, env=dict(NO_PROXY), **kw)


@pytest.fixture
def http():
    srv = ScriptedHTTP()
    yield srv
    srv.close()


def scripted_ftp(replies, data=b"", stall=0):
    return ScriptedFTP({k: v.encode() for k, v in replies.items()}, data, stall)


def head(status, *headers):
    return (status + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n").encode()


# ---- the peer's misdeeds ---------------------------------------------------

def dies_mid_body(w, h):
    w.write(head("HTTP/1.1 200 OK", "Content-Length: 100000") + b"x" * 5000)


def resets_mid_body(w, h):
    w.write(head("HTTP/1.1 200 OK", "Content-Length: 100000") + b"x" * 5000)
    w.flush()
    # A reset rather than an orderly end.
    w._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    w._sock.close()


def stalls_after_headers(w, h):
    w.write(head("HTTP/1.1 200 OK", "Content-Length: 100") + b"first")
    w.flush()
    time.sleep(6)


def never_answers(w, h):
    time.sleep(6)


def endless(piece):
    def send(w, h):
        try:
            while True:
                w.write(piece)
        except OSError:
            pass
    return send


def chunk_cut(w, h):
    w.write(head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked") + b"10\r\nonly part")


HTTP_FAULTS = [
    # (name, route, message)
    ("not-found", lambda w, h: w.write(head("HTTP/1.1 404 Not Found", "Content-Length: 0")),
     b"wget: server returned error 404: HTTP/1.1 404 Not Found\n"),
    ("dies", dies_mid_body, b"wget: connection closed prematurely\n"),
    ("reset", resets_mid_body, b"wget: network read error: Connection reset by peer\n"),
    ("stalls", stalls_after_headers, TIMED_OUT_READ),
    ("silent", never_answers, TIMED_OUT_READ),
    ("endless-headers", endless(b"X-More: yes\r\n"), b"wget: header block too long\n"),
    ("endless-line", endless(b"a" * 4096), b"wget: header block too long\n"),
    ("endless-1xx", endless(b"HTTP/1.1 102 Processing\r\n\r\n"), b"wget: header block too long\n"),
    ("chunk-cut", chunk_cut, b"wget: connection closed prematurely\n"),
    ("endless-chunk-size", lambda w, h: (w.write(head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked")),
                                         endless(b"f" * 4096)(w, h)),
     b"wget: chunk size line too long\n"),
    ("head-cut", lambda w, h: w.write(head("HTTP/1.1 200 OK", "Content-Length: 10")[:-2]),
     b"wget: connection closed prematurely\n"),
    ("control-text", lambda w, h: w.write(b"HTTP/1.1 500 \x1b[2J\x07gone\r\n\r\n"),
     b"wget: server returned error 500: HTTP/1.1 500 ^[[2J^Ggone\n"),
    ("control-chunk", lambda w, h: w.write(head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked")
                                           + b"\x1b[2Jz\r\n"),
     b"wget: bad chunk size: ^[[2Jz\n"),
    ("control-header", lambda w, h: w.write(b"HTTP/1.1 200 OK\r\nBad\x1b[1m Line\r\n\r\n"),
     b"wget: bad header line: Bad^[[1m Line\n"),
]


def assert_untouched(folder, name="f", content=PRECIOUS):
    assert sorted(os.listdir(folder)) == [name], os.listdir(folder)
    assert (folder / name).read_bytes() == content


@pytest.mark.parametrize("output", ["auto", "-O"])
@pytest.mark.parametrize("name,route,message", HTTP_FAULTS, ids=[f[0] for f in HTTP_FAULTS])
def test_http_failure_keeps_the_file(vk, http, tmp_path, name, route, message, output):
    http.route("/f", route)
    (tmp_path / "f").write_bytes(PRECIOUS)
    args = ["-O", "f"] if output == "-O" else []
    t0 = time.monotonic()
    r = wget(vk, "-q", "-T", "1", *args, f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (1, message)
    assert_untouched(tmp_path)
    # The idle limit, not the server, ended the stalled ones.
    assert time.monotonic() - t0 < 5


def test_connect_that_never_completes_times_out(vk, tmp_path):
    """A listener whose backlog is full drops further SYNs: the connect
    waits as for a host that never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    waiting = []
    try:
        while True:
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            waiting.append(c)
            import select
            if not select.select([], [c], [], 0.3)[1]:
                break
            assert len(waiting) < 64, "the backlog never filled"
        (tmp_path / "f").write_bytes(PRECIOUS)
        t0 = time.monotonic()
        r = wget(vk, "-q", "-T", "1", f"http://127.0.0.1:{port}/f", cwd=tmp_path)
        assert (r.status, r.err) == (
            1, f"wget: Unable to connect to remote host (127.0.0.1): {libc_strerror(errno.ETIMEDOUT)}\n"
            .encode())
        assert time.monotonic() - t0 < 5
        assert_untouched(tmp_path)
    finally:
        for c in waiting:
            c.close()
        listener.close()


def test_refused_connection_keeps_the_file(vk, tmp_path):
    (tmp_path / "f").write_bytes(PRECIOUS)
    r = wget(vk, "-q", f"http://127.0.0.1:{free_port()}/f", cwd=tmp_path)
    assert r.status == 1
    assert r.err.startswith(b"wget: Unable to connect to remote host (127.0.0.1)")
    assert_untouched(tmp_path)


def pauses_then_ends(w, h):
    w.write(head("HTTP/1.1 200 OK", "Content-Length: 10") + b"12345")
    w.flush()
    time.sleep(2.5)
    w.write(b"67890")


@pytest.mark.parametrize("limit", [[], ["-T", "0"], ["--timeout", "5"]])
def test_a_pause_within_the_limit_is_waited_out(vk, http, tmp_path, limit):
    """The default limit is 900 seconds, -T 0 waits for ever: a pause of a
    few seconds ends well either way."""
    http.route("/f", pauses_then_ends)
    r = wget(vk, "-q", *limit, f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "f").read_bytes() == b"1234567890"


@pytest.mark.parametrize("replies,data,message", [
    ({"USER": "331 pw", "PASS": "530 no"}, b"", b"wget: ftp login: no\n"),
    ({"USER": "230 in", "RETR": "550 no such file"}, b"", b"wget: RETR: no such file\n"),
    ({"USER": "230 in", "SIZE": "213 10", "RETR": "150 go"}, b"x" * 100,
     b"wget: more data than the announced size\n"),
    ({"USER": "230 in", "SIZE": "213 100", "RETR": "150 go"}, b"short",
     b"wget: connection closed prematurely\n"),
    ({"USER": "230 in", "RETR": "150 go", "end": "451 aborted\x1b[2J"}, b"x",
     b"wget: ftp error: aborted^[[2J\n"),
], ids=["530", "550", "too-much", "too-little", "aborted"])
def test_ftp_failure_keeps_the_file(vk, tmp_path, replies, data, message):
    srv = scripted_ftp({k: v + "\r\n" for k, v in replies.items()}, data)
    try:
        (tmp_path / "f").write_bytes(PRECIOUS)
        r = wget(vk, "-q", f"ftp://127.0.0.1:{srv.port}/f", cwd=tmp_path)
        assert (r.status, r.err) == (1, message)
        assert_untouched(tmp_path)
    finally:
        srv.close()


def test_ftp_data_stall_times_out(vk, tmp_path):
    srv = scripted_ftp({"USER": "230 in\r\n", "RETR": "150 go\r\n"}, b"part", stall=6)
    try:
        (tmp_path / "f").write_bytes(PRECIOUS)
        r = wget(vk, "-q", "-T", "1", f"ftp://127.0.0.1:{srv.port}/f", cwd=tmp_path)
        assert (r.status, r.err) == (1, TIMED_OUT_READ)
        assert_untouched(tmp_path)
    finally:
        srv.close()


def test_ftp_server_that_never_greets_times_out(vk, tmp_path):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        (tmp_path / "f").write_bytes(PRECIOUS)
        t0 = time.monotonic()
        r = wget(vk, "-q", "-T", "1", f"ftp://127.0.0.1:{listener.getsockname()[1]}/f",
                 cwd=tmp_path)
        assert (r.status, r.err) == (1, TIMED_OUT_READ)
        assert time.monotonic() - t0 < 5
        assert_untouched(tmp_path)


@pytest.mark.parametrize("args, seconds", [(("-T", "1"), 1), (("--timeout", "2"), 2)])
def test_ftpget_idle_limit(vk, tmp_path, args, seconds):
    # A data connection that stalls, then a server that never greets.
    srv = scripted_ftp({"USER": "230 in\r\n", "RETR": "150 go\r\n"}, b"part", stall=seconds + 5)
    try:
        (tmp_path / "f").write_bytes(PRECIOUS)
        t0 = time.monotonic()
        r = vk.applet("ftpget", *args, "-P", str(srv.port), "127.0.0.1", "f", "remote", cwd=tmp_path)
        assert (r.status, r.err) == (1, FTPGET_TIMED_OUT_READ)
        assert seconds <= time.monotonic() - t0 < seconds + 4
        assert_untouched(tmp_path)
    finally:
        srv.close()
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        t0 = time.monotonic()
        r = vk.applet("ftpget", *args, "-P", str(listener.getsockname()[1]), "127.0.0.1", "f", "remote",
                      cwd=tmp_path)
        assert (r.status, r.err) == (1, FTPGET_TIMED_OUT_READ)
        assert seconds <= time.monotonic() - t0 < seconds + 4
        assert_untouched(tmp_path)


def test_ftpget_idle_limit_zero_waits_and_bad_values(vk, tmp_path):
    # 0 is no limit: a pause longer than a limit of 1 would allow is waited out.
    srv = scripted_ftp({"USER": "230 in\r\n", "RETR": "150 go\r\n"}, b"all", stall=2)
    try:
        r = vk.applet("ftpget", "-T", "0", "-P", str(srv.port), "127.0.0.1", "f", "remote", cwd=tmp_path)
        assert (r.status, r.err) == (0, b"")
        assert (tmp_path / "f").read_bytes() == b"all"
    finally:
        srv.close()
    for bad in ("x", "-1", "99999999999"):
        r = vk.applet("ftpget", "-T", bad, "127.0.0.1", "g", "remote", cwd=tmp_path)
        assert r.status == 1 and b"\nUsage: ftpget [options] remote-host local-file remote-file\n" in r.err
        assert b"\t-T, --timeout SECONDS  Give up a connect or read after SECONDS (900; 0: never)\n" in r.err
        assert not (tmp_path / "g").exists()


@pytest.mark.parametrize("size,data,message", [
    ("10", b"x" * 100, b"ftpget: more data than the announced size\n"),
    # 3.5 GB would take a while; a few megabytes make the same point.
    ("10", b"y" * (4 << 20), b"ftpget: more data than the announced size\n"),
    ("100", b"short", b"ftpget: connection closed prematurely\n"),
])
def test_ftpget_size_is_a_bound(vk, tmp_path, size, data, message):
    srv = scripted_ftp({"USER": "230 in\r\n", "SIZE": f"213 {size}\r\n", "RETR": "150 go\r\n"}, data)
    try:
        (tmp_path / "f").write_bytes(PRECIOUS)
        r = vk.applet("ftpget", "-P", str(srv.port), "127.0.0.1", "f", "remote", cwd=tmp_path)
        assert (r.status, r.err) == (1, message)
        assert_untouched(tmp_path)
    finally:
        srv.close()


def test_ftpget_refusal_keeps_the_file(vk, tmp_path):
    srv = scripted_ftp({"USER": "331 pw\r\n", "PASS": "530 no\r\n"})
    try:
        (tmp_path / "f").write_bytes(PRECIOUS)
        r = vk.applet("ftpget", "-P", str(srv.port), "127.0.0.1", "f", "remote", cwd=tmp_path)
        assert (r.status, r.err) == (1, b"ftpget: ftp login: no\n")
        assert_untouched(tmp_path)
    finally:
        srv.close()


def test_killed_download_leaves_no_temporary(vk, http, tmp_path):
    http.route("/f", stalls_after_headers)
    (tmp_path / "f").write_bytes(PRECIOUS)
    cmd, exe = vk.command("-q", f"{http.base}/f", argv0="wget")
    p = subprocess.Popen(cmd, executable=exe, cwd=tmp_path, env={"PATH": "/usr/bin:/bin"},
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while len(os.listdir(tmp_path)) < 2 and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.02)
    assert len(os.listdir(tmp_path)) == 2, (p.poll(), p.stderr.read() if p.poll() is not None else "")
    p.send_signal(signal.SIGTERM)
    assert p.wait(10) == -signal.SIGTERM
    assert_untouched(tmp_path)


# ---- what success replaces ------------------------------------------------

def test_success_replaces_the_file_whole(vk, http, tmp_path):
    http.canned("/f", head("HTTP/1.1 200 OK", "Content-Length: 3") + b"new")
    (tmp_path / "f").write_bytes(PRECIOUS)
    os.chmod(tmp_path / "f", 0o640)
    os.link(tmp_path / "f", tmp_path / "other-name")
    r = wget(vk, "-q", f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "f").read_bytes() == b"new"
    assert (tmp_path / "f").stat().st_mode & 0o777 == 0o640
    # A new file took the name: the old one was never written into.
    assert (tmp_path / "other-name").read_bytes() == PRECIOUS
    assert sorted(os.listdir(tmp_path)) == ["f", "other-name"]
    # Through a link, the file it leads to gets the body; the link stays.
    os.symlink("f", tmp_path / "link")
    http.canned("/link", head("HTTP/1.1 200 OK", "Content-Length: 5") + b"newer")
    r = wget(vk, "-q", f"{http.base}/link", cwd=tmp_path)
    assert r.status == 0 and (tmp_path / "link").is_symlink()
    assert (tmp_path / "f").read_bytes() == b"newer"


def test_fifo_output_is_written_not_replaced(vk, http, tmp_path):
    """A special file (here a FIFO; -O /dev/null the same) is written into."""
    http.canned("/f", head("HTTP/1.1 200 OK", "Content-Length: 4") + b"pipe")
    os.mkfifo(tmp_path / "fifo")
    reader = subprocess.Popen(["cat", str(tmp_path / "fifo")], stdout=subprocess.PIPE)
    r = wget(vk, "-q", "-O", "fifo", f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert reader.communicate(timeout=10)[0] == b"pipe"
    assert os.listdir(tmp_path) == ["fifo"]
    import stat
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)


# ---- continuing -----------------------------------------------------------

PART = b"0123456789"


def partial(range_, body=b"", length=True):
    headers = ["Content-Range: " + range_] if range_ else []
    if length:
        headers.append(f"Content-Length: {len(body)}")
    return head("HTTP/1.1 206 Partial Content", *headers) + body


CONTINUE_ROWS = [
    # (name, response, status, message, file afterwards)
    ("range-elsewhere", partial("bytes 5-14/15", b"56789abcde"), 1,
     b"wget: bad content-range: bytes 5-14/15\n", PART),
    ("total-mismatch", partial("bytes 10-14/20", b"abcde"), 1,
     b"wget: bad content-range: bytes 10-14/20\n", PART),
    ("length-mismatch", partial("bytes 10-14/15", b"abcdefgh"), 1,
     b"wget: bad content-range: bytes 10-14/15\n", PART),
    ("no-range", partial(None, b"abcde"), 1, b"wget: partial reply without a content-range\n", PART),
    ("garbage-range", partial("bytes 10-x/15", b"abcde"), 1,
     b"wget: bad content-range: bytes 10-x/15\n", PART),
    ("good", partial("bytes 10-14/15", b"abcde"), 0, b"", PART + b"abcde"),
    ("good-unknown-total", partial("bytes 10-14/*", b"abcde"), 0, b"", PART + b"abcde"),
    ("good-no-length", partial("bytes 10-14/15", b"abcde", length=False), 0, b"", PART + b"abcde"),
    ("complete", head("HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */10"), 0, b"", PART),
    ("complete-no-range", head("HTTP/1.1 416 Range Not Satisfiable"), 0, b"", PART),
    ("416-other-size", head("HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */20"), 1,
     b"wget: server returned error 416: HTTP/1.1 416 Range Not Satisfiable\n", PART),
    ("chunked-too-much", head("HTTP/1.1 206 Partial Content", "Content-Range: bytes 10-14/15",
                              "Transfer-Encoding: chunked") + b"8\r\nabcdefgh\r\n0\r\n\r\n", 1,
     b"wget: more data than the content-range\n", PART),
    ("chunked-good", head("HTTP/1.1 206 Partial Content", "Content-Range: bytes 10-14/15",
                          "Transfer-Encoding: chunked") + b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0,
     b"", PART + b"abcde"),
    ("200-then-dies", head("HTTP/1.1 200 OK", "Content-Length: 100") + b"whole?", 1,
     b"wget: connection closed prematurely\n", PART),
]


@pytest.mark.parametrize("name,response,status,message,after", CONTINUE_ROWS,
                         ids=[c[0] for c in CONTINUE_ROWS])
def test_continue_checks_the_range(vk, http, tmp_path, name, response, status, message, after):
    http.canned("/f", response)
    (tmp_path / "f").write_bytes(PART)
    r = wget(vk, "-q", "-c", f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (status, message)
    assert http.header("Range") == "bytes=10-"
    assert_untouched(tmp_path, content=after)


def test_complete_file_is_said_so(vk, http, tmp_path):
    http.canned("/f", head("HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */10"))
    (tmp_path / "f").write_bytes(PART)
    r = wget(vk, "-c", f"{http.base}/f", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert r.out == (f"Connecting to 127.0.0.1[127.0.0.1]:{http.port}\n"
                     "f already fully retrieved\n").encode()


# ---- redirections, encodings and header forms -------------------------------

def test_redirections_307_308_and_relative(vk, http, tmp_path):
    http.canned("/a/start", head("HTTP/1.1 307 Temporary Redirect", "Location: next?q=1#frag"))
    http.canned("/a/next?q=1", head("HTTP/1.1 308 Permanent Redirect", "Location: ../b/./c"))
    http.canned("/b/c", head("HTTP/1.1 302 Found", f"Location: //127.0.0.1:{http.port}/end"))
    http.canned("/end", b"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
                        + head("HTTP/1.1 200 OK", "Content-Length: 4") + b"here")
    r = wget(vk, "-q", f"{http.base}/a/start", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "start").read_bytes() == b"here"
    assert [h[0] for h in http.requests] == [b"GET /a/start HTTP/1.1", b"GET /a/next?q=1 HTTP/1.1",
                                             b"GET /b/c HTTP/1.1", b"GET /end HTTP/1.1"]


@pytest.fixture(scope="module")
def ftp_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftproot")
    (root / "pub").mkdir()
    (root / "pub" / "file.bin").write_bytes(os.urandom(70000))
    srv = PyFtpd(root)
    yield srv, root
    srv.close()


def test_redirect_to_ftp_is_fetched_over_ftp(vk, http, tmp_path, ftp_root):
    ftpd, root = ftp_root
    http.canned("/get", head("HTTP/1.1 302 Found",
                             f"Location: ftp://alice:secret@127.0.0.1:{ftpd.port}/pub/file.bin"))
    (tmp_path / "get").write_bytes(PRECIOUS)
    r = wget(vk, "-q", f"{http.base}/get", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "get").read_bytes() == (root / "pub" / "file.bin").read_bytes()
    assert "USER alice" in ftpd.commands and "RETR /pub/file.bin" in ftpd.commands


def test_request_target_is_percent_encoded(vk, http, tmp_path):
    http.canned("/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%C3%A9/x%41", head("HTTP/1.1 200 OK", "Content-Length: 2") + b"ok")
    r = wget(vk, "-q", "-O", "out", f'{http.base}/a b"<>\\^`{{|}}\u00e9/x%41#frag', cwd=tmp_path)
    assert (r.status, r.err) == (0, b""), http.requests
    assert http.requests[-1][0] == b"GET /a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%C3%A9/x%41 HTTP/1.1"


def test_percent_encoded_credentials_are_decoded(vk, http, tmp_path):
    http.canned("/x", head("HTTP/1.1 200 OK", "Content-Length: 2") + b"ok")
    r = wget(vk, "-q", f"http://al%40ice:p%3As%25s@127.0.0.1:{http.port}/x", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert http.header("Authorization") == "Basic " + base64.b64encode(b"al@ice:p:s%s").decode()
    # A decoded control character would end up in an FTP command.
    r = wget(vk, "-q", f"ftp://u%0d%0aDELE%20x:p@127.0.0.1:{http.port}/x", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"wget: bad character in url: ")


def test_header_tokens_and_trailing_blanks(vk, http, tmp_path):
    http.canned("/x", b"HTTP/1.1 200 OK\r\nX_Custom.Header~: yes\r\nContent-Length: 5 \t\r\n\r\nhello")
    r = wget(vk, "-q", f"{http.base}/x", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "x").read_bytes() == b"hello"
    assert (tmp_path / "x").read_bytes() == subprocess.run(
        ["curl", "-sS", "--noproxy", "*", f"{http.base}/x"], capture_output=True, check=True).stdout


def test_ftpget_verbose_dialogue_shows_control_characters(vk, tmp_path):
    srv = scripted_ftp({"greeting": "220 hi\x1b]0;owned\x07\r\n", "USER": "230 in\r\n",
                        "SIZE": "213 2\r\n", "RETR": "150 go\r\n"}, b"ok")
    try:
        r = vk.applet("ftpget", "-v", "-P", str(srv.port), "127.0.0.1", "-", "f", cwd=tmp_path)
        assert r.status == 0 and r.out == b"ok"
        assert b"220 hi^[]0;owned^G\n" in r.err and b"\x1b" not in r.err
    finally:
        srv.close()
