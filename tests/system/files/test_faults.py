"""Faults found by an outside run of the file tools, each with the case that
showed it: root operands of rm, pseudo-files and special destinations of
cp, cat onto its own input, date without the right to set the clock, ln -f
over a second hard link, numeric owners in ls -l, write errors on standard
output."""

import os
import stat
import subprocess

import pytest

from conftest import needs_root, run_command
from fs_helpers import OpenFolder, run_as_nobody, vk_shell


# ---- rm: the root directory ---------------------------------------------------

@needs_root
@pytest.mark.parametrize("operand", ["/", "//", "/usr/..", "root-link/"])
def test_rm_refuses_the_root_directory(vk, operand):
    """Run as nobody, so that even a broken refusal could remove nothing of
    this machine: the refusal comes first and nothing is walked."""
    with OpenFolder() as folder:
        (folder / "root-link").symlink_to("/")
        if operand == "root-link/":
            operand = str(folder / "root-link") + "/"
        r = run_as_nobody(vk, "rm", "-rf", operand, timeout=30)
    assert r.status == 1
    assert r.err == f"rm: cannot remove the root directory `{operand}'\n".encode()
    assert r.out == b""


def test_rm_removes_a_link_to_the_root_but_not_the_root(vk, tmp_path):
    link = tmp_path / "up"
    link.symlink_to("/")
    r = vk.applet("rm", "-rf", link)
    assert (r.status, r.err) == (0, b"")
    assert not os.path.lexists(link)
    assert os.path.isdir("/usr")


# ---- cp: pseudo-files and destinations that are not regular files ---------------

def test_cp_of_a_pseudo_file_copies_its_data_only(vk, tmp_path):
    src = "/sys/class/net/lo/address"
    if not os.path.exists(src):
        pytest.skip("no /sys/class/net/lo")
    want = open(src, "rb").read()
    r = vk.applet("cp", src, tmp_path / "x")
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "x").read_bytes() == want


@pytest.fixture
def sparse(tmp_path):
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.seek(1 << 20)
        f.write(b"middle")
        f.truncate(3 << 20)
    return path


def test_cp_of_a_sparse_file_onto_dev_null(vk, sparse):
    r = vk.applet("cp", sparse, "/dev/null")
    assert (r.status, r.err) == (0, b"")


def test_cp_of_a_sparse_file_into_a_pipe_writes_every_byte(vk, sparse):
    # cp's own status and messages come back on standard error, so a cp
    # that failed reads as a failure rather than as a short count.
    cp = vk_shell(vk, "cp", sparse, "/proc/self/fd/1")
    r = run_command(["/bin/sh", "-c", f"{{ {cp}; echo \"cp: $?\" >&2; }} | wc -c"])
    assert (r.status, r.err) == (0, b"cp: 0\n")
    assert r.out.strip() == str(3 << 20).encode()


