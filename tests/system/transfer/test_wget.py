"""wget and ftpget against real servers on 127.0.0.1 (lighttpd, pyftpdlib),
a scripted HTTP server for what lighttpd cannot be made to send, a
recording proxy and a scripted FTP server; downloads are compared with
what curl gets."""

import base64
import os
import re
import subprocess
import time

import pytest

from web_peers import Lighttpd, PyFtpd, RecordingProxy, ScriptedFTP, ScriptedHTTP

NO_PROXY = {"http_proxy": None, "ftp_proxy": None, "HTTP_PROXY": None, "no_proxy": None}


def wget(vk, *args, cwd, env=None, **kw):
    e = dict(NO_PROXY)
    e.update(env or {})
    return vk.applet("wget", *args, cwd=cwd, env=e, **kw)


def curl(url, out):
    subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", str(out), url], check=True)
    return out.read_bytes()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    (root / "a").mkdir()
    data = {
        "empty.bin": b"",
        "small.txt": b"hello, world\n",
        "a/b.bin": os.urandom(200_000),
        "index.html": b"<html>index</html>\n",
        "a/index.html": b"<html>a</html>\n",
    }
    for name, content in data.items():
        (root / name).write_bytes(content)
    return root, data


@pytest.fixture(scope="module")
def lighttpd(files, tmp_path_factory):
    srv = Lighttpd(files[0], tmp_path_factory.mktemp("lighttpd"))
    yield srv
    srv.close()


@pytest.fixture
def http():
    srv = ScriptedHTTP()
    yield srv
    srv.close()


@pytest.mark.parametrize("path, saved_as", [
    ("small.txt", "small.txt"),
    ("a/b.bin", "b.bin"),
    ("", "index.html"),
    ("a/", "index.html"),
    ("empty.bin", "empty.bin"),
])
def test_lighttpd_download_matches_curl(vk, lighttpd, files, tmp_path, path, saved_as):
    r = wget(vk, f"{lighttpd.base}/{path}", cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.out == f"Connecting to 127.0.0.1[127.0.0.1]:{lighttpd.port}\n".encode()
    assert os.listdir(tmp_path) == [saved_as]
    assert (tmp_path / saved_as).read_bytes() == curl(f"{lighttpd.base}/{path}", tmp_path / "c")


def test_output_options(vk, lighttpd, files, tmp_path):
    data = files[1]["a/b.bin"]
    (tmp_path / "pre").mkdir()
    r = wget(vk, "-P", "pre", f"{lighttpd.base}/a/b.bin", cwd=tmp_path)
    assert r.status == 0 and (tmp_path / "pre" / "b.bin").read_bytes() == data
    # -O wins over -P.
    r = wget(vk, "-q", "-P", "pre", "-O", "x/../named", f"{lighttpd.base}/a/b.bin", cwd=tmp_path)
    assert r.status != 0  # x/ does not exist
    r = wget(vk, "-q", "-P", "pre", "--output-document", "named", f"{lighttpd.base}/a/b.bin",
             cwd=tmp_path)
    assert r.status == 0 and r.out == b"" and r.err == b""
    assert (tmp_path / "named").read_bytes() == data
    r = wget(vk, "-O", "-", f"{lighttpd.base}/a/b.bin", cwd=tmp_path)
    assert r.status == 0 and r.out == data and r.err == b""


def test_redirect_301_from_lighttpd(vk, lighttpd, files, tmp_path):
    r = wget(vk, "-q", f"{lighttpd.base}/old/small.txt", cwd=tmp_path)
    assert r.status == 0, r.err
    # The output name comes from the URL given, not from the redirection.
    assert (tmp_path / "small.txt").read_bytes() == files[1]["small.txt"]


def test_continue_with_range_206_appends(vk, lighttpd, files, tmp_path):
    data = files[1]["a/b.bin"]
    (tmp_path / "b.bin").write_bytes(data[:1000])
    r = wget(vk, "-c", "-q", f"{lighttpd.base}/a/b.bin", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "b.bin").read_bytes() == data
    # Continuing an empty file is a plain download.
    (tmp_path / "b.bin").write_bytes(b"")
    r = wget(vk, "--continue", "-q", f"{lighttpd.base}/a/b.bin", cwd=tmp_path)
    assert r.status == 0 and (tmp_path / "b.bin").read_bytes() == data


def ok_body(body, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), extra, body)


