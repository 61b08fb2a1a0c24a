"""The shell at its edges: descriptors and signals across the children it
starts, a full arena, bytes of every value, and the built-ins' failures.
Each case states the sound behaviour: nothing leaks, nothing fails
silently, no byte of the input becomes an operator or another letter."""

import errno
import os
import resource
import signal
import subprocess
import time

import pytest

from conftest import libc_strerror
from sh_helpers import _env, dash, ours, run_args, wrap


def _passes(vk):
    # Under the emulator every program started costs a start of qemu.
    return 200 if vk.emulated else 2000


def _loop(n, body):
    """A loop of n passes (n a multiple of 10) without any program."""
    digits = " ".join(str(i) for i in range(10))
    tens = " ".join(str(i) for i in range(n // 10))
    return f"for a in {tens}; do for b in {digits}; do {body}\ndone; done"


# ---- descriptors across vfork ------------------------------------------------

def _ten_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (10, 10))


@pytest.mark.parametrize("script", ['x=$(echo hi); echo "[$x]"', 'echo "[`echo hi`]"'])
def test_substitution_that_cannot_be_read_fails(vk, script):
    # Descriptors 0-9 are the user's; with none above them to spare, the
    # output of a substitution cannot be read and the command must not run
    # as if it had been empty.
    p = subprocess.run(wrap(vk, ["-c", script + "; echo after"], "sh"), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=_env(None), timeout=60,
                       preexec_fn=_ten_descriptors)
    assert (p.stdout, p.stderr, p.returncode) == (b"", b"too many files open in shell\n", 255)


HERE_LOOPS = [
    "cat <<E >/dev/null\nx\nE",
    "cat <<E | cat >/dev/null\nx\nE",
    "cat <<'E' 3</dev/null >/dev/null\n$x\nE",
]


HERE_UNSTORED = [
    ("cat <<E\necho BODY RAN\nE\necho after $?", b"after 255\n"),
    ("cat <<'E'; echo same line\nx=1; echo BODY RAN\nE\necho \"after $? $x\"", b"same line\nafter 0 \n"),
    ("cat <<E | cat\n$(echo BODY RAN)\nE\necho after", b"after\n"),
]


@pytest.mark.parametrize("script,out", HERE_UNSTORED, ids=range(len(HERE_UNSTORED)))
def test_here_document_body_without_a_file_is_never_run(vk, tmp_path, script, out):
    # No temporary file for the body: it is still read, and dropped, and
    # the command that would read it fails; its lines are never commands.
    r = ours(vk, script, env={"TMPDIR": str(tmp_path / "missing")})
    assert (r.out, r.err, r.status) == (out, b"here file: cannot open\n", 0)


@pytest.mark.parametrize("body", HERE_LOOPS, ids=range(len(HERE_LOOPS)))
def test_here_documents_leak_no_descriptor(vk, body):
    r = ours(vk, _loop(_passes(vk), body) + "\nls /proc/$$/fd | wc -l", timeout=600)
    # 0, 1, 2 and the directory ls reads; the shell's own script source.
    assert r.status == 0, r.err
    assert int(r.text) <= 6, r.text


# ---- signals -----------------------------------------------------------------


BACKGROUND = [
    # an applet, a program started by its path, and one in place of the job
    "sleep 2 & kill -2 $!",
    "/bin/sleep 2 & kill -2 $!",
    "{ exec /bin/sleep 2; } & kill -3 $!",
    "sleep 2 | cat & kill -2 $!",
]


@pytest.mark.parametrize("start", BACKGROUND, ids=range(len(BACKGROUND)))
def test_background_job_keeps_interrupts_ignored(vk, start):
    r = ours(vk, start + "; sleep 1; kill -0 $! && echo alive; wait", timeout=30)
    assert r.text == "alive\n"


def test_interrupted_script_ends_by_the_signal(vk, tmp_path):
    p = subprocess.Popen(wrap(vk, ["-c", "echo ready; while :; do :; done"]),
                         stdout=subprocess.PIPE, env=_env(None), cwd=tmp_path)
    assert p.stdout.readline() == b"ready\n"
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=30) == -signal.SIGINT
    p.stdout.close()


