"""test, [ and expr.

Differential runs against GNU coreutils (/usr/bin/test, /usr/bin/expr) and
dash's test built-in, where the formats are meant to agree; the deliberate
differences are tables of their own, each case saying what differs.  The
integers of test are longs: 64 bits on the host, 32 on the MIPS target, so
their bounds are computed for the platform under test; expr computes in 64
bits on every target.
"""

import os
import socket
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BANNER, run_command


@pytest.fixture(scope="module")
def long_bits(vk):
    return 32 if vk.emulated else 64


@pytest.fixture(scope="module")
def expr_max():
    return (1 << 63) - 1


@pytest.fixture(scope="module")
def expr_min():
    return -(1 << 63)


@pytest.fixture(scope="module")
def long_max(long_bits):
    return (1 << (long_bits - 1)) - 1


@pytest.fixture(scope="module")
def long_min(long_bits):
    return -(1 << (long_bits - 1))


def ours_test(vk, *words, applet="test", **kw):
    return vk.applet(applet, *words, **kw)


def gnu_test(*words, **kw):
    return run_command(["/usr/bin/test", *words], **kw)


def dash_test(*words, **kw):
    """dash's built-in: its status, and what it wrote on standard error."""
    r = run_command(["dash", "-c", 'test "$@"; echo $?', "sh", *words], **kw)
    return int(r.out), r.err


def gnu_expr(*words, **kw):
    return run_command(["/usr/bin/expr", *words], **kw)


# ---- the fixture tree ------------------------------------------------------

