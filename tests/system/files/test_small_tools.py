"""cat, echo, pwd, tty, sleep, true and false."""

import os
import subprocess
import time

import pytest

from conftest import BANNER, libc_getopt_unknown, run_command


# ---- cat -------------------------------------------------------------------

def test_cat_files_and_stdin(vk, tmp_path):
    a = tmp_path / "a"
    a.write_bytes(b"one\n")
    b = tmp_path / "b"
    b.write_bytes(bytes(range(256)) * 40)
    r = vk.applet("cat", a, "-", b, "", input=b"in\n")
    # The empty name is standard input too, already at its end.
    assert (r.status, r.err) == (0, b"")
    assert r.out == b"one\n" + b"in\n" + b.read_bytes()


def test_cat_missing_then_present(vk, tmp_path):
    p = tmp_path / "present"
    p.write_bytes(b"here\n")
    r = vk.applet("cat", tmp_path / "missing", p)
    assert r.status == 1
    assert r.out == b"here\n"
    assert r.err == f"cat: {tmp_path}/missing: No such file or directory\n".encode()


def test_cat_u_is_accepted(vk, tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"x")
    r = vk.applet("cat", "-u", p)
    assert (r.status, r.out) == (0, b"x")


def test_cat_bad_option_prints_usage(vk):
    r = vk.applet("cat", "-z")
    assert r.status == 1
    assert libc_getopt_unknown("z").encode() in r.err
    assert b"Usage: cat [-u] [FILE]..." in r.err


def test_cat_write_error(vk, tmp_path, full_device):
    p = tmp_path / "f"
    p.write_bytes(b"x" * 10)
    cmd, exe = vk.command(p, argv0="cat")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1
    assert r.stderr == b"cat: Write Error: No space left on device\n"


def test_cat_read_error(vk, tmp_path):
    r = vk.applet("cat", tmp_path)
    assert r.status == 1
    assert r.err == b"cat: Read error: Is a directory\n"


def test_cat_idle_terminal_times_out(vk):
    start = time.monotonic()
    r = vk.applet("cat", tty=True, env={"TMOUT": "1"}, timeout=20)
    assert r.status == 0
    assert r.out == b"Shell exited due to idle timeout (1 seconds)\r\n"
    assert time.monotonic() - start >= 1


def test_cat_terminal_input_before_the_limit(vk):
    r = vk.applet("cat", tty=True, env={"TMOUT": "2"}, tty_input=b"typed\n", timeout=20)
    assert r.status == 0
    # The terminal echoes the line, cat copies it, then the limit ends cat.
    assert r.out == b"typed\r\ntyped\r\nShell exited due to idle timeout (2 seconds)\r\n"


def test_cat_slow_pipe_is_not_cut(vk, background):
    """A producer silent for longer than TMOUT: all its data, no time-out."""
    cmd, exe = vk.command(argv0="cat")
    env = {"PATH": "/bin:/usr/bin", "TMOUT": "1"}
    cat = background(cmd, executable=exe, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=env)
    cat.stdin.write(b"first\n")
    cat.stdin.flush()
    time.sleep(2.5)
    out, err = cat.communicate(b"second\n", timeout=20)
    assert (cat.returncode, out, err) == (0, b"first\nsecond\n", b"")


# ---- echo ------------------------------------------------------------------

ECHO_CASES = [
    (["-n", "a", "b"], b"a b"),
    (["-nx", "a"], b"-nx a\n"),
    (["-", "a"], b"- a\n"),
    (["-e", r"a\tb"], b"a\tb\n"),
    ([r"a\tb"], b"a\\tb\n"),
    (["-e", "-E", r"a\tb"], b"a\\tb\n"),
    (["-E", "-e", r"a\tb"], b"a\tb\n"),
    (["-eE", r"a\tb"], b"a\\tb\n"),
    (["-e", r"x\cy", "z"], b"x"),
    (["-e", r"\0101"], b"A\n"),
    (["-e", r"\101"], b"A\n"),
    (["-e", r"\x41\x4a"], b"AJ\n"),
    (["-e", r"a\q"], b"a\\q\n"),
    (["-e", "end\\"], b"end\\\n"),
    (["-e", r"\0"], b"\0\n"),
    (["-e", r"\400"], b" 0\n"),
    ([], b"\n"),
    (["-n"], b""),
    (["--", "a"], b"-- a\n"),
    (["a", "-n"], b"a -n\n"),
    (["-ne", r"\a\b\f\n\r\v\\"], b"\a\b\f\n\r\v\\"),
]