def test_trapped_signals_never_nest(vk, tmp_path):
    stop = tmp_path / "stop"
    usr1 = 16 if vk.emulated else 10  # SIGUSR1's number on the target
    script = (f"trap /bin/true {usr1}; echo ready; while test ! -f {stop}; do :; done; echo survived")
    p = subprocess.Popen(wrap(vk, ["-c", script]), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=_env(None), cwd=tmp_path)
    assert p.stdout.readline() == b"ready\n"
    end = time.monotonic() + (6 if vk.emulated else 2)
    while time.monotonic() < end and p.poll() is None:
        os.kill(p.pid, signal.SIGUSR1)
        time.sleep(0.0005)
    stop.write_text("")
    out, err = p.communicate(timeout=120)
    assert (out, err, p.returncode) == (b"survived\n", b"", 0)


# ---- a full arena --------------------------------------------------------------

def _words(n, w="word"):
    return " ".join([w] * n)


FULL = [
    # a line that does not fit is dropped whole
    (f"true {_words(6000)} && echo RAN", "RAN"),
    (f"touch {_words(6000, 'touch')}\ntouch {_words(6000, 'touch')}\necho RAN", "RAN"),
    # an assignment that does not fit
    ("x=" + "y" * 1000 + "; for a in " + " ".join(map(str, range(120))) +
     "; do eval v$a=\\$x; done; echo RAN", "RAN"),
    # a field list that does not fit
    ("set -- * * * * * * * *; echo RAN", "RAN"),
    ("echo * * * * * * * * >/dev/null; echo RAN", "RAN"),
]


@pytest.fixture
def many_files(tmp_path):
    for i in range(1500):
        (tmp_path / f"file{i:04}").write_text("")
    return tmp_path


@pytest.mark.parametrize("script,marker", FULL, ids=range(len(FULL)))
def test_full_arena_is_never_silent(vk, many_files, script, marker):
    r = ours(vk, script, cwd=many_files, timeout=120)
    assert marker.encode() not in r.out
    assert r.status == 255
    assert r.err.strip() and r.err.count(b"\n") == 1, r.err
    assert not (many_files / "touch").exists()


def test_full_arena_interactive_drops_the_line_and_goes_on(vk, tmp_path):
    line = f"true {_words(6000)} && echo RAN\necho alive $?\n"
    r = run_args(vk, ["-i"], input=line.encode(), cwd=tmp_path, timeout=60)
    assert b"RAN" not in r.out and b"alive 4294967295\n" in r.out
    assert b"out of string space\n" in r.err


# ---- bytes of every value --------------------------------------------------------

EIGHT_BIT = [
    # no byte of 0x80-0xff is an operator or another letter
    ("echo 3\u00becups", "3\u00becups\n"),
    ("echo \u00bbx", "\u00bbx\n"),
    ("echo caf\u00e9; echo $?", "caf\u00e9\n0\n"),
    ("x=na\u00efve; echo \"$x\" $x ${x}", "na\u00efve na\u00efve na\u00efve\n"),
    ("echo '\u00e9' \"\u00e9\" \\\u00e9", "\u00e9 \u00e9 \u00e9\n"),
    ("case \u00e9t\u00e9 in \u00e9*) echo match;; esac", "match\n"),
    ("case \u00e9 in ?) echo one;; *) echo more;; esac", "more\n"),
    ("for w in \u00e0 \u00e8; do echo \"<$w>\"; done", "<\u00e0>\n<\u00e8>\n"),
    ("cat <<E\n\u00fcber $HOME\nE", "\u00fcber /\n"),
    ("cat <<'E'\n\u00fcber $HOME\nE", "\u00fcber $HOME\n"),
    ("echo `echo \u00f1`", "\u00f1\n"),
    ("echo \"`echo \u00f1`\"", "\u00f1\n"),
    ("eval echo \u00f8", "\u00f8\n"),
    ("x=\u00e5; echo `echo $x`", "\u00e5\n"),
]


