"""chmod: its own option scan, modes, trees, and links."""

import os
import stat

import pytest

from conftest import BANNER, needs_root, run_command
from fs_helpers import run_with_umask


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("args", [[], ["755"], ["644", "-w", "f"], ["-Rx", "755", "f"],
                                  ["-R", "644"], ["-Rr", "644", "f"]])
def test_usage(vk, tmp_path, args):
    (tmp_path / "f").write_bytes(b"")
    os.chmod(tmp_path / "f", 0o600)
    r = vk.applet("chmod", *args, cwd=tmp_path)
    assert r.status == 1
    assert BANNER.search(r.err) and b"\n\nUsage: chmod [-R] MODE[,MODE]... FILE...\n\n" in r.err
    assert mode_of(tmp_path / "f") == 0o600


def test_option_may_follow_the_mode(vk, tmp_path):
    (tmp_path / "dir" / "sub").mkdir(parents=True)
    (tmp_path / "dir" / "sub" / "f").write_bytes(b"")
    r = vk.applet("chmod", "750", "-RR", tmp_path / "dir")
    assert (r.status, r.err) == (0, b"")
    for p in ("dir", "dir/sub", "dir/sub/f"):
        assert mode_of(tmp_path / p) == 0o750, p


def test_mode_beginning_with_a_dash(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    os.chmod(tmp_path / "f", 0o666)
    r = run_with_umask(vk, 0o022, "chmod", "-w", tmp_path / "f")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "f") == 0o466
    r = vk.applet("chmod", "--", "-R", tmp_path / "f")
    assert (r.status, r.err) == (1, b"chmod: invalid mode: -R\n")


def test_missing_file_does_not_stop_the_rest(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    r = vk.applet("chmod", "700", tmp_path / "none", tmp_path / "f")
    assert r.status == 1
    assert r.err == f"chmod: {tmp_path}/none: No such file or directory\n".encode()
    assert mode_of(tmp_path / "f") == 0o700


def test_recursion_leaves_links_alone(vk, tmp_path):
    """Links met in the walk are not followed: outside is not touched."""
    (tmp_path / "outside").write_bytes(b"")
    os.chmod(tmp_path / "outside", 0o600)
    (tmp_path / "outdir").mkdir(mode=0o700)
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "f").write_bytes(b"")
    (tmp_path / "tree" / "to-file").symlink_to("../outside")
    (tmp_path / "tree" / "to-dir").symlink_to(tmp_path / "outdir")
    (tmp_path / "tree" / "dangling").symlink_to("nowhere")
    r = vk.applet("chmod", "-R", "a+rwx", tmp_path / "tree")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "tree" / "f") == 0o777
    assert mode_of(tmp_path / "outside") == 0o600
    assert mode_of(tmp_path / "outdir") == 0o700


def test_operand_link_changes_its_target_from_the_targets_mode(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    os.chmod(tmp_path / "f", 0o600)
    (tmp_path / "l").symlink_to("f")
    r = vk.applet("chmod", "g+r", tmp_path / "l")
    assert (r.status, r.err) == (0, b"")
    assert mode_of(tmp_path / "f") == 0o640
    r = vk.applet("chmod", "-R", "o+r", tmp_path / "l")
    assert mode_of(tmp_path / "f") == 0o644
    (tmp_path / "dangling").symlink_to("nowhere")
    r = vk.applet("chmod", "644", tmp_path / "dangling")
    assert (r.status, r.err) == (1, f"chmod: {tmp_path}/dangling: No such file or directory\n".encode())


def test_invalid_mode(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    r = vk.applet("chmod", "u+q", tmp_path / "f")
    assert (r.status, r.err) == (1, b"chmod: invalid mode: u+q\n")


# "-x" takes the search right from folders still to be walked: only root walks on.
@pytest.mark.parametrize("mode", ["go-w,u+x", "a=rX", "750", "u=rwx,g=u-w,o=",
                                  pytest.param("-x", marks=needs_root), "+X"])
def test_trees_agree_with_gnu_chmod_r(vk, tmp_path, mode):
    for side in ("ours", "gnu"):
        root = tmp_path / side
        (root / "sub" / "deep").mkdir(parents=True)
        (root / "sub" / "exe").write_bytes(b"")
        os.chmod(root / "sub" / "exe", 0o755)
        (root / "sub" / "deep" / "plain").write_bytes(b"")
        os.chmod(root / "sub" / "deep" / "plain", 0o666)
        (root / "sub" / "link").symlink_to("exe")
    r = run_with_umask(vk, 0o022, "chmod", "-R", mode, tmp_path / "ours")
    assert (r.status, r.err) == (0, b"")
    g = run_command(["/bin/sh", "-c", f'umask 022; exec chmod -R -- "{mode}" "$0"',
                     str(tmp_path / "gnu")])
    assert g.status == 0

    def modes(root):
        return {str(p.relative_to(root)): os.lstat(p).st_mode for p in [root, *root.rglob("*")]}
    assert modes(tmp_path / "ours") == modes(tmp_path / "gnu")