@pytest.mark.parametrize("args,expected", ECHO_CASES)
def test_echo(vk, args, expected):
    r = vk.applet("echo", *args)
    assert (r.status, r.out, r.err) == (0, expected, b"")


# GNU echo agrees with these (\400 and a lone \0NNN differ by design).
@pytest.mark.parametrize("args", [c[0] for c in ECHO_CASES
                                  if c[0] not in (["-e", r"\400"], ["-e", r"\101"])])
def test_echo_agrees_with_coreutils(vk, args):
    ours = vk.applet("echo", *args)
    theirs = run_command(["/bin/echo", *args])
    assert ours.out == theirs.out


def test_echo_write_error(vk, full_device):
    cmd, exe = vk.command("x", argv0="echo")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1


# ---- pwd -------------------------------------------------------------------

def test_pwd(vk, tmp_path):
    r = vk.applet("pwd", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, f"{tmp_path}\n".encode(), b"")


def test_pwd_in_removed_directory(vk, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    cmd, exe = vk.command(argv0="pwd")
    # The child enters the directory, then removes it before pwd runs.
    r = subprocess.run(cmd, executable=exe, cwd=gone, capture_output=True,
                       preexec_fn=lambda: os.rmdir(gone))
    assert r.returncode == 1
    assert r.stderr == b"pwd: getcwd(): No such file or directory\n"


# ---- tty -------------------------------------------------------------------

def test_tty_on_a_terminal(vk):
    r = vk.applet("tty", tty=True)
    assert r.status == 0
    assert r.out.startswith(b"/dev/pts/") and r.out.endswith(b"\r\n")
    r = vk.applet("tty", "-s", tty=True)
    assert (r.status, r.out) == (0, b"")


def test_tty_not_a_terminal(vk):
    r = vk.applet("tty", input=b"")
    assert (r.status, r.out, r.err) == (1, b"not a tty\n", b"")
    r = vk.applet("tty", "-s", input=b"")
    assert (r.status, r.out, r.err) == (1, b"", b"")


def test_tty_warns_about_operands(vk):
    r = vk.applet("tty", "x", tty=True)
    assert r.status == 0
    first, second = r.out.split(b"\r\n")[:2]
    assert first.startswith(b"tty: ignoring all arguments: ")
    assert second.startswith(b"/dev/pts/")


def test_tty_errors_exit_2(vk, full_device):
    cmd, exe = vk.command(argv0="tty")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdin=subprocess.DEVNULL, stdout=full)
    assert r.returncode == 2
    r = vk.applet("tty", "-q")
    assert r.status == 1 and b"Usage: tty" in r.err


# ---- sleep -----------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["1x"], ["1ms"], ["5S"], ["-1"], [" 1"], [""],
                                  ["18446744073709551615", "1"]])
def test_sleep_bad_operands_print_usage(vk, args):
    r = vk.applet("sleep", *args)
    assert r.status == 1
    assert BANNER.match(r.err)
    assert b"\n\nUsage: sleep [N]...\n\n" in r.err


def test_sleep_adds_operands(vk):
    start = time.monotonic()
    r = vk.applet("sleep", "0", "0m", "1s", "0h", "0d")
    elapsed = time.monotonic() - start
    assert (r.status, r.out, r.err) == (0, b"", b"")
    assert 0.9 <= elapsed < 10


def test_sleep_sums_units(vk, background):
    """1m 30 is 90 seconds: still asleep well after 30."""
    cmd, exe = vk.command("1m", "30", argv0="sleep")
    p = background(cmd, executable=exe)
    time.sleep(1.5)
    assert p.poll() is None
    p.kill()
    p.wait()


# ---- true, false -----------------------------------------------------------

@pytest.mark.parametrize("name,status", [("true", 0), ("false", 1)])
def test_true_false(vk, name, status):
    for args in ([], ["-x", "y"], ["x", "--help"]):
        r = vk.applet(name, *args)
        assert (r.status, r.out, r.err) == (status, b"", b"")