def test_request_headers_and_auth(vk, http, tmp_path):
    http.canned("/x", ok_body(b"body"))
    r = wget(vk, "-q", "--header", "X-One: 1", "--header", "X-Two: two words",
             f"http://alice:s3cret@127.0.0.1:{http.port}/x", cwd=tmp_path)
    assert r.status == 0, r.err
    head = http.requests[-1]
    assert head == [b"GET /x HTTP/1.1", b"Host: 127.0.0.1", b"User-Agent: Wget",
                    b"Authorization: Basic " + base64.b64encode(b"alice:s3cret"),
                    b"X-One: 1", b"X-Two: two words", b"Connection: close"]
    r = wget(vk, "-q", "-O", "y", f"{http.base}/x", cwd=tmp_path)
    assert r.status == 0 and http.header("Authorization") is None


@pytest.mark.parametrize("header", ["X-A: 1\r\nX-Injected: 2", "X-A: 1\nHost: evil", "X-A: \x01"])
def test_header_with_control_characters_is_refused(vk, http, tmp_path, header):
    http.canned("/x", ok_body(b"body"))
    r = wget(vk, "-q", "--header", header, f"{http.base}/x", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"wget: bad header: ")
    assert http.requests == []


def test_extra_headers_bound(vk, http, tmp_path):
    http.canned("/x", ok_body(b"body"))
    # 1024 bytes of room: a header of 1021 characters fits with its CR LF
    # and NUL; one more does not.
    r = wget(vk, "-q", "--header", "X: " + "a" * 1018, f"{http.base}/x", cwd=tmp_path)
    assert r.status == 0, r.err
    assert http.header("X") == "a" * 1018
    r = wget(vk, "-q", "--header", "X: " + "a" * 1019, f"{http.base}/x", cwd=tmp_path)
    assert r.status == 1 and r.err == b"wget: extra_headers buffer too small(need 2)\n"
    r = wget(vk, "-q", "--header", "A: " + "a" * 600, "--header", "B: " + "b" * 600,
             f"{http.base}/x", cwd=tmp_path)
    assert r.status == 1 and r.err == b"wget: extra_headers buffer too small(need -184)\n"


def test_credentials_too_long_to_encode(vk, http, tmp_path):
    r = wget(vk, "-q", f"http://{'u' * 200}:{'p' * 200}@127.0.0.1:{http.port}/x", cwd=tmp_path)
    assert r.status == 1 and r.err == b"wget: buffer overflow\n"
    assert not (tmp_path / "x").exists()


def chunked(w, head):
    w.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5;name=value\r\nhello\r\n"
            b"7 ; x\r\n, world\r\n"
            b"1\r\n\n\r\n"
            b"0\r\nX-Trailer: yes\r\n\r\n")


def test_chunked_with_extensions_and_trailers(vk, http, tmp_path):
    http.route("/c", chunked)
    r = wget(vk, "-q", f"{http.base}/c", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "c").read_bytes() == b"hello, world\n"
    assert (tmp_path / "c").read_bytes() == curl(f"{http.base}/c", tmp_path / "curl")