@pytest.fixture(scope="module")
def tree():
    """Every kind of file the unary tests tell apart, in a folder that any
    user may enter (the access tests run as nobody too)."""
    d = Path(tempfile.mkdtemp(prefix="vk-test-"))
    d.chmod(0o755)
    (d / "full").write_bytes(b"x\n")
    (d / "empty").write_bytes(b"")
    (d / "dir").mkdir()
    os.symlink("full", d / "link")
    os.symlink("nowhere", d / "dangling")
    os.symlink("dir", d / "dirlink")
    os.mkfifo(d / "fifo")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(d / "sock"))
    for name, mode in (("suid", 0o4755), ("sgid", 0o2755), ("sticky", 0o1777)):
        (d / name).mkdir() if name == "sticky" else (d / name).write_bytes(b"")
        (d / name).chmod(mode)
    try:
        os.mknod(d / "blk", stat.S_IFBLK | 0o600, os.makedev(7, 200))
        os.mknod(d / "chr", stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except OSError:
        pass
    # Same second, later nanoseconds: "newer" by the full time stamp.
    os.utime(d / "empty", ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    os.utime(d / "full", ns=(1_600_000_000_500_000_000, 1_600_000_000_500_000_000))
    os.utime(d / "dir", ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000))
    yield d
    sock.close()
    subprocess.run(["rm", "-rf", str(d)], check=True)


def has_devices(tree):
    return (tree / "blk").exists() and (tree / "chr").exists()


# ---- test: cases where all three agree --------------------------------------

# (words, exit status): GNU test and dash's test give the same status.
TEST_AGREED = [
    ([], 1),
    (["x"], 0),
    ([""], 1),
    (["-f"], 0),
    (["!"], 0),
    (["-n"], 0),
    (["!", ""], 0),
    (["!", "x"], 1),
    (["-n", ""], 1),
    (["-z", ""], 0),
    (["-n", "x"], 0),
    (["-z", "x"], 1),
    (["a", "=", "a"], 0),
    (["a", "=", "b"], 1),
    (["a", "!=", "b"], 0),
    (["=", "=", "="], 0),
    (["1", "-eq", "01"], 0),
    (["-1", "-lt", "0"], 0),
    (["2", "-ge", "2"], 0),
    (["3", "-gt", "2"], 0),
    (["2", "-le", "1"], 1),
    (["1", "-ne", "1"], 1),
    ([" 7 ", "-eq", "7"], 0),
    (["+7", "-eq", "7"], 0),
    (["!", "a", "=", "a"], 1),
    (["!", "a", "=", "b"], 0),
    (["!", "-f", "/nonexistent"], 0),
    (["!", "!", "x"], 0),
    (["a", "=", "a", "-a", "b", "=", "b"], 0),
    (["a", "=", "a", "-a", "b", "=", "c"], 1),
    (["a", "=", "b", "-o", "b", "=", "b"], 0),
    (["a", "=", "a", "-o", "x"], 0),
    (["x", "-a", ""], 1),
    (["", "-o", "x"], 0),
    (["-z", "", "-a", "-n", "x"], 0),
    (["(", "a", "=", "a", ")"], 0),
    (["!", "(", "a", "=", "b", ")"], 0),
    (["(", "x", ")", "-a", "(", "", ")"], 1),
    (["x", "=", "y", "-o", "!", "x", "=", "y"], 0),
    (["", "-o", "", "-o", "x", "-a", "x"], 0),
    (["x", "-o", "x", "-a", ""], 0),
    ([")"], 0),
    (["-a"], 0),
]


@pytest.mark.parametrize("words,status", TEST_AGREED, ids=lambda v: repr(v))
def test_test_agrees_with_gnu_and_dash(vk, words, status):
    r = ours_test(vk, *words)
    assert (r.status, r.out, r.err) == (status, b"", b"")
    assert gnu_test(*words).status == status
    assert dash_test(*words)[0] == status


# GNU test has no < and >; dash's test does.
TEST_AGREED_DASH = [
    (["a", "<", "b"], 0),
    (["b", "<", "a"], 1),
    (["a", ">", "b"], 1),
    (["B", "<", "a"], 0),
    (["\xe9", ">", "z"], 0),
    (["-a", "-a", "-a"], 0),
]


@pytest.mark.parametrize("words,status", TEST_AGREED_DASH, ids=lambda v: repr(v))
def test_test_agrees_with_dash(vk, words, status):
    assert ours_test(vk, *words).status == status
    assert dash_test(*words)[0] == status


def test_test_integer_bounds_agree(vk, long_max, long_min):
    for words, status in (([str(long_max), "-eq", str(long_max)], 0),
                          ([str(long_min), "-lt", str(long_max)], 0),
                          ([str(long_max), "-gt", "-2"], 0),
                          ([str(long_min), "-gt", "1"], 1)):
        assert ours_test(vk, *words).status == status, words
        assert gnu_test(*words).status == status
        assert dash_test(*words)[0] == status


# ---- test: where the command's rules differ from the peers' ----------------

# (words, our status, peer statuses that differ from ours, why)
TEST_DIFFERENT = [
    (["!", "x", "-o", "x"], 0, {"gnu": 1, "dash": 1},
     "four words: only a binary third word negates the three-word test; -o "
     "is not one, so the grammar applies and ! binds to x alone"),
    (["!", "", "-a", ""], 1, {"gnu": 0, "dash": 0},
     "four words: (! '') -a '' by the grammar, not ! ('' -a '')"),
]


@pytest.mark.parametrize("words,status,peers,why", TEST_DIFFERENT, ids=lambda v: repr(v))
def test_test_word_count_shortcuts_differ(vk, words, status, peers, why):
    assert ours_test(vk, *words).status == status, why
    assert gnu_test(*words).status == peers["gnu"]
    assert dash_test(*words)[0] == peers["dash"]


def test_test_parenthesised_unary_is_the_grammar(vk):
    """GNU and dash take '( -n )' as the three-word parenthesis rule (true);
    here -n takes ')' as its argument and the closing parenthesis is
    missing."""
    r = ours_test(vk, "(", "-n", ")")
    assert (r.status, r.err) == (1, b"test: closing paren expected\n")
    assert gnu_test("(", "-n", ")").status == 0
    assert dash_test("(", "-n", ")")[0] == 0


def test_test_bang_as_first_of_three_words(vk):
    """Three words with a binary middle one are the shortcut only when the
    first is not '!'; GNU and dash compare '!' with '!' here."""
    r = ours_test(vk, "!", "=", "!")
    assert (r.status, r.err) == (1, b"test: !: unknown operand\n")
    assert gnu_test("!", "=", "!").status == 0
    assert dash_test("!", "=", "!")[0] == 0


def test_test_empty_word_is_zero(vk):
    """An empty integer operand is 0 here; GNU and dash refuse it."""
    assert ours_test(vk, "", "-eq", "0").status == 0
    assert ours_test(vk, "", "-lt", "1").status == 0
    assert gnu_test("", "-eq", "0").status == 2
    assert dash_test("", "-eq", "0")[0] == 2


def test_test_errors_exit_1(vk):
    """GNU and dash end a malformed expression with status 2; this test
    uses the common error status 1."""
    assert ours_test(vk, "1", "-eq", "x").status == 1
    assert gnu_test("1", "-eq", "x").status == 2
    assert dash_test("1", "-eq", "x")[0] == 2


# ---- test: messages ------------------------------------------------------------

def test_test_error_messages(vk, long_max):
    too_big = str(long_max + 1)
    cases = [
        (["1", "-eq", "x"], b"test: x: bad number\n"),
        (["1x", "-lt", "2"], b"test: 1x: bad number\n"),
        ([too_big, "-gt", "1"], f"test: {too_big}: out of range\n".encode()),
        (["1", "-ne", "-" + too_big + "0"], f"test: -{too_big}0: out of range\n".encode()),
        (["a", "b"], b"test: b: unknown operand\n"),
        (["a", "=", "a", "b"], b"test: b: unknown operand\n"),
        (["(", "x"], b"test: closing paren expected\n"),
        (["(", ")"], b"test: closing paren expected\n"),
        (["x", "-a"], b"test: argument expected\n"),
        (["!", "!", "!"], b"test: argument expected\n"),
        (["x", "-a", "-f"], b"test: -f: argument expected\n"),
        (["x", "-a", "y", "="], b"test: =: argument expected\n"),
        (["-t", "x", "-a", "x"], b"test: x: bad number\n"),
    ]
    for words, err in cases:
        r = ours_test(vk, *words)
        assert (r.status, r.out, r.err) == (1, b"", err), words


def test_test_out_of_range_is_per_platform(vk):
    """99999999999 fits a 64-bit long but not a 32-bit one."""
    r = ours_test(vk, "99999999999", "-gt", "1")
    if vk.emulated:
        assert (r.status, r.err) == (1, b"test: 99999999999: out of range\n")
    else:
        assert (r.status, r.err) == (0, b"")
    r = ours_test(vk, "99999999999999999999", "-gt", "1")
    assert (r.status, r.err) == (1, b"test: 99999999999999999999: out of range\n")
    # GNU compares numbers of any size.
    assert gnu_test("99999999999999999999", "-gt", "1").status == 0


def test_bracket(vk):
    for words, status in ((["-f", "]"], 0), (["]"], 1), (["a", "=", "a", "]"], 0),
                          (["(", "a", "!=", "a", ")", "]"], 1), (["]", "]"], 0)):
        r = ours_test(vk, *words, applet="[")
        assert (r.status, r.err) == (status, b""), words
    for words in (["x"], [], ["a", "=", "a"], ["]", "x"]):
        r = ours_test(vk, *words, applet="[")
        assert (r.status, r.out, r.err) == (1, b"", b"[: missing ]\n"), words
    # test itself has no closing bracket to remove.
    assert ours_test(vk, "x", "]").status == 1
    assert ours_test(vk, "x", "]").err == b"test: ]: unknown operand\n"


def test_test_usage_and_bracket_without_help(vk):
    r = ours_test(vk, "--help")
    assert r.status == 1
    assert BANNER.match(r.err)
    assert r.err.endswith(
        b"\n\nUsage: test EXPRESSION\n  or   [ EXPRESSION ]\n\n"
        b"Checks file types and compares values returning an exit\n"
        b"code determined by the value of EXPRESSION.\n\n")
    r = ours_test(vk, "--help", applet="[")
    assert r.status == 1
    assert r.err.endswith(b"\n\nNo help available.\n\n")


# ---- test: files -------------------------------------------------------------

FILE_CASES = [
    ("-e", "full", 0), ("-e", "dangling", 1), ("-e", "missing", 1), ("-e", "dir", 0),
    ("-f", "full", 0), ("-f", "link", 0), ("-f", "dir", 1), ("-f", "fifo", 1),
    ("-d", "dir", 0), ("-d", "dirlink", 0), ("-d", "full", 1),
    ("-h", "link", 0), ("-L", "link", 0), ("-h", "dangling", 0), ("-L", "full", 1),
    ("-h", "missing", 1),
    ("-p", "fifo", 0), ("-p", "full", 1),
    ("-S", "sock", 0), ("-S", "fifo", 1),
    ("-c", "/dev/null", 0), ("-c", "full", 1), ("-b", "full", 1), ("-b", "/dev/null", 1),
    ("-s", "full", 0), ("-s", "empty", 1), ("-s", "missing", 1),
    ("-u", "suid", 0), ("-u", "full", 1), ("-g", "sgid", 0), ("-g", "suid", 1),
    ("-k", "sticky", 0), ("-k", "dir", 1),
    ("-O", "full", 0), ("-G", "full", 0), ("-O", "missing", 1),
    ("-r", "missing", 1), ("-w", "missing", 1), ("-x", "missing", 1),
]


@pytest.mark.parametrize("op,name,status", FILE_CASES, ids=lambda v: str(v))
def test_test_file_types(vk, tree, op, name, status):
    r = ours_test(vk, op, name, cwd=tree)
    assert (r.status, r.err) == (status, b"")
    assert gnu_test(op, name, cwd=tree).status == status
    assert dash_test(op, name, cwd=tree)[0] == status


def test_test_device_files(vk, tree):
    if not has_devices(tree):
        pytest.skip("cannot make device nodes here")
    for words, status in ((["-b", "blk"], 0), (["-c", "blk"], 1), (["-c", "chr"], 0),
                          (["-b", "chr"], 1)):
        assert ours_test(vk, *words, cwd=tree).status == status
        assert gnu_test(*words, cwd=tree).status == status


TIME_CASES = [
    (["full", "-nt", "empty"], 0),     # half a second later, within the same second
    (["empty", "-nt", "full"], 1),
    (["empty", "-ot", "full"], 0),
    (["dir", "-ot", "full"], 1),
    (["full", "-nt", "full"], 1),
    (["full", "-ot", "full"], 1),
    (["link", "-ef", "full"], 0),
    (["full", "-ef", "empty"], 1),
    (["dir", "-ef", "dirlink"], 0),
    (["missing", "-ef", "missing"], 1),
    (["missing", "-ot", "full"], 1),
    (["full", "-nt", "missing"], 1),
]


@pytest.mark.parametrize("words,status", TIME_CASES, ids=lambda v: repr(v))
def test_test_times_and_identity(vk, tree, words, status):
    assert ours_test(vk, *words, cwd=tree).status == status
    assert dash_test(*words, cwd=tree)[0] == status
    if "missing" not in words:
        assert gnu_test(*words, cwd=tree).status == status


def test_test_missing_file_is_neither_newer_nor_older(vk, tree):
    """Both files must exist; GNU counts an existing file as newer than a
    missing one (and a missing one as older)."""
    assert ours_test(vk, "full", "-nt", "missing", cwd=tree).status == 1
    assert ours_test(vk, "missing", "-ot", "full", cwd=tree).status == 1
    assert gnu_test("full", "-nt", "missing", cwd=tree).status == 0
    assert gnu_test("missing", "-ot", "full", cwd=tree).status == 0


def _as_root_only():
    if os.geteuid() != 0:
        pytest.skip("needs the effective user 0")


@pytest.fixture
def modes(tree):
    """Files and folders with the given modes, removed afterwards."""
    made = []

    def make(name, mode, folder=False, owner=None):
        p = tree / name
        p.mkdir() if folder else p.write_bytes(b"#!/bin/sh\n")
        if owner is not None:
            os.chown(p, *owner)
        p.chmod(mode)
        made.append(p)
        return name

    yield make
    for p in made:
        p.rmdir() if p.is_dir() else p.unlink()


def test_test_root_access_rule(vk, tree, modes):
    """User 0 may read and write anything, and execute what has any execute
    bit."""
    _as_root_only()
    cases = [
        ("-r", modes("m000", 0o000), 0), ("-w", "m000", 0), ("-x", "m000", 1),
        ("-w", modes("m444", 0o444), 0), ("-x", "m444", 1),
        ("-x", modes("m100", 0o100), 0), ("-x", modes("m001", 0o001), 0),
        ("-x", modes("m010", 0o010), 0),
        ("-x", modes("d755", 0o755, folder=True), 0),
    ]
    for op, name, status in cases:
        assert ours_test(vk, op, name, cwd=tree).status == status, (op, name)
        assert gnu_test(op, name, cwd=tree).status == status, (op, name)


def test_test_root_and_a_folder_without_execute_bits(vk, tree, modes):
    """The root rule wants an execute bit for folders too; GNU asks the
    kernel, which lets user 0 search any folder."""
    _as_root_only()
    name = modes("d600", 0o600, folder=True)
    assert ours_test(vk, "-x", name, cwd=tree).status == 1
    assert gnu_test("-x", name, cwd=tree).status == 0


def _as_nobody(cmd, groups="4242"):
    return ["setpriv", "--reuid=65534", "--regid=65534", f"--groups={groups}", *cmd]


def test_test_access_classes_as_another_user(vk, tree, modes):
    """Owner bits for the owner (even when others have more), group bits for
    the file's group, real, effective or supplementary, else the other bits;
    the kernel's own rule, which GNU test asks for, agrees."""
    _as_root_only()
    nobody = (65534, 65534)
    cases = [
        ("-r", modes("own077", 0o077, owner=nobody), 1),
        ("-r", modes("own400", 0o400, owner=nobody), 0),
        ("-w", "own400", 1),
        ("-x", modes("own100", 0o100, owner=nobody), 0),
        ("-r", modes("grp040", 0o040, owner=(0, 65534)), 0),
        ("-w", modes("grp407", 0o407, owner=(0, 65534)), 1),
        ("-r", modes("sup040", 0o040, owner=(0, 4242)), 0),
        ("-x", modes("sup010", 0o010, owner=(0, 4242)), 0),
        ("-r", modes("oth004", 0o004, owner=(0, 0)), 0),
        ("-r", modes("oth040", 0o040, owner=(0, 0)), 1),
        ("-w", modes("oth002", 0o002, owner=(0, 0)), 0),
        ("-O", "own400", 0), ("-O", "oth004", 1),
        ("-G", "grp040", 0), ("-G", "sup040", 1),
    ]
    for op, name, status in cases:
        cmd, _ = vk.command("test", op, name)
        r = run_command(_as_nobody(cmd), cwd=tree)
        assert (r.status, r.err) == (status, b""), (op, name)
        g = run_command(_as_nobody(["/usr/bin/test", op, name]), cwd=tree)
        assert g.status == status, (op, name)


# ---- test: descriptors ---------------------------------------------------------

def test_test_terminal(vk, long_max):
    for words, status in ((["-t", "0"], 0), (["-t", "1"], 0), (["-t", "2"], 0),
                          (["-t", "9"], 1), (["-t", " 0 "], 0), (["-t", "-1"], 1),
                          (["-t", ""], 0)):
        assert ours_test(vk, *words, tty=True).status == status, words
    assert gnu_test("-t", "0", tty=True).status == 0
    r = run_command(["dash", "-c", 'test -t 0; echo $?'], tty=True)
    assert r.out.strip() == b"0"
    # Standard input a pipe: not a terminal.
    assert ours_test(vk, "-t", "0").status == 1
    assert gnu_test("-t", "0").status == 1


def test_test_terminal_number_beyond_int(vk):
    """2**32 must not wrap to descriptor 0 (a terminal here): on a 64-bit
    long it names no descriptor, on a 32-bit one it is out of range."""
    r = ours_test(vk, "-t", "4294967296", tty=True)
    if vk.emulated:
        assert r.status == 1 and b"test: 4294967296: out of range" in r.out
    else:
        assert (r.status, r.out) == (1, b"")


# ---- test: long argument lists ---------------------------------------------------

def test_test_deep_nesting_is_refused_not_a_crash(vk):
    """GNU test and dash overflow their stacks on 100000 '(' words."""
    r = ours_test(vk, *(["("] * 100000))
    assert (r.status, r.err) == (1, b"test: expression nested too deeply\n")
    nested = ["("] * 400 + ["x"] + [")"] * 400
    assert ours_test(vk, *nested).status == 0
    assert ours_test(vk, "!", *nested).status == 1


def test_test_long_chains_are_loops(vk):
    r = ours_test(vk, *(["!"] * 100000), "x")
    assert (r.status, r.err) == (0, b"")
    r = ours_test(vk, *(["x", "-a"] * 50000), "")
    assert (r.status, r.err) == (1, b"")
    r = ours_test(vk, *(["", "-o"] * 50000), "x")
    assert (r.status, r.err) == (0, b"")


# ---- expr: cases where GNU agrees -------------------------------------------------

# (words, output, exit status): GNU expr prints and exits the same.
EXPR_AGREED = [
    (["1"], "1", 0), (["0"], "0", 1), ([""], "", 1), (["abc"], "abc", 0),
    (["1", "+", "2"], "3", 0), (["5", "-", "7"], "-2", 0), (["6", "*", "-7"], "-42", 0),
    (["7", "/", "2"], "3", 0), (["-7", "/", "2"], "-3", 0), (["-7", "%", "2"], "-1", 0),
    (["7", "%", "-2"], "1", 0), (["2", "-", "2"], "0", 1),
    (["3", "+", "4", "*", "2"], "11", 0), (["(", "3", "+", "4", ")", "*", "2"], "14", 0),
    (["10", "-", "2", "-", "3"], "5", 0), (["100", "/", "10", "/", "5"], "2", 0),
    (["007", "+", "0"], "7", 0),
    (["1", "<", "2"], "1", 0), (["2", "<", "10"], "1", 0), (["10", "<", "9"], "0", 1),
    (["a", "<", "b"], "1", 0), (["10", "<", "9a"], "1", 0), (["1", "=", "01"], "1", 0),
    (["abc", "=", "abc"], "1", 0), (["1", "==", "1"], "1", 0), (["2", "!=", "2"], "0", 1),
    (["3", ">=", "3"], "1", 0), (["4", ">", "3"], "1", 0), (["3", "<=", "2"], "0", 1),
    (["-3", "<", "-2"], "1", 0), (["a", "=", "a", "=", "1"], "1", 0),
    (["1", "|", "2"], "1", 0), (["0", "|", "2"], "2", 0), (["", "|", "5"], "5", 0),
    (["3", "&", "4"], "3", 0), (["3", "&", "0"], "0", 1), (["0", "&", "3"], "0", 1),
    (["", "&", "x"], "0", 1), (["1", "|", "0", "&", "0"], "1", 0),
    (["1", "+", "1", "=", "2"], "1", 0), (["2", "=", "2", "&", "1", "<", "0"], "0", 1),
    (["abcdef", ":", "abc"], "3", 0), (["abcdef", ":", r"a\(b.\)"], "bc", 0),
    (["abc", ":", "x"], "0", 1), (["abc", ":", r"\(x\)"], "", 1), (["abc", ":", ".*"], "3", 0),
    (["abc", ":", "b"], "0", 1), (["aaa", ":", "a*"], "3", 0), (["a.b", ":", r"a\.b"], "3", 0),
    (["aab", ":", r"a\{2\}"], "2", 0), (["abc", ":", r"a\{2\}"], "0", 1),
    (["abcabc", ":", r"\(abc\)\1"], "abc", 0), (["abc1", ":", "[[:alpha:]]*"], "3", 0),
    (["x+y", ":", "x+y"], "3", 0), (["xxy", ":", r"x\+y"], "3", 0),
    (["abc", ":", r"\(a\)\(b\)"], "a", 0), (["ab", ":", r"\(a\|b\)*"], "b", 0),
    (["a", ":", r"a\(b\)*"], "", 1), (["b", ":", r"\(a\)*b"], "", 1),
    (["x", ":", ""], "0", 1), (["", ":", ""], "0", 1), (["1", ":", "1", ":", "1"], "1", 0),
    (["abc", ":", "abc", "+", "1"], "4", 0), (["2", "*", "3", ":", "3"], "2", 0),
    (["abc", ":", "a", "|", "x"], "1", 0), (["12", ":", "1", "*", "5"], "5", 0),
    (["match", "abc", "ab"], "2", 0), (["match", "abc", r"\(.\)"], "a", 0),
    (["substr", "hello", "2", "3"], "ell", 0), (["substr", "hello", "0", "3"], "", 1),
    (["substr", "hello", "5", "1"], "o", 0), (["substr", "hello", "6", "1"], "", 1),
    (["substr", "hello", "2", "0"], "", 1), (["substr", "hello", "2", "-1"], "", 1),
    (["substr", "hello", "x", "1"], "", 1), (["substr", "hello", "1", "10"], "hello", 0),
    (["substr", "", "1", "1"], "", 1),
    (["index", "hello", "lo"], "3", 0), (["index", "hello", "z"], "0", 1),
    (["index", "hello", ""], "0", 1), (["index", "abc", "cba"], "1", 0),
    (["length", "hello"], "5", 0), (["length", ""], "0", 1),
    (["length", "abc", "+", "1"], "4", 0), (["length", "(", "12", "*", "10", ")"], "3", 0),
    (["(", "1", ")"], "1", 0), (["(", "(", "2", ")", ")"], "2", 0),
]


@pytest.mark.parametrize("words,out,status", EXPR_AGREED, ids=lambda v: repr(v))
def test_expr_agrees_with_gnu(vk, words, out, status):
    r = vk.applet("expr", *words)
    assert (r.status, r.out, r.err) == (status, (out + "\n").encode(), b"")
    g = gnu_expr(*words)
    assert (g.status, g.out) == (status, (out + "\n").encode())


def test_expr_integer_bounds_agree(vk, expr_max, expr_min):
    cases = [
        ([str(expr_max), "+", "0"], str(expr_max)),
        ([str(expr_min), "-", "0"], str(expr_min)),
        ([str(expr_max), "*", "1"], str(expr_max)),
        ([str(expr_min), "+", str(expr_max)], "-1"),
        ([str(expr_min), "/", "1"], str(expr_min)),
        ([str(expr_min), "%", "-1"], "0"),
        ([str(expr_min), "/", "2"], str(expr_min // 2)),
        ([str(expr_max), ">", "-2"], "1"),
        ([str(expr_min), "<", "1"], "1"),
        ([str(expr_max), "<", str(expr_min)], "0"),
    ]
    for words, out in cases:
        r = vk.applet("expr", *words)
        assert (r.out, r.err) == ((out + "\n").encode(), b""), words
        assert gnu_expr(*words).out == (out + "\n").encode()


EXPR_PAST_32_BITS = [
    (["4294967295", "+", "2"], "4294967297"),
    (["2147483647", "+", "1"], "2147483648"),
    (["-3000000000", "/", "1"], "-3000000000"),
    (["3000000000", ">", "2000000000"], "1"),
    (["3000000000", "=", "3000000000"], "1"),
    (["-2147483649", "<", "-2147483648"], "1"),
    (["65536", "*", "65536"], "4294967296"),
    (["8589934592", "%", "3"], "2"),
    (["length", "x", "+", "4294967295"], "4294967296"),
    (["substr", "hello", "4294967298", "1"], ""),
]


@pytest.mark.parametrize("words,out", EXPR_PAST_32_BITS, ids=lambda v: repr(v))
def test_expr_computes_in_64_bits_on_every_target(vk, words, out):
    """Past 32 bits the result is printed in full, also on the 32-bit
    target (where a long would refuse it), as GNU expr does."""
    r = vk.applet("expr", *words)
    assert (r.out, r.err) == ((out + "\n").encode(), b""), words
    assert gnu_expr(*words).out == (out + "\n").encode()


# ---- expr: where the command's rules differ from GNU ----------------------------

# (words, our (output, status), GNU's (output, status), why); an output of
# None is an error.
EXPR_DIFFERENT = [
    (["0", "|", ""], ("", 1), ("0", 1),
     "or gives the right value when the left is null; GNU gives 0 when both are"),
    (["00"], ("00", 0), ("00", 1), "only 0 and the empty text are null; GNU takes 00 too"),
    (["-0"], ("-0", 0), ("-0", 1), "-0 is not null either"),
    (["00", "|", "5"], ("00", 0), ("5", 0), "00 is not null"),
    ([" 5", "+", "1"], ("6", 0), (None, 2), "strtol takes leading blanks"),
    (["+5", "+", "1"], ("6", 0), (None, 2), "strtol takes a plus sign"),
    ([" 5", "=", "5"], ("1", 0), ("0", 1), "so ' 5' compares as a number"),
    (["quote", "length"], ("length", 0), (None, 2), "quote is a keyword"),
    (["quote", "+"], ("+", 0), (None, 2), "quote is a keyword"),
    (["a\nb", ":", "a$"], ("1", 0), ("0", 1), "the compiled pattern anchors at newlines too"),
    (["--", "1"], (None, 1), ("1", 0), "no option parsing: -- is a word"),
]


def _expected(out, status):
    return (status, b"" if out is None else (out + "\n").encode())


@pytest.mark.parametrize("words,ours,gnu,why", EXPR_DIFFERENT, ids=lambda v: repr(v))
def test_expr_differs_from_gnu(vk, words, ours, gnu, why):
    r = vk.applet("expr", *words)
    assert (r.status, r.out) == _expected(*ours), why
    assert (r.err == b"") == (ours[0] is not None)
    g = gnu_expr(*words)
    assert (g.status, g.out) == _expected(*gnu)


def test_expr_errors_exit_1(vk):
    """GNU expr exits 2 for a syntax error and 3 for other errors; here
    every error uses the common status 1."""
    assert vk.applet("expr", "1", "+").status == 1
    assert gnu_expr("1", "+").status == 2
    assert vk.applet("expr", "1", "/", "0").status == 1
    assert gnu_expr("1", "/", "0").status == 2


def test_expr_overflow_is_an_error(vk, expr_max, expr_min):
    """GNU computes with numbers of any size; here a result beyond 64 bits
    is an error, not a wrapped value (nor, for INT64_MIN / -1, a trap)."""
    for words in ([str(expr_max), "+", "1"], [str(expr_min), "-", "1"],
                  [str(expr_max), "*", "2"], [str(expr_min), "*", "-1"],
                  [str(expr_min), "/", "-1"], ["0", "-", str(expr_min)],
                  [str(expr_max // 2 + 1), "*", "2"]):
        r = vk.applet("expr", *words)
        assert (r.status, r.out, r.err) == (1, b"", b"expr: arithmetic overflow\n"), words
    assert gnu_expr(str(expr_max), "+", "1").out == f"{expr_max + 1}\n".encode()
    # The last representable results.
    assert vk.applet("expr", str(expr_max // 2), "*", "2").out == f"{expr_max - 1}\n".encode()
    assert vk.applet("expr", str(expr_min + 1), "/", "-1").out == f"{expr_max}\n".encode()


def test_expr_number_beyond_a_long(vk, expr_max):
    big = str(expr_max + 1)
    for words in ([big, "+", "0"], ["0", "-", big], [big, "=", "1"], ["1", "<", big],
                  [big, "=", big]):
        r = vk.applet("expr", *words)
        assert (r.status, r.out, r.err) == (1, b"", f"expr: {big}: out of range\n".encode()), words
    # Compared with a word that is no number, it is a text like any other.
    assert vk.applet("expr", big, "=", "x").out == b"0\n"
    assert vk.applet("expr", big, "<", "x").out == b"1\n"
    # Where nothing is computed, the text is kept.
    assert vk.applet("expr", big).out == f"{big}\n".encode()
    assert vk.applet("expr", big, ":", "[0-9]*").out == f"{len(big)}\n".encode()
    # substr takes the piece those numbers mean.
    assert vk.applet("expr", "substr", "hello", "2", big).out == b"ello\n"
    assert vk.applet("expr", "substr", "hello", big, "1").out == b"\n"
    assert vk.applet("expr", "substr", "hello", "-" + big + "0", "1").out == b"\n"


# ---- expr: messages ------------------------------------------------------------

EXPR_ERRORS = [
    ([], b"expr: too few arguments\n"),
    (["10", "/", "0"], b"expr: division by zero\n"),
    (["10", "%", "0"], b"expr: division by zero\n"),
    (["a", "+", "1"], b"expr: non-numeric argument\n"),
    (["1", "*", ""], b"expr: non-numeric argument\n"),
    (["5 ", "+", "1"], b"expr: non-numeric argument\n"),
    (["1", "+"], b"expr: syntax error\n"),
    (["1", "2"], b"expr: syntax error\n"),
    (["(", "1"], b"expr: syntax error\n"),
    (["(", "1", "2", ")"], b"expr: syntax error\n"),
    ([")"], b"expr: syntax error\n"),
    (["1", "+", ")"], b"expr: syntax error\n"),
    (["quote"], b"expr: syntax error\n"),
    (["length"], b"expr: syntax error\n"),
    (["substr", "a", "1"], b"expr: syntax error\n"),
    (["a", ":", r"\("], b"expr: Unmatched ( or \\(\n"),
    (["a", ":", "[a"], b"expr: Unmatched [, [^, [:, [., or [=\n"),
    (["a", ":", r"a\{1"], b"expr: Unmatched \\{\n"),
    (["a", ":", r"\(a\)\2"], b"expr: Invalid back reference\n"),
]


@pytest.mark.parametrize("words,err", EXPR_ERRORS, ids=lambda v: repr(v))
def test_expr_error_messages(vk, words, err):
    r = vk.applet("expr", *words)
    assert (r.status, r.out, r.err) == (1, b"", err)


WARNING = (b"warning: unportable BRE: `%s': using `^' as the first character\n"
           b"of a basic regular expression is not portable; it is being ignored")


def test_expr_leading_caret_warns(vk):
    r = vk.applet("expr", "abc", ":", "^ab")
    assert (r.status, r.out, r.err) == (0, b"2\n", WARNING % b"^ab")
    # The pattern is compiled as it is: ^ is still an anchor.
    r = vk.applet("expr", "^ab", ":", "^^ab")
    assert (r.status, r.out, r.err) == (0, b"3\n", WARNING % b"^^ab")
    # GNU agrees on the result, without the warning.
    g = gnu_expr("abc", ":", "^ab")
    assert (g.out, g.err) == (b"2\n", b"")
    # No newline ends the warning: a compile error follows on the same line.
    r = vk.applet("expr", "a", ":", r"^\(")
    assert r.err == WARNING % rb"^\(" + b"expr: Unmatched ( or \\(\n"
    # Only a leading one.
    assert vk.applet("expr", "a^", ":", "a^").err == b""


EXPR_USAGE = (
    b"EXPRESSION\n\n"
    b"Prints the value of EXPRESSION to standard output.\n\n"
    b"EXPRESSION may be:\n"
    b"\tARG1 |  ARG2\tARG1 if it is neither null nor 0, otherwise ARG2\n"
    b"\tARG1 &  ARG2\tARG1 if neither argument is null or 0, otherwise 0\n"
    b"\tARG1 <  ARG2\tARG1 is less than ARG2\n"
    b"\tARG1 <= ARG2\tARG1 is less than or equal to ARG2\n"
    b"\tARG1 =  ARG2\tARG1 is equal to ARG2\n"
    b"\tARG1 != ARG2\tARG1 is unequal to ARG2\n"
    b"\tARG1 >= ARG2\tARG1 is greater than or equal to ARG2\n"
    b"\tARG1 >  ARG2\tARG1 is greater than ARG2\n"
    b"\tARG1 +  ARG2\tarithmetic sum of ARG1 and ARG2\n"
    b"\tARG1 -  ARG2\tarithmetic difference of ARG1 and ARG2\n"
    b"\tARG1 *  ARG2\tarithmetic product of ARG1 and ARG2\n"
    b"\tARG1 /  ARG2\tarithmetic quotient of ARG1 divided by ARG2\n"
    b"\tARG1 %  ARG2\tarithmetic remainder of ARG1 divided by ARG2\n"
    b"\tSTRING : REGEXP             anchored pattern match of REGEXP in STRING\n"
    b"\tmatch STRING REGEXP         same as STRING : REGEXP\n"
    b"\tsubstr STRING POS LENGTH    substring of STRING, POS counted from 1\n"
    b"\tindex STRING CHARS          index in STRING where any CHARS is found,\n"
    b"\t                            or 0\n"
    b"\tlength STRING               length of STRING\n"
    b"\tquote TOKEN                 interpret TOKEN as a string, even if\n"
    b"\t                            it is a keyword like `match' or an\n"
    b"\t                            operator like `/'\n"
    b"\t( EXPRESSION )              value of EXPRESSION\n\n"
    b"Beware that many operators need to be escaped or quoted for shells.\n"
    b"Comparisons are arithmetic if both ARGs are numbers, else\n"
    b"lexicographical.  Pattern matches return the string matched between \n"
    b"\\( and \\) or null; if \\( and \\) are not used, they return the number \n"
    b"of characters matched or 0.")


def test_expr_usage(vk):
    r = vk.applet("expr", "--help")
    assert r.status == 1
    assert BANNER.match(r.err)
    assert r.err.endswith(b"\n\nUsage: expr " + EXPR_USAGE + b"\n\n")


# ---- expr: mended faults ---------------------------------------------------------

def test_expr_group_outside_the_match_is_empty(vk):
    """A group left out of a successful match has no offsets; it
    gives the empty text (it used to write before the start of the text)."""
    for words in (["a", ":", r"a\(b\)*"], ["b", ":", r"\(a\)*b"], ["xy", ":", r"x\(z\)*y*"]):
        r = vk.applet("expr", *words)
        assert (r.status, r.out, r.err) == (1, b"\n", b""), words
        assert gnu_expr(*words).out == b"\n"


def test_expr_substr_length_beyond_the_text(vk, expr_max):
    """The copy is as long as what is left, not as long as asked for (a
    length near the maximum used to exhaust memory)."""
    for n in (str(expr_max), str(expr_max - 1), "1000000000"):
        r = vk.applet("expr", "substr", "hello", "2", n)
        assert (r.status, r.out, r.err) == (0, b"ello\n", b""), n


def test_expr_write_error_is_failure(vk, full_device):
    cmd, exe = vk.command("4", "+", "1", argv0="expr")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1


def test_expr_deep_nesting_is_refused_not_a_crash(vk):
    """GNU expr overflows its stack on 100000 '(' words."""
    for words in (["("] * 100000, ["length"] * 100000 + ["x"]):
        r = vk.applet("expr", *words)
        assert (r.status, r.out, r.err) == (1, b"", b"expr: expression nested too deeply\n")
    nested = ["("] * 400 + ["7"] + [")"] * 400
    assert vk.applet("expr", *nested).out == b"7\n"
    assert vk.applet("expr", *(["length"] * 400), "x").out == b"1\n"


def test_expr_long_chains_are_loops(vk):
    r = vk.applet("expr", *(["1", "+"] * 50000), "1")
    assert (r.status, r.out) == (0, b"50001\n")
    r = vk.applet("expr", *(["1", ":"] * 20000), "1")
    assert (r.status, r.out) == (0, b"1\n")
