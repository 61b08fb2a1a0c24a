"""Entry, lookup, listing and help, as users meet them."""

import os
import subprocess
import time

import pytest

from conftest import BANNER, applet_rows

LISTING_HEAD = (
    b"\n\nUsage: varkit [function] [arguments]...\n"
    b"   or: [function] [arguments]...\n\n"
    b"\tVarkit is a multi-call binary that combines many common Unix\n"
    b"\tutilities into a single executable.  Most people will create a\n"
    b"\tlink to varkit for each function they wish to use, and Varkit\n"
    b"\twill act like whatever it was invoked as.\n\n"
    b"Currently defined functions:\n"
)

CAT_USAGE = (
    b"\n\nUsage: cat [-u] [FILE]...\n\n"
    b"Concatenates FILE(s) and prints them to stdout.\n\n"
    b"Options:\n"
    b"\t-u\tignored since unbuffered i/o is always used\n\n"
)


def assert_listing(r):
    assert r.status == 0
    assert r.out == b""
    m = BANNER.match(r.err)
    assert m, r.err[:100]
    rest = r.err[m.end():]
    assert rest.startswith(LISTING_HEAD)
    body = rest[len(LISTING_HEAD):]
    assert body.endswith(b"\n\n")
    lines = body[:-2].split(b"\n")
    names = []
    for i, line in enumerate(lines):
        assert line.startswith(b"\t")
        if i + 1 < len(lines):
            assert line.endswith(b","), line
            line = line[:-1]
        names += line[1:].decode().split(", ")
    assert names == applet_rows()


def assert_usage(r, body):
    assert r.status == 1
    assert r.out == b""
    m = BANNER.match(r.err)
    assert m, r.err[:100]
    assert r.err[m.end():] == body


@pytest.mark.parametrize("args", [(), ("--help",), ("--help", "nosuch"), ("varkit", "ls"),
                                  ("varkit",), ("--help", "")])
def test_listing(vk, args):
    assert_listing(vk.run(*args))


@pytest.mark.parametrize("argv0,args", [
    ("varkit", ("--help", "cat")),
    ("cat", ("--help",)),
    ("cat", ("--help", "ignored")),
    ("/bin/cat", ("--help",)),
    ("-cat", ("--help",)),
    ("unknown-link", ("cat", "--help")),
])
def test_usage(vk, argv0, args):
    assert_usage(vk.run(*args, argv0=argv0), CAT_USAGE)


def test_applet_without_help(vk):
    assert_usage(vk.run("--help", "varkit"), b"\n\nNo help available.\n\n")


def test_false_help_does_not_run_false(vk):
    r = vk.applet("false", "--help")
    assert_usage(r, b"\n\nUsage: false \n\nReturn an exit code of FALSE (1).\n\n")


def test_help_only_as_first_argument(vk):
    r = vk.applet("echo", "x", "--help")
    assert (r.status, r.out, r.err) == (0, b"x --help\n", b"")


@pytest.mark.parametrize("argv0", ["cat", "/bin/cat", "-cat", "/usr/local/x/cat", "-/bin/cat"])
def test_name_is_base_name_without_login_dash(vk, argv0):
    r = vk.run(argv0=argv0, input=b"data\n")
    assert (r.status, r.out, r.err) == (0, b"data\n", b"")


def test_unknown_link_without_arguments_lists(vk):
    assert_listing(vk.applet("unknown-link"))


def test_unknown_link_runs_its_first_argument(vk):
    r = vk.applet("unknown-link", "echo", "a", "b")
    assert (r.status, r.out, r.err) == (0, b"a b\n", b"")


@pytest.mark.parametrize("argv0,args,name", [
    ("unknown-link", ("nosuch",), b"nosuch"),
    ("varkit", ("nosuch", "x"), b"nosuch"),
    ("varkit", ("",), b""),
    ("varkit", ("/x/-y",), b"-y"),
    # The programs of their own in the binary are no applets.
    ("varkit", ("quayd", "-h"), b"quayd"),
    ("varkit", ("quayd-listen",), b"quayd-listen"),
    ("unknown-link", ("tftpd-launch",), b"tftpd-launch"),
])
def test_applet_not_found(vk, argv0, args, name):
    r = vk.run(*args, argv0=argv0)
    assert (r.status, r.out, r.err) == (1, b"", name + b": applet not found\n")


