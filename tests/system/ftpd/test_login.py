"""USER and PASS against quayd: system accounts with the three hash kinds,
FILE_AUTH accounts, and every refusal with its exact reply."""

import os
import time

import pytest

from quayd_server import TEST_GLOBALS, reply, send

ROOT_CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n PATH_FTPUSERS="/etc/ftpusers"\n}\n'


def login_reply(srv, user, password):
    """Everything the server says to USER and PASS, up to the end of the
    connection or the 230 line."""
    s, rf, greeting = srv.raw()
    assert greeting == b"220 Ftp firmware update utility\r\n"
    s.sendall(b"USER %s\r\n" % user.encode())
    assert reply(rf) == b"331 Password please.\r\n"
    s.sendall(b"PASS %s\r\n" % password.encode())
    out = b""
    while True:
        line = rf.readline()
        out += line
        if not line or line.startswith(b"230 User logged in.") or line.startswith(b"421 "):
            break
    rest = b"" if out.endswith(b"230 User logged in.\r\n") else rf.read()
    s.close()
    return out + rest


@pytest.mark.parametrize("method", ["md5", "sha512", "yescrypt"])
def test_system_account_login_changes_root_and_ids(quayd, method):
    srv = quayd()
    home = srv.add_user("alice", "s3cret", 1500, method=method)
    (home / "hello.txt").write_text("hi\n")
    srv.conf = ROOT_CONF
    srv.start()
    if method == "yescrypt" and os.environ.get("VK_HAVE_YESCRYPT") == "0":
        # A build without yescrypt refuses its hashes, right password or not.
        assert login_reply(srv, "alice", "s3cret") == b"421 Login incorrect.\r\n"
        return
    with srv.ftp() as f:
        assert send(f, "USER alice") == "331 Password please."
        assert send(f, "PASS s3cret") == "230 User logged in."
        assert send(f, "PWD") == '257 "/" is the current working directory.'
        assert f.nlst() == ["hello.txt", "pub"]
        f.cwd("pub")
        import io
        f.storbinary("STOR up.bin", io.BytesIO(b"x" * 10))
    st = os.stat(home / "pub" / "up.bin")
    assert (st.st_uid, st.st_gid) == (1500, 1500)


