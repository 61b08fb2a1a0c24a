"""The command table of quayd over a real control connection: exact replies
(Python ftplib's sendcmd and a bare socket), directories, renames, SITE,
listings and the time-outs."""

import ftplib
import io
import os
import socket
import time

import pytest

from quayd_server import TEST_GLOBALS, reply, wait_until, send

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n QUIT_MSG="Bye"\n}\n'


@pytest.fixture
def srv(quayd):
    s = quayd()
    home = s.add_user("alice", "pw", 1500)
    s.add_user("bob", "pw", 1501)
    (home / "pub" / "f.txt").write_text("hello\n")
    (home / "pub" / ".hidden").write_text("x")
    s.conf = CONF + 'user alice {\n QUIT_MSG="See you"\n}\n'
    s.start()
    return s


def test_greeting_states_and_line_ends(srv):
    s, rf, greeting = srv.raw()
    assert greeting == b"220 Ftp firmware update utility\r\n"
    cases = [
        (b"LIST\r\n", b"503 USER expected.\r\n"),
        (b"NOOP\r\n", b"503 USER expected.\r\n"),
        (b"SYST\r\n", b"215 UNIX Type: L8\r\n"),
        (b"USER alice\r\n", b"331 Password please.\r\n"),
        (b"LIST\r\n", b"503 PASS expected.\r\n"),
        (b"PASS pw\r\n", b"230 User logged in.\r\n"),
        # Only the line's end goes: a CR LF or a bare LF.
        (b"NOOP\n", b"200 OK\r\n"),
        (b"NOOP\r\n", b"200 OK\r\n"),
        (b"NOOP\r\r\n", b"200 OK\r\n"),
        (b"STOREx\r\n", b'500 Unknown command: "STOREx"\r\n'),
        (b"CWDX\r\n", b'500 Unknown command: "CWDX"\r\n'),
        (b"F\x01O\x7fO\r\n", b'500 Unknown command: "FO\x7fO"\r\n'),
        (b"xpwd\r\n", b'257 "/" is the current working directory.\r\n'),
        (b"RNTO x\r\n", b"503 RNFR before RNTO expected.\r\n"),
        (b"MKD new\r\n", b"451 Error: prohibit.\r\n"),
        (b"STOR new\r\n", b"451 Error: prohibit.\r\n"),
        (b"APPE new\r\n", b"451 Error: prohibit.\r\n"),
        (b"HELP STOR\r\n", b"214 Syntax: <sp> pathname\r\n"),
        (b"HELP NOSUCH\r\n", b'502 Unknown command "NOSUCH".\r\n'),
        (b"QUIT\r\n", b"221 See you\r\n"),
    ]
    for sent, expected in cases:
        s.sendall(sent)
        assert reply(rf) == expected, sent
    assert rf.read() == b""
    s.close()


def test_client_class_is_logged(srv, standin):
    s, rf, _ = srv.raw()
    s.close()
    assert wait_until(lambda: "accessMode=" in standin.log_text())
    log = standin.log_text()
    assert "client ip=::ffff:127.0.0.1" in log
    assert "checking accessMode for 127.0.0.1" in log


def test_long_reply_is_cut(srv):
    s, rf, _ = srv.raw()
    s.sendall(b"X" * 240 + b"\r\n")
    line = rf.readline()
    assert line == b'500 Unknown command: "' + b"X" * (255 - 22) + b"\r\n"
    s.close()


def test_quit_message_before_login(srv):
    with srv.ftp() as f:
        assert send(f, "QUIT") == "221 Bye"


def test_directories_renames_and_files(srv):
    home = srv.users["alice"]["home"]
    os.chown(home / "pub/f.txt", 1500, 1500)
    with srv.ftp("alice", "pw") as f:
        assert send(f, "CWD nosuch") == "451 Error: No such file or directory."
        assert send(f, "CWD pub") == "250 OK"
        assert send(f, "MKD new") == '257 "new" has been created.'
        assert oct(os.stat(home / "pub/new").st_mode & 0o777) == "0o755"
        assert send(f, "XMKD new") == "451 Error: File exists."
        assert send(f, "RMD new") == "250 OK"
        assert send(f, "RNFR f.txt") == "350 File exists, ready for destination name"
        assert send(f, "NOOP") == "200 OK"
        assert send(f, "RNTO g.txt") == "250 OK"
        assert send(f, "RNFR nosuch") == "451 Error: No such file or directory."
        assert send(f, "SIZE g.txt") == "213 6"
        assert send(f, "SIZE nosuch") == "550 Error: No such file or directory."
        os.utime(home / "pub/g.txt", (0, 1234567890))
        assert send(f, "MDTM g.txt") == "213 20090213233130"
        assert send(f, "MDTM x") == ("550 Error while determining the modification time: "
                                       "No such file or directory")
        assert send(f, "SITE CHMOD 600 g.txt") == "200 CHMOD successful."
        assert os.stat(home / "pub/g.txt").st_mode & 0o7777 == 0o600
        assert send(f, "SITE CHMOD 600 nosuch") == "550 Error: No such file or directory."
        assert send(f, "SITE CHOWN 1501 g.txt") == "550 Error: Operation not permitted."
        assert send(f, "SITE CHOWN 1500.1500 g.txt") == "200 CHOWN successful."
        assert send(f, "SITE NOPE") == "550 Unknown command: 'SITE NOPE'."
        assert send(f, "DELE g.txt") == "200 OK"
        assert send(f, "DELE g.txt") == "451 Error: No such file or directory."
        assert send(f, "CDUP") == "250 OK"
        assert send(f, "PWD") == '257 "/" is the current working directory.'
        assert send(f, "DELE pub/x") == "451 Error: prohibit."