@pytest.mark.parametrize("body, message", [
    (b"-5\r\nhello\r\n0\r\n\r\n", b"wget: bad chunk size: -5\n"),
    (b"xyz\r\n", b"wget: bad chunk size: xyz\n"),
    (b"10000000000000000\r\n", b"wget: bad chunk size: 10000000000000000\n"),
    (b"3\r\nhello\r\n0\r\n\r\n", b"wget: chunk longer than its size\n"),
    (b"5\r\nhel", b"wget: connection closed prematurely\n"),
])
def test_bad_chunks_fail_and_remove_the_file(vk, http, tmp_path, body, message):
    http.canned("/c", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    r = wget(vk, "-q", f"{http.base}/c", cwd=tmp_path)
    assert (r.status, r.err) == (1, message)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("response, message", [
    (b"", b"wget: no response from server\n"),
    (b"HTTP/1.1 500 Oops\r\n\r\n", b"wget: server returned error 500: HTTP/1.1 500 Oops\n"),
    (b"HTTP/1.1 200 OK\r\nNot A Header\r\n\r\n", b"wget: bad header line: Not A Header\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", b"wget: content-length 0x10 is garbage\n"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
     b"wget: server wants to do gzip transfer encoding\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little",
     b"wget: connection closed prematurely\n"),
    (b"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n",
     b"wget: not an http or ftp url: file:///etc/passwd\n"),
    (b"HTTP/1.1 302 Found\r\nLocation: /a\x1bb\r\n\r\n", b"wget: bad header line: location: /a^[b\n"),
])
def test_bad_responses(vk, http, tmp_path, response, message):
    http.canned("/r", response)
    r = wget(vk, "-q", f"{http.base}/r", cwd=tmp_path)
    assert (r.status, r.err) == (1, message)
    assert os.listdir(tmp_path) == []


def test_failure_while_continuing_keeps_the_file(vk, http, tmp_path):
    http.canned("/r", b"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\n"
                      b"Content-Range: bytes 1000-1099/1100\r\n\r\nabc")
    (tmp_path / "r").write_bytes(b"x" * 1000)
    r = wget(vk, "-q", "-c", f"{http.base}/r", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"wget: connection closed prematurely\n")
    assert http.header("Range") == "bytes=1000-"
    assert (tmp_path / "r").read_bytes() == b"x" * 1000 + b"abc"


def test_continue_when_the_server_ignores_the_range(vk, http, tmp_path):
    http.canned("/r", ok_body(b"whole body"))
    (tmp_path / "r").write_bytes(b"x" * 1000)
    r = wget(vk, "-q", "-c", f"{http.base}/r", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "r").read_bytes() == b"whole body"


def test_206_without_continuing_is_an_error(vk, http, tmp_path):
    http.canned("/r", b"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc")
    r = wget(vk, "-q", f"{http.base}/r", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"wget: server returned error 206: HTTP/1.1 206 Partial\n")


def test_redirections(vk, http, tmp_path):
    http.canned("/one", b"HTTP/1.1 302 Found\r\nLocation: /two\r\n\r\n")
    http.canned("/two", b"HTTP/1.1 301 Moved\r\nLocation: %s/three\r\n\r\n" % http.base.encode())
    http.canned("/three", b"HTTP/1.1 100 Continue\r\n\r\n" + ok_body(b"arrived"))
    r = wget(vk, "-q", f"{http.base}/one", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "one").read_bytes() == b"arrived"
    assert [h[0] for h in http.requests] == [b"GET /one HTTP/1.1", b"GET /two HTTP/1.1",
                                             b"GET /three HTTP/1.1"]


def test_redirection_loop_stops_after_four_requests(vk, http, tmp_path):
    http.canned("/loop", b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
    r = wget(vk, "-q", f"{http.base}/loop", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"wget: too many redirections\n")
    assert len(http.requests) == 4
    assert os.listdir(tmp_path) == []


def test_proxy_gets_absolute_form(vk, lighttpd, files, tmp_path):
    proxy = RecordingProxy()
    try:
        env = {"http_proxy": f"http://pu:pp@127.0.0.1:{proxy.port}"}
        r = wget(vk, f"http://127.0.0.1:{lighttpd.port}/a/b.bin", cwd=tmp_path, env=env)
        assert r.status == 0, r.err
        assert r.out == f"Connecting to 127.0.0.1[127.0.0.1]:{proxy.port}\n".encode()
        assert proxy.lines == [f"GET http://127.0.0.1:{lighttpd.port}/a/b.bin HTTP/1.1"]
        assert (b"Proxy-Authorization: Basic " + base64.b64encode(b"pu:pp")) in proxy.heads[0]
        assert (tmp_path / "b.bin").read_bytes() == files[1]["a/b.bin"]
        # ftp URLs go to ftp_proxy in the same form; -Y off goes direct.
        env = {"ftp_proxy": f"http://127.0.0.1:{proxy.port}"}
        r = wget(vk, "-q", "-O", "f", "ftp://127.0.0.1:1/x", cwd=tmp_path, env=env)
        assert proxy.lines[-1] == "GET ftp://127.0.0.1:1/x HTTP/1.1"
        env = {"http_proxy": f"http://127.0.0.1:{proxy.port}"}
        r = wget(vk, "-q", "-Y", "off", "-O", "g", f"{lighttpd.base}/small.txt", cwd=tmp_path,
                 env=env)
        assert r.status == 0 and len(proxy.lines) == 2
        assert (tmp_path / "g").read_bytes() == files[1]["small.txt"]
    finally:
        proxy.close()


def test_bad_command_lines(vk, tmp_path):
    for args in [(), ("a", "b")]:
        r = wget(vk, *args, cwd=tmp_path)
        assert r.status == 1 and b"Usage: wget [-c|--continue]" in r.err
    r = wget(vk, "https://h/", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"wget: not an http or ftp url: https://h/\n")
    r = wget(vk, "http://h/a\r\nX: y", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"wget: bad character in url: ")
    assert os.listdir(tmp_path) == []


def test_connection_refused_removes_the_file(vk, tmp_path):
    from web_peers import free_port
    port = free_port()
    r = wget(vk, "-q", f"http://127.0.0.1:{port}/f", cwd=tmp_path)
    assert r.status == 1
    assert r.err.startswith(b"wget: Unable to connect to remote host (127.0.0.1)")
    assert os.listdir(tmp_path) == []


# ---- progress line -------------------------------------------------------

PROGRESS = re.compile(rb"\r(.{20}) (...)% (\|[* ]*\|)? (.{5}) (..) (.{12})")


def stalling(w, head):
    w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n")
    w.write(b"a" * 150000)
    w.flush()
    # Long enough for five ticks of 100 ms without a byte.
    time.sleep(1.2)
    w.write(b"b" * 150000)


def test_progress_line_on_a_terminal_shows_stalled(vk, http, tmp_path):
    http.route("/s", stalling)
    r = wget(vk, f"{http.base}/s", cwd=tmp_path, tty=True, env={"VK_WGET_TICK_MS": "100"})
    assert r.status == 0, r.out
    frames = PROGRESS.findall(r.out)
    assert len(frames) >= 5, r.out
    names = {f[0] for f in frames}
    assert names == {b"s" + b" " * 19}
    # Width 80 leaves a 29-column bar.
    assert all(len(f[2]) == 31 for f in frames)
    assert frames[-1][1] == b"100" and frames[-1][2] == b"|" + b"*" * 29 + b"|"
    assert frames[-1][3:5] == (b"  292", b"KB")
    assert any(f[5] == b" - stalled -" for f in frames)
    assert frames[0][5] == b"   --:-- ETA"
    assert any(re.fullmatch(rb"   \d\d:\d\d ETA", f[5]) for f in frames)
    assert r.out.endswith(b"\r\n")
    assert (tmp_path / "s").stat().st_size == 300000


def on_terminal_of_width(cmd, executable, columns, cwd):
    """Runs cmd with a new terminal of `columns` columns as its standard
    error; returns everything that terminal showed."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = dict(NO_PROXY)
    env = {k: v for k, v in {**os.environ, "PATH": "/usr/bin:/bin"}.items() if k not in env}
    p = subprocess.Popen(cmd, executable=executable, stdout=subprocess.DEVNULL, stderr=slave,
                         cwd=cwd, env=env)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    p.wait(30)
    os.close(master)
    return p.returncode, out


@pytest.mark.parametrize("columns", [40, 132])
def test_progress_line_width_is_the_default_80(vk, lighttpd, tmp_path, columns):
    # The terminal's own width is not asked: a 29-column bar either way.
    cmd, exe = vk.command("wget", f"{lighttpd.base}/a/b.bin")
    status, out = on_terminal_of_width(cmd, exe, columns, tmp_path)
    assert status == 0
    frames = PROGRESS.findall(out)
    assert frames and frames[-1][2] == b"|" + b"*" * 29 + b"|"
    assert frames[-1][:2] == (b"b.bin" + b" " * 15, b"100")


def test_progress_of_a_chunked_body(vk, http, tmp_path):
    http.route("/c", chunked)
    r = wget(vk, f"{http.base}/c", cwd=tmp_path, tty=True)
    assert r.status == 0
    frames = PROGRESS.findall(r.out)
    assert frames and all(f[1] == b"100" and f[5] == b"   --:-- ETA" for f in frames)


# ---- FTP -----------------------------------------------------------------

@pytest.fixture(scope="module")
def ftpd(files):
    srv = PyFtpd(files[0])
    yield srv
    srv.close()


def test_wget_ftp_anonymous_and_user(vk, ftpd, files, tmp_path):
    r = wget(vk, f"ftp://127.0.0.1:{ftpd.port}/a/b.bin", cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.out == f"Connecting to 127.0.0.1[127.0.0.1]:{ftpd.port}\n".encode()
    assert (tmp_path / "b.bin").read_bytes() == files[1]["a/b.bin"]
    assert "USER anonymous" in ftpd.commands and "PASS lantern@" in ftpd.commands
    r = wget(vk, "-q", "-O", "s", f"ftp://alice:secret@127.0.0.1:{ftpd.port}/small.txt", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "s").read_bytes() == files[1]["small.txt"]
    assert (tmp_path / "s").read_bytes() == curl(f"ftp://alice:secret@127.0.0.1:{ftpd.port}/small.txt",
                                                 tmp_path / "c")
    r = wget(vk, "-q", "-O", "s", f"ftp://alice:wrong@127.0.0.1:{ftpd.port}/small.txt", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"wget: ftp login: ")
    r = wget(vk, "-q", f"ftp://127.0.0.1:{ftpd.port}/missing", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"wget: RETR: ")
    assert not (tmp_path / "missing").exists()


def test_wget_ftp_path_is_percent_decoded(vk, tmp_path):
    # The server is asked for the file by its name, and the name saved is
    # that name too; curl, asked the same, agrees.
    root = tmp_path / "root"
    (root / "dir with space").mkdir(parents=True)
    data = os.urandom(3000)
    (root / "dir with space" / "f 100%#1.bin").write_bytes(data)
    srv = PyFtpd(root)
    try:
        url = f"ftp://127.0.0.1:{srv.port}/dir%20with%20space/f%20100%25%231.bin"
        out = tmp_path / "out"
        out.mkdir()
        r = wget(vk, "-q", url, cwd=out)
        assert (r.status, r.err) == (0, b"")
        assert os.listdir(out) == ["f 100%#1.bin"]
        assert (out / "f 100%#1.bin").read_bytes() == data == curl(url, tmp_path / "c")
        assert "SIZE /dir with space/f 100%#1.bin" in srv.commands
        assert "RETR /dir with space/f 100%#1.bin" in srv.commands
        # A "%" without two hexadecimal digits stays as it is.
        (root / "50%off").write_bytes(b"half")
        r = wget(vk, "-q", f"ftp://127.0.0.1:{srv.port}/50%off", cwd=out)
        assert r.status == 0 and (out / "50%off").read_bytes() == b"half"
        # Decoded, a line end or a zero byte would end the command early:
        # refused before anything is sent.
        before = len(srv.commands)
        for path in ("x%0D%0ADELE%20f", "x%00y", "x%0a"):
            r = wget(vk, "-q", f"ftp://127.0.0.1:{srv.port}/{path}", cwd=out)
            assert (r.status, r.err) == (1, f"wget: bad character in url path: {path}\n".encode())
        assert len(srv.commands) == before
        assert sorted(os.listdir(out)) == ["50%off", "f 100%#1.bin"]
    finally:
        srv.close()


def test_wget_ftp_continue(vk, ftpd, files, tmp_path):
    data = files[1]["a/b.bin"]
    (tmp_path / "b.bin").write_bytes(data[:5000])
    r = wget(vk, "-q", "-c", f"ftp://127.0.0.1:{ftpd.port}/a/b.bin", cwd=tmp_path)
    assert r.status == 0, r.err
    assert "REST 5000" in ftpd.commands
    assert (tmp_path / "b.bin").read_bytes() == data


def scripted(replies, data=b""):
    return ScriptedFTP({k: v.encode() if isinstance(v, str) else v for k, v in replies.items()}, data)


def test_ftp_dialogue_and_user_without_password(vk, tmp_path):
    srv = scripted({"USER": "230 in\r\n", "SIZE": "213 5\r\n", "RETR": "150 go\r\n"}, b"12345")
    try:
        r = wget(vk, "-q", f"ftp://127.0.0.1:{srv.port}/dir/f", cwd=tmp_path)
        assert r.status == 0, r.err
        # The server may read the QUIT after wget has ended.
        deadline = time.monotonic() + 5
        while "QUIT" not in srv.commands and time.monotonic() < deadline:
            time.sleep(0.01)
        assert srv.commands == ["USER anonymous", "CDUP", "TYPE I", "SIZE /dir/f", "PASV",
                                "RETR /dir/f", "QUIT"]
        assert (tmp_path / "f").read_bytes() == b"12345"
    finally:
        srv.close()


@pytest.mark.parametrize("replies, data, message", [
    ({"greeting": "421 busy\r\n"}, b"", b"wget: busy\n"),
    ({"USER": "331 pw\r\n", "PASS": "530 no\r\n"}, b"", b"wget: ftp login: no\n"),
    ({"USER": "230 in\r\n", "SIZE": "213 12a\r\n"}, b"", b"wget: SIZE value is garbage\n"),
    ({"USER": "230 in\r\n", "SIZE": "213 10\r\n", "RETR": "150 go\r\n"}, b"short",
     b"wget: connection closed prematurely\n"),
    ({"USER": "230 in\r\n", "RETR": "150 go\r\n", "end": "451 aborted\r\n"}, b"x",
     b"wget: ftp error: aborted\n"),
    ({"USER": "230 in\r\n", "RETR": "550 nope\r\n"}, b"", b"wget: RETR: nope\n"),
    ({"USER": "230 in\r\n", "TYPE": "200-a\r\n" + "x" * 600 + "\r\n200 b\r\n", "RETR": "150 go\r\n"},
     b"ok", None),
    ({"USER": "230 in\r\n", "SIZE": "213 " + "1" * 600 + "\r\n"}, b"", b"wget: ftp reply too long: 213 1111"),
])
def test_ftp_refusals(vk, tmp_path, replies, data, message):
    srv = scripted(replies, data)
    try:
        r = wget(vk, "-q", f"ftp://127.0.0.1:{srv.port}/f", cwd=tmp_path)
        if message is None:
            assert r.status == 0 and (tmp_path / "f").read_bytes() == data
        else:
            assert r.status == 1 and r.err.startswith(message), r.err
            assert os.listdir(tmp_path) == []
    finally:
        srv.close()


def test_ftp_rest_refused_starts_again(vk, tmp_path):
    srv = scripted({"USER": "230 in\r\n", "REST": "502 no\r\n", "RETR": "150 go\r\n"}, b"all of it")
    try:
        (tmp_path / "f").write_bytes(b"old")
        r = wget(vk, "-q", "-c", f"ftp://127.0.0.1:{srv.port}/f", cwd=tmp_path)
        assert r.status == 0, r.err
        assert "REST 3" in srv.commands
        assert (tmp_path / "f").read_bytes() == b"all of it"
    finally:
        srv.close()


# ---- ftpget ------------------------------------------------------------------

def test_ftpget_fetches_from_pyftpdlib(vk, ftpd, files, tmp_path):
    r = vk.applet("ftpget", "-u", "alice", "-p", "secret", "-P", str(ftpd.port), "127.0.0.1",
                  "local.bin", "a/b.bin", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, b"", b"")
    assert (tmp_path / "local.bin").read_bytes() == files[1]["a/b.bin"]
    # Anonymous, to standard output, with the dialogue on standard error.
    r = vk.applet("ftpget", "--verbose", "--port", str(ftpd.port), "127.0.0.1", "-", "small.txt",
                  cwd=tmp_path)
    assert r.status == 0 and r.out == files[1]["small.txt"]
    assert b"USER anonymous\n" in r.err and b"\n226 " in r.err


def test_ftpget_continue_and_failures(vk, ftpd, files, tmp_path):
    data = files[1]["a/b.bin"]
    (tmp_path / "part").write_bytes(data[:777])
    r = vk.applet("ftpget", "-c", "-P", str(ftpd.port), "127.0.0.1", "part", "a/b.bin", cwd=tmp_path)
    assert r.status == 0, r.err
    assert (tmp_path / "part").read_bytes() == data
    r = vk.applet("ftpget", "-P", str(ftpd.port), "127.0.0.1", "gone", "missing", cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"ftpget: RETR: ")
    assert not (tmp_path / "gone").exists()
    r = vk.applet("ftpget", "-u", "alice", "-p", "bad", "-P", str(ftpd.port), "127.0.0.1", "x", "y",
                  cwd=tmp_path)
    assert r.status == 1 and r.err.startswith(b"ftpget: ftp login: ")
    r = vk.applet("ftpget", "127.0.0.1", "x", cwd=tmp_path)
    assert r.status == 1 and b"Usage: ftpget [options] remote-host local-file remote-file" in r.err


# ---- against our own FTP server ------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="quayd's fixture needs namespaces")
def test_wget_and_ftpget_from_quayd(vk, standin, tmp_path):
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "ftpd"))
    from quayd_server import TEST_GLOBALS, QuaydServer

    srv = QuaydServer(tmp_path / "quayd", standin.env)
    home = srv.add_user("alice", "secret", 1500, method="sha512")
    srv.conf = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'
    payload = os.urandom(300_000)
    (home / "pub" / "f.bin").write_bytes(payload)
    srv.start()
    try:
        out = tmp_path / "out"
        out.mkdir()
        r = wget(vk, "-q", srv.url("alice", "secret", "pub/f.bin"), cwd=out)
        assert r.status == 0, r.err
        assert (out / "f.bin").read_bytes() == payload
        (out / "part").write_bytes(payload[:1234])
        r = wget(vk, "-q", "-c", "-O", "part", srv.url("alice", "secret", "pub/f.bin"), cwd=out)
        assert r.status == 0, r.err
        assert (out / "part").read_bytes() == payload
        r = vk.applet("ftpget", "-u", "alice", "-p", "secret", "-P", str(srv.port), "127.0.0.1",
                      "got", "pub/f.bin", cwd=out)
        assert (r.status, r.err) == (0, b"")
        assert (out / "got").read_bytes() == payload
        r = wget(vk, "-q", srv.url("alice", "wrong", "pub/f.bin"), cwd=out)
        assert r.status == 1 and r.err.startswith(b"wget: ftp login: ")
    finally:
        srv.stop()