REFUSALS = [
    # (name, hash method, typed password, extra conf, shell, expected reply)
    ("wrong password", "md5", "nope", "", "/bin/sh", b"421 Login incorrect.\r\n"),
    ("on deny list", "md5", "pw", "", "/bin/sh", b"421 Login incorrect.\r\n"),
    ("bad shell", "md5", "pw", "", "/bin/false", b"421 Login incorrect.\r\n"),
    ("deny yes", "md5", "pw", 'DENY_LOGIN="Yes"\n', "/bin/sh", b"421 Login incorrect.\r\n"),
    ("deny text", "md5", "pw", 'DENY_LOGIN="maintenance"\n', "/bin/sh",
     b"421-Server disabled.\r\n421 Reason: maintenance\r\n"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_logins(quayd, case):
    name, method, typed, extra, shell, expected = case
    srv = quayd()
    srv.add_user("bob", "pw", 1501, method=method, shell=shell)
    if name == "on deny list":
        srv.ftpusers = "# comment\nroot\nBOB\n"
    srv.conf = ROOT_CONF.replace("}\n", extra + "}\n")
    srv.start()
    assert login_reply(srv, "bob", typed) == expected
    if name in ("wrong password", "on deny list", "bad shell"):
        lines = srv.syslog_lines(wait_for="104051")
        assert any("104051 FTP Server Login UserName or Password Error" in l for l in lines)


def test_unknown_user_and_allowed_variants(quayd):
    srv = quayd()
    srv.add_user("bob", "pw", 1501, shell="/bin/false")
    srv.add_user("eve", "pw", 1502)
    # The last line has no newline: it names nobody.
    srv.ftpusers = "root\neve"
    srv.conf = ROOT_CONF.replace("}\n", 'AUTH_ETCSHELLS="No"\nDENY_LOGIN="No"\n}\n')
    srv.start()
    assert login_reply(srv, "nosuch", "pw") == b"421 Login incorrect.\r\n"
    assert login_reply(srv, "bob", "pw").endswith(b"230 User logged in.\r\n")
    assert login_reply(srv, "eve", "pw").endswith(b"230 User logged in.\r\n")


def test_login_state_replies_and_motd(quayd):
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    (home / "motd").write_text("Welcome\nsecond line\n")
    srv.conf = ROOT_CONF.replace("}\n", 'MOTD_USER="/motd"\nAUTO_CHDIR="/pub"\n}\n')
    srv.start()
    with srv.ftp() as f:
        assert send(f, "USER alice") == "331 Password please."
        assert send(f, "USER again") == "503 Username already given."
        assert send(f, "PASS pw") == "230-Welcome\n230-second line\n230 User logged in."
        assert send(f, "PASS pw") == "503 Already logged in."
        assert send(f, "PWD") == '257 "/pub" is the current working directory.'


def test_no_chroot_with_missing_root(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = ROOT_CONF.replace('ROOTDIR="%h"', 'ROOTDIR="/nonexistent/%u"\n DO_CHROOT="no"')
    srv.start()
    out = login_reply(srv, "alice", "pw")
    assert out == (b"230 Couldn't change cwd to '/nonexistent/alice': No such file or directory."
                   b"\r\n230 User logged in.\r\n")


def test_file_auth_accounts(quayd):
    srv = quayd()
    root = srv.srv / "dave"
    (root / "pub").mkdir(parents=True)
    os.chown(root / "pub", 65534, 65534)
    srv.file_auth(["dave  plainpw  grp  /srv/dave", "dave other x /"])
    srv.conf = ROOT_CONF.replace("}\n", 'FILE_AUTH="/etc/quayd.passwd"\n}\n')
    srv.start()
    assert login_reply(srv, "dave", "other") == b"421 Authentication incorrect.\r\n"
    assert login_reply(srv, "nosuch", "plainpw") == b"421 Authentication incorrect.\r\n"
    import io
    with srv.ftp("dave", "plainpw") as f:
        f.cwd("/pub")
        f.storbinary("STOR f.bin", io.BytesIO(b"data"))
    # A file account runs as the unprivileged user, not as root.
    st = os.stat(root / "pub" / "f.bin")
    assert (st.st_uid, st.st_gid) == (65534, 65534)


def test_file_auth_fails_closed(quayd):
    srv = quayd()
    (srv.srv / "r").mkdir()
    srv.file_auth(["dave pw grp /no/such/root", "root pw grp /srv/r"])
    srv.conf = ROOT_CONF.replace("}\n", 'FILE_AUTH="/etc/quayd.passwd"\n}\n'
                                 'user root {\n FILE_AUTH_USER="root"\n}\n')
    srv.start()
    assert login_reply(srv, "dave", "pw") == (b"421 Unable to change root directory.\r\n"
                                               b"No such file or directory.\r\n")
    # The sessions of file accounts never keep root.
    assert login_reply(srv, "root", "pw") == b"421 Unable to change uid.\r\n"


def test_file_auth_readable_by_others_is_refused(quayd, standin):
    srv = quayd()
    (srv.srv / "r").mkdir()
    srv.file_auth(["dave pw grp /srv/r"], mode=0o644)
    srv.conf = ROOT_CONF.replace("}\n", 'FILE_AUTH="/etc/quayd.passwd"\n}\n')
    srv.start()
    assert login_reply(srv, "dave", "pw") == b"421 Authentication incorrect.\r\n"
    deadline = time.monotonic() + 10
    while "can be read or written by others" not in standin.log_text():
        assert time.monotonic() < deadline, standin.log_text()
        time.sleep(0.05)


def test_long_user_name_is_cut(quayd, standin):
    srv = quayd()
    name = "a" * 30
    srv.add_user(name, "pw", 1500)
    srv.conf = ROOT_CONF
    srv.start()
    assert login_reply(srv, name + "b" * 10, "pw").endswith(b"230 User logged in.\r\n")


def test_refusal_waits_before_reply(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = ROOT_CONF.replace('FAIL_DELAY="0"', 'FAIL_DELAY="400"')
    srv.start()
    t = time.monotonic()
    assert login_reply(srv, "alice", "wrong") == b"421 Login incorrect.\r\n"
    assert time.monotonic() - t >= 0.4
