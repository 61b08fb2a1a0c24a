"""The installed root file system: the binary and one link per applet."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import applet_list, applet_rows

FOLDERS = {"ROOT": "", "BIN": "bin", "SBIN": "sbin", "USR_BIN": "usr/bin"}


def rows_with_folders():
    return [(name, folder) for name, folder, _ in applet_list()]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    build = os.environ.get("VK_BUILD_DIR")
    if not build:
        pytest.skip("VK_BUILD_DIR is not set")
    if not os.access(build, os.W_OK):
        pytest.skip("install writes its manifest into the build tree, which is not ours")
    dest = tmp_path_factory.mktemp("root")
    subprocess.run(["cmake", "--install", build], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(dest)})
    return dest


def test_binary_in_bin(root):
    assert (root / "bin" / "varkit").is_file()
    assert os.access(root / "bin" / "varkit", os.X_OK)


def test_one_link_per_applet(root):
    rows = rows_with_folders()
    assert [n for n, _ in rows] == applet_rows()
    for name, folder in rows:
        if name == "varkit":
            continue
        link = root / FOLDERS[folder] / name
        assert link.is_symlink(), link
        assert link.resolve() == (root / "bin" / "varkit").resolve(), link


def test_links_run_their_applet(vk, root):
    link = str(root / "bin" / "echo")
    cmd = [*vk.emulator, link, "through", "link"]
    r = subprocess.run(cmd, capture_output=True)
    assert (r.returncode, r.stdout) == (0, b"through link\n")
    r = subprocess.run([*vk.emulator, str(root / "usr" / "bin" / "tty"), "-s"],
                       stdin=subprocess.DEVNULL, capture_output=True)
    assert (r.returncode, r.stdout) == (1, b"")


def test_programs_of_their_own_are_links_in_usr_sbin(vk, root):
    """quayd and the servers' parents are the same binary under their own
    names."""
    for name in ("quayd", "quayd-listen", "tftpd-launch"):
        link = root / "usr" / "sbin" / name
        assert link.is_symlink(), link
        assert link.resolve() == (root / "bin" / "varkit").resolve(), link
    r = subprocess.run([*vk.emulator, str(root / "usr" / "sbin" / "quayd"), "-h"],
                       capture_output=True)
    assert r.returncode == 0 and r.stdout.startswith(b"Usage: "), r


def test_install_into_slash_is_refused():
    """Without DESTDIR the destination is this machine's /: refused before
    anything is written.  The run sees / read-only (a mount namespace of its
    own), so even a broken refusal could not touch the machine."""
    build = os.environ.get("VK_BUILD_DIR")
    if not build:
        pytest.skip("VK_BUILD_DIR is not set")
    if os.geteuid() != 0:
        pytest.skip("a mount namespace needs root")
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    script = ('mount --make-rprivate / && mount --rbind / / && mount -o remount,bind,ro / '
              '&& exec cmake --install "$0"')
    r = subprocess.run(["unshare", "--mount", "sh", "-c", script, build], capture_output=True,
                       env=env)
    assert r.returncode != 0
    assert b"refusing to install into /" in r.stderr, r.stderr
    assert b"Read-only" not in r.stderr
