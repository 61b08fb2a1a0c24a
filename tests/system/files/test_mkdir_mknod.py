"""mkdir and mknod."""

import os
import stat

import pytest

from conftest import BANNER
from fs_helpers import run_with_umask, vk_shell


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# ---- mkdir -------------------------------------------------------------------

def test_mkdir_usage(vk):
    r = vk.applet("mkdir")
    assert r.status == 1
    assert BANNER.search(r.err) and b"\n\nUsage: mkdir [OPTION] DIRECTORY...\n\n" in r.err


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o777, 0])
def test_mkdir_m_ignores_the_umask(vk, tmp_path, mask):
    r = run_with_umask(vk, mask, "mkdir", "-m", "700", tmp_path / "d")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "d") == 0o700


def test_mkdir_modes(vk, tmp_path):
    cases = [("755", 0o755), ("a=rx,u+w", 0o755), ("go-rwx", 0o700), ("1777", 0o1777),
             ("u=rwx,g=u-w,o=", 0o750)]
    for i, (text, mode) in enumerate(cases):
        r = run_with_umask(vk, 0o022, "mkdir", "-m", text, tmp_path / f"d{i}")
        assert (r.status, r.err) == (0, b""), text
        assert mode_of(tmp_path / f"d{i}") == mode, text
    r = run_with_umask(vk, 0o027, "mkdir", tmp_path / "plain")
    assert mode_of(tmp_path / "plain") == 0o750


def test_mkdir_parents(vk, tmp_path):
    r = vk.applet("mkdir", "-p", tmp_path / "a/b/c")
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "a/b/c").is_dir()
    os.chmod(tmp_path / "a/b/c", 0o700)
    r = vk.applet("mkdir", "-p", "-m", "777", tmp_path / "a/b/c")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "a/b/c") == 0o700


def test_mkdir_long_options_are_the_short_ones(vk, tmp_path):
    r = run_with_umask(vk, 0o077, "mkdir", "--parents", "--mode=751", tmp_path / "x/y")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "x/y") == 0o751
    r = run_with_umask(vk, 0o077, "mkdir", "-p", "-m", "751", tmp_path / "x2/y")
    assert mode_of(tmp_path / "x2/y") == 0o751
    # Parents made on the way stay usable for their owner.
    assert mode_of(tmp_path / "x") == mode_of(tmp_path / "x2") == 0o700


def test_mkdir_errors(vk, tmp_path):
    (tmp_path / "d").mkdir()
    r = vk.applet("mkdir", tmp_path / "d", tmp_path / "new")
    assert r.status == 1
    assert r.err == f"mkdir: Cannot create directory `{tmp_path}/d': File exists\n".encode()
    assert (tmp_path / "new").is_dir()
    r = vk.applet("mkdir", "-m", "rw", tmp_path / "bad")
    assert (r.status, r.err) == (1, b"mkdir: invalid mode `rw'\n")
    assert not (tmp_path / "bad").exists()


# ---- mknod -------------------------------------------------------------------

MKNOD_USAGE = b"\n\nUsage: mknod [OPTIONS] NAME TYPE MAJOR MINOR\n\n"


@pytest.mark.parametrize("args", [[], ["f"], ["f", "p", "1", "2"], ["d", "c", "256", "0"],
                                  ["d", "c", "1"], ["d", "c", "1", "-1"], ["d", "x", "1", "2"],
                                  ["d", "", "1", "2"], ["-m", "rw", "f", "p"], ["-z", "f", "p"],
                                  ["d", "b", "1", "2", "3"]])
def test_mknod_usage(vk, tmp_path, args):
    r = vk.applet("mknod", *args, cwd=tmp_path)
    assert r.status == 1
    assert BANNER.search(r.err) and MKNOD_USAGE in r.err
    assert list(tmp_path.iterdir()) == []


def test_mknod_fifo(vk, tmp_path):
    r = run_with_umask(vk, 0o022, "mknod", tmp_path / "f", "p")
    assert (r.status, r.err) == (0, b"")
    assert stat.S_ISFIFO(os.lstat(tmp_path / "f").st_mode)
    assert mode_of(tmp_path / "f") == 0o644
    # -m is used exactly, whatever the umask; the last -m counts.
    r = run_with_umask(vk, 0o077, "mknod", "-m", "u=rw", "-m", "a=rw", tmp_path / "g", "pipe")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "g") == 0o666
    r = vk.applet("mknod", tmp_path / "f", "p")
    assert (r.status, r.err) == (1, f"mknod: {tmp_path}/f: File exists\n".encode())


def test_mknod_devices(vk, sandbox):
    """Device nodes, in the sandbox's private /var only."""
    script = f"""
set -e
cd /var/tmp
umask 077
{vk_shell(vk, "mknod", "null", "c", "1", "3")}
{vk_shell(vk, "mknod", "-m", "640", "loop", "b", "7", "255")}
{vk_shell(vk, "mknod", "-m", "a=rw", "zero", "u", "1", "5")}
stat -c '%n %F %a %t %T' null loop zero
"""
    r = sandbox.run(["/bin/sh", "-c", script])
    assert r.status == 0, r.err.decode()
    assert r.out == (b"null character special file 600 1 3\n"
                     b"loop block special file 640 7 ff\n"
                     b"zero character special file 666 1 5\n")