@pytest.mark.parametrize("argv0,args,expected", [
    ("quayd", ("-h",), (0, b"Usage: quayd [-v verbosity_level]\n-h print this help\n"
                           b"-v verbosity level (2-max, 1-terse, 0-errors only)\n", b"")),
    ("/usr/sbin/quayd", ("-h",), (0, b"Usage: /usr/sbin/quayd [-v verbosity_level]\n"
                                     b"-h print this help\n"
                                     b"-v verbosity level (2-max, 1-terse, 0-errors only)\n", b"")),
    ("quayd-listen", (), (1, b"", b"Usage: quayd-listen ADDRESS PORT PROGRAM [ARGS...]\n")),
    ("quayd-listen", ("127.0.0.1", "x", "true"), (1, b"", b"quayd-listen: bad port 'x'\n")),
    ("/usr/sbin/tftpd-launch", (),
     (2, b"", b"usage: tftpd-launch [-p PORT] [-n COUNT] ADDRESS PROGRAM [ARG...]\n")),
])
def test_programs_of_their_own_by_name(vk, argv0, args, expected):
    """quayd and the servers' parents share the binary: the name they are
    started under runs their own main, with their own messages."""
    r = vk.run(*args, argv0=argv0)
    assert (r.status, r.out, r.err) == expected


def test_varkit_prefix_is_shifted(vk):
    r = vk.run("echo", "-n", "x")
    assert (r.status, r.out) == (0, b"x")


def test_exit_status_is_the_applets(vk):
    assert vk.applet("false").status == 1
    assert vk.run("false").status == 1
    assert vk.run("true", "ignored", "args").status == 0


@pytest.mark.skipif(bool(os.environ.get("VK_EMULATOR")),
                    reason="under qemu-user /proc shows the emulator's own command line")
@pytest.mark.parametrize("args,expected", [
    (("sleep", "5"), b"sleep\x005\x00"),
    (("sleep", "1m", "4"), b"sleep\x001m\x004\x00"),
])
def test_shifted_command_line_in_proc(vk, background, args, expected):
    cmd, exe = vk.command(*args)
    p = background(cmd, executable=exe)
    cmdline = b""
    for _ in range(100):
        time.sleep(0.02)
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        if cmdline.startswith(b"sleep"):
            break
    # The shifted text is followed by the NULs that filled the freed bytes.
    assert cmdline.rstrip(b"\x00") + b"\x00" == expected
    p.kill()
    p.wait()


def test_empty_argv(vk, tmp_path):
    """A process started with no argv[0] at all lists the applets."""
    if vk.emulated:
        pytest.skip("qemu-user always passes an argv[0]")
    prog = tmp_path / "noargv.py"
    prog.write_text("import ctypes, sys\n"
                    "libc = ctypes.CDLL(None, use_errno=True)\n"
                    "none = (ctypes.c_char_p * 1)(None)\n"
                    "libc.execve(sys.argv[1].encode(), none, none)\n"
                    "sys.exit(99)\n")
    # execve with an empty argv is refused by newer kernels; the kernel then
    # supplies "" itself.  Either way the result must be the listing.
    r = subprocess.run(["/usr/bin/python3", str(prog), vk.path], capture_output=True)
    assert r.returncode == 0
    assert BANNER.match(r.stderr)


@pytest.mark.parametrize("args", [
    ("cat", "/proc/self/comm"),
    # The shell starts an applet through /proc/self/exe.
    ("sh", "-c", "cat /proc/self/comm; :"),
])
def test_process_named_after_its_applet(vk, args):
    if vk.emulated and args[0] == "sh":
        pytest.skip("under qemu-user /proc shows the emulator's own command line")
    r = vk.run(*args)
    assert (r.status, r.out) == (0, b"cat\n")