def test_cp_of_a_sparse_file_into_a_fifo(vk, sparse, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = tmp_path / "got"
    reader = subprocess.Popen(["/bin/sh", "-c", f"exec cat < {fifo} > {got}"])
    r = vk.applet("cp", sparse, fifo)
    reader.wait(timeout=60)
    assert (r.status, r.err) == (0, b"")
    assert got.read_bytes() == sparse.read_bytes()


def test_cp_keeps_the_holes_of_a_sparse_file(vk, sparse, tmp_path):
    r = vk.applet("cp", sparse, tmp_path / "copy")
    assert (r.status, r.err) == (0, b"")
    copy = tmp_path / "copy"
    assert copy.read_bytes() == sparse.read_bytes()
    assert os.stat(copy).st_blocks <= os.stat(sparse).st_blocks + 8


# ---- cat: input is output --------------------------------------------------------

@pytest.mark.parametrize("redirect", [">>", "1<>"])
def test_cat_refuses_an_input_that_is_its_output(vk, tmp_path, redirect):
    f = tmp_path / "f"
    f.write_bytes(b"data\n")
    other = tmp_path / "other"
    other.write_bytes(b"more\n")
    r = run_command(["/bin/sh", "-c", vk_shell(vk, "cat", "other", "f") + f" {redirect}f"],
                    cwd=tmp_path, timeout=30)
    assert r.status == 1
    assert r.err == b"cat: f: input file is output file\n"
    if redirect == ">>":
        assert f.read_bytes() == b"data\nmore\n"


def test_cat_onto_a_terminal_or_pipe_of_the_same_input_is_fine(vk, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x" * 200000)
    r = run_command(["/bin/sh", "-c", vk_shell(vk, "cat", f, f) + " | wc -c"])
    assert r.out.strip() == b"400000"


# ---- date -s without the right to set the clock ---------------------------------

@needs_root
def test_date_set_without_the_right_fails(vk):
    r = run_as_nobody(vk, "date", "-s", "12:00")
    assert r.status == 1
    assert r.err == b"date: cannot set date: Operation not permitted\n"
    assert r.out.endswith(b"\n") and r.out.count(b"\n") == 1


# ---- ln -f over a second hard link ----------------------------------------------

def test_ln_f_replaces_a_second_hard_link(vk, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"a")
    os.link(a, b)
    r = vk.applet("ln", "-f", a, b, cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert os.stat(a).st_ino == os.stat(b).st_ino
    assert a.read_bytes() == b"a"


@pytest.mark.parametrize("args,shown", [
    (["-f", "a", "a"], ("a", "a")),
    (["-f", "a", "./a"], ("a", "./a")),
    (["-f", "sub/../a", "a"], ("sub/../a", "a")),
    (["-f", "to-a", "a"], ("to-a", "a")),
    (["-sf", "a", "a"], ("a", "a")),
])
def test_ln_f_refuses_the_targets_own_entry(vk, tmp_path, args, shown):
    (tmp_path / "a").write_bytes(b"keep")
    (tmp_path / "sub").mkdir()
    (tmp_path / "to-a").symlink_to("a")
    r = vk.applet("ln", *args, cwd=tmp_path)
    assert r.status == 1
    assert r.err == f"ln: `{shown[0]}' and `{shown[1]}' are the same file\n".encode()
    assert (tmp_path / "a").read_bytes() == b"keep"
    assert not (tmp_path / "a").is_symlink()


# ---- ls -l: an owner without a name ----------------------------------------------

@needs_root
def test_ls_l_never_cuts_a_numeric_owner(vk, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"")
    os.chown(f, 123456789, 987654321)
    r = vk.applet("ls", "-l", f)
    assert r.status == 0
    fields = r.text.split()
    assert fields[2:4] == ["123456789", "987654321"], r.text
    gnu = run_command(["ls", "-l", str(f)]).text.split()
    assert fields[2:4] == gnu[2:4]


# ---- write errors on standard output ----------------------------------------------

@pytest.mark.parametrize("args,redirect,status", [
    (["echo", "hi"], ">&-", 1),
    (["echo", "hi"], ">{full}", 1),
    (["pwd"], ">&-", 1),
    (["pwd"], ">{full}", 1),
    (["tty"], ">{full}", 2),
    (["date"], ">{full}", 1),
    (["expr", "1", "+", "1"], ">{full}", 1),
])
def test_write_errors_on_standard_output_are_reported(vk, request, args, redirect, status):
    applet = args[0]
    cmd, _ = vk.command(*args[1:], argv0=applet)
    if not vk.emulated:
        cmd = ["/bin/bash", "-c", 'exec -a "$0" "$@"', applet, vk.path, *args[1:]]
    import shlex
    if "{full}" in redirect:
        full = request.getfixturevalue("full_device")
        redirect = redirect.format(full=shlex.quote(str(full)))
    line = " ".join(shlex.quote(c) for c in cmd) + " " + redirect
    r = run_command(["/bin/sh", "-c", line], cwd="/")
    assert r.status == status, r.err
    assert r.err.startswith(f"{applet}: Write Error: ".encode()), r.err
    assert r.err.count(b"\n") == 1


# ---- mkdir -m: made with its mode -------------------------------------------

@pytest.mark.parametrize("mode,made,changed", [
    ("700", "0700", False), ("1777", "01777", False), ("2755", "0755", True),
])
def test_mkdir_m_makes_the_directory_with_its_mode(vk, tmp_path, mode, made, changed):
    """No moment with a wider mode: mkdir gets the mode, and a change follows
    only for the set-id bits that mkdir leaves out."""
    import shutil
    if vk.emulated:
        pytest.skip("strace sees the emulator's calls, not the program's")
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    cmd, _ = vk.command("mkdir", "-m", mode, tmp_path / "d", argv0="mkdir")
    if not vk.emulated:
        cmd = ["/bin/bash", "-c", 'exec -a "$0" "$@"', "mkdir", vk.path, "-m", mode,
               str(tmp_path / "d")]
    trace = tmp_path / "trace"
    r = run_command(["strace", "-f", "-e", "trace=mkdir,mkdirat,chmod,fchmodat", "-o", str(trace),
                     *cmd], env={"ASAN_OPTIONS": "detect_leaks=0"})
    assert r.status == 0, r.err
    text = trace.read_text()
    assert f'"{tmp_path / "d"}", {made})' in text, text
    assert ("chmod" in text) == changed, text
    assert stat.S_IMODE(os.stat(tmp_path / "d").st_mode) == int(mode, 8)