def test_stat_and_listings(srv):
    home = srv.users["alice"]["home"]
    os.utime(home / "pub/f.txt", (0, 946684800))  # 2000-01-01
    os.symlink("f.txt", home / "pub/link")
    with srv.ftp("alice", "pw") as f:
        stat = send(f, "STAT /pub/f.txt")
        assert stat.split("\n") == [
            "213-Status of /pub/f.txt:",
            "-rw-r--r--   1 0        0                6 Jan 01  2000 /pub/f.txt",
            "213 End of Status."]
        assert f.nlst("pub") == ["f.txt", "link"]
        lines = []
        f.retrlines("LIST -la /pub", lines.append)
        assert lines[0] == "-rw-r--r--   1 0        0                6 Jan 01  2000 f.txt"
        assert lines[1].startswith("lrwxrwxrwx   1 0        0                5 ")
        assert lines[1].endswith(" link -> f.txt")
        lines = []
        f.retrlines("LIST /pub/f.txt", lines.append)
        assert lines == ["-rw-r--r--   1 0        0                6 Jan 01  2000 /pub/f.txt"]
        assert f.nlst("/pub/*.txt") == ["f.txt"]
        # A file of this year shows the time of day instead of the year.
        import re
        line = send(f, "STAT /pub/.hidden").split("\n")[1]
        assert re.match(r"-rw-r--r--   1 0        0                1 [A-Z][a-z]{2} [ \d]\d "
                        r"\d\d:\d\d /pub/\.hidden$", line), line
        assert send(f, "STAT").split("\n")[1].startswith("drwxr-xr-x ")
        assert f.nlst("nosuch*") == []
        assert send(f, "PWD") == '257 "/" is the current working directory.'


def test_resolve_uids_and_hidden_groups(quayd):
    s = quayd()
    home = s.add_user("alice", "pw", 1500)
    s.extra_groups = ["secret:x:1600:"]
    for name, gid in (("a", 1500), ("b", 1600)):
        p = home / "pub" / name
        p.write_text(name)
        os.chown(p, 1500, gid)
    s.conf = CONF.replace("}\n", 'RESOLVE_UIDS="yes"\n HIDE_GROUP="secret,0"\n}\n')
    s.start()
    with s.ftp("alice", "pw") as f:
        assert f.nlst("/pub") == ["a"]
        lines = []
        f.retrlines("LIST /pub", lines.append)
        assert len(lines) == 1 and lines[0].startswith("-rw-r--r--   1 alice    alice    ")
        assert "secret" in send(f, "STAT /pub/b")
        assert send(f, "SITE CHOWN alice.nosuch pub/a") == "550 Group 'nosuch' not found."
        assert send(f, "SITE CHOWN alice.alice pub/a") == "200 CHOWN successful."


def test_site_disabled_and_umask(quayd):
    s = quayd()
    home = s.add_user("alice", "pw", 1500)
    s.conf = CONF.replace("}\n", 'ENABLE_SITE="NO"\n UMASK="077"\n}\n')
    s.start()
    with s.ftp("alice", "pw") as f:
        assert send(f, "SITE CHMOD 644 x") == "550 SITE commands are disabled."
        f.cwd("pub")
        f.storbinary("STOR m.bin", io.BytesIO(b"m"))
        f.mkd("d")
    assert os.stat(home / "pub/m.bin").st_mode & 0o777 == 0o600
    assert os.stat(home / "pub/d").st_mode & 0o777 == 0o700


def test_control_timeout(quayd):
    s = quayd()
    s.add_user("alice", "pw", 1500)
    s.conf = CONF.replace('CONTROL_TIMEOUT="20"', 'CONTROL_TIMEOUT="1"')
    s.start()
    sock, rf, _ = s.raw()
    sock.sendall(b"SYST\r\n")
    assert reply(rf) == b"215 UNIX Type: L8\r\n"
    t = time.monotonic()
    assert rf.readline() == b"421 Kicked from the server due to control connection timeout.\r\n"
    assert rf.read() == b""
    assert time.monotonic() - t < 10
