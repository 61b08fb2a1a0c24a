"""rm: files and trees, the dot refusal, and its questions on a terminal."""

import os

import pytest

from conftest import BANNER, needs_root
from fs_helpers import OpenFolder, run_as_nobody, without_echo


def test_usage_and_force_without_operands(vk):
    r = vk.applet("rm")
    assert r.status == 1
    assert BANNER.search(r.err) and b"\n\nUsage: rm [OPTION]... FILE...\n\n" in r.err
    r = vk.applet("rm", "-f")
    assert (r.status, r.out, r.err) == (0, b"", b"")


def test_files_and_trees(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    (tmp_path / "t" / "sub").mkdir(parents=True)
    (tmp_path / "t" / "sub" / "x").write_bytes(b"")
    (tmp_path / "keep").mkdir()
    (tmp_path / "t" / "link").symlink_to(tmp_path / "keep")
    r = vk.applet("rm", tmp_path / "f")
    assert (r.status, r.err) == (0, b"")
    r = vk.applet("rm", tmp_path / "t")
    assert (r.status, r.err) == (1, f"rm: {tmp_path}/t: is a directory\n".encode())
    r = vk.applet("rm", "-r", f"{tmp_path}/t//")
    assert (r.status, r.err) == (0, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep"]


def test_missing_files(vk, tmp_path):
    r = vk.applet("rm", tmp_path / "none", tmp_path / "also")
    assert r.status == 1
    assert r.err == (f"rm: cannot remove `{tmp_path}/none': No such file or directory\n"
                     f"rm: cannot remove `{tmp_path}/also': No such file or directory\n").encode()
    r = vk.applet("rm", "-f", tmp_path / "none")
    assert (r.status, r.err) == (0, b"")


@pytest.mark.parametrize("operand", ["d/.", "d/..", "d/./", ".", ".."])
def test_dot_and_dot_dot_are_refused(vk, tmp_path, operand):
    (tmp_path / "d").mkdir()
    (tmp_path / "other").write_bytes(b"")
    r = vk.applet("rm", "-rf", operand, "other", cwd=tmp_path)
    assert r.status == 1
    assert r.err == b"rm: cannot remove `.' or `..'\n"
    assert (tmp_path / "d").is_dir()
    assert not (tmp_path / "other").exists()


@pytest.mark.parametrize("flags,asked", [("-fi", True), ("-if", False), ("-i", True),
                                         ("-f", False)])
def test_the_later_of_f_and_i_wins(vk, tmp_path, flags, asked):
    (tmp_path / "x").write_bytes(b"")
    r = vk.applet("rm", flags, tmp_path / "x", tty=True, tty_input=b"n\n")
    assert r.status == 0
    prompt = f"rm: remove `{tmp_path}/x'? ".encode()
    assert without_echo(r.out, b"n\n") == (prompt if asked else b"")
    assert (tmp_path / "x").exists() == asked


def test_interactive_tree_on_a_terminal(vk, tmp_path):
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "f").write_bytes(b"")
    typed = b"y\ny\ny\n"
    r = vk.applet("rm", "-ri", tmp_path / "t", tty=True, tty_input=typed)
    assert r.status == 0
    t = f"{tmp_path}/t"
    assert without_echo(r.out, typed) == (f"rm: descend into directory `{t}'? "
                                          f"rm: remove `{t}/f'? "
                                          f"rm: remove directory `{t}'? ").encode()
    assert not (tmp_path / "t").exists()


@needs_root
def test_unwritable_file_asks_on_a_terminal_only(vk):
    """Root may write anything, so the file belongs to root and rm runs as
    nobody in a folder open to all."""
    with OpenFolder() as d:
        (d / "ro").write_bytes(b"")
        os.chown(d / "ro", 65534, 65534)
        os.chmod(d / "ro", 0o444)
        (d / "link").symlink_to("ro")
        cmd_tty = dict(tty=True, tty_input=b"n\n")
        r = run_as_nobody(vk, "rm", d / "ro", **cmd_tty)
        assert r.status == 0
        assert without_echo(r.out, b"n\n") == f"rm: remove `{d}/ro'? ".encode()
        assert (d / "ro").exists()
        # No question without a terminal, nor with -f, nor for a link.
        r = run_as_nobody(vk, "rm", d / "link", **cmd_tty)
        assert (r.status, without_echo(r.out, b"n\n")) == (0, b"")
        r = run_as_nobody(vk, "rm", "-f", d / "ro", **cmd_tty)
        assert (r.status, without_echo(r.out, b"n\n")) == (0, b"")
        (d / "ro2").write_bytes(b"")
        os.chown(d / "ro2", 65534, 65534)
        os.chmod(d / "ro2", 0o444)
        r = run_as_nobody(vk, "rm", d / "ro2", input=b"")
        assert (r.status, r.err) == (0, b"")
        assert not (d / "ro2").exists()