@pytest.mark.parametrize("script,out", EIGHT_BIT, ids=range(len(EIGHT_BIT)))
def test_eight_bit_bytes_are_themselves(vk, tmp_path, script, out):
    r = ours(vk, script, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (out.encode(), b"", 0)
    assert os.listdir(tmp_path) == []


def test_every_high_byte_is_kept(vk, tmp_path):
    # Each byte of 0x80-0xff as a word, a file name and a pattern.
    script = b"".join(b"echo a%cb >f%c; cat f%c; echo f%c*\n" % (c, c, c, c)
                      for c in range(0x80, 0x100))
    (tmp_path / "s").write_bytes(script)
    r = run_args(vk, ["s"], cwd=tmp_path)
    expected = b"".join(b"a%cb\nf%c\n" % (c, c) for c in range(0x80, 0x100))
    assert (r.out, r.err, r.status) == (expected, b"", 0)
    assert sorted(os.listdir(tmp_path.__fspath__().encode())) == sorted(
        [b"s"] + [b"f%c" % c for c in range(0x80, 0x100)])


def test_escaped_high_byte_is_not_a_letter(vk, tmp_path):
    (tmp_path / "abc").write_text("")
    (tmp_path / "s").write_bytes(b"rm -f \\\xe1bc; ls\n")
    r = run_args(vk, ["s"], cwd=tmp_path)
    assert (r.out, r.status) == (b"abc\ns\n", 0)


def test_utf8_names_glob_and_sort(vk, tmp_path):
    for n in ("\u00e9t\u00e9", "\u00e9cole", "zoo"):
        (tmp_path / n).write_text("")
    script = "echo \u00e9*; echo *o*; echo *[\u00e9]*"
    r = ours(vk, script, cwd=tmp_path)
    # in byte order, as dash gives them
    assert r.out == dash(script, cwd=tmp_path).out == (
        "\u00e9cole \u00e9t\u00e9\nzoo \u00e9cole\n\u00e9cole \u00e9t\u00e9\n").encode()


# ---- input and built-ins ---------------------------------------------------------


def test_nul_byte_in_a_script_is_dropped(vk, tmp_path):
    (tmp_path / "s").write_bytes(b"echo a\0b\necho after\n")
    r = run_args(vk, ["s"], cwd=tmp_path)
    theirs = subprocess.run([dash_path(), "s"], cwd=tmp_path, capture_output=True)
    assert (r.out, r.status) == (theirs.stdout, theirs.returncode) == (b"ab\nafter\n", 0)


def dash_path():
    from sh_helpers import DASH
    return DASH


BUILTIN_CASES = [
    # redirections alone succeed
    ("exec 3>&1; echo $?", "0\n", "", 0),
    ("exec >log || exit 1; echo in log; exec >&2; cat log", "", "in log\n", 0),
    # a mask that is not octal is refused and changes nothing
    ("umask 022; umask u=rwx,g=rx,o=; echo $?; umask", "1\n",
     "u=rwx,g=rx,o=: bad number\n0022\n", 0),
    ("umask 022; umask 08; echo $?; umask 777777; echo $?; umask", "1\n1\n",
     "08: bad number\n777777: bad number\n0022\n", 0),
]


@pytest.mark.parametrize("script,out,err,status", BUILTIN_CASES, ids=range(len(BUILTIN_CASES)))
def test_builtin_case(vk, tmp_path, script, out, err, status):
    r = ours(vk, script, cwd=tmp_path)
    assert (r.text, r.err.decode(), r.status) == (out, err, status)


@pytest.mark.parametrize("command", ["set", "export", "readonly", "help", "times"])
def test_printing_builtin_reports_write_error(vk, command):
    r = ours(vk, f"x=1; export x; readonly x; exec 3>&1 >&-; {command}; echo $? >&3")
    assert r.out == b"1\n"
    assert r.err == f"{command}: Write Error: {libc_strerror(errno.EBADF)}\n".encode()
