"""Trees that a walk by full names gets wrong: deeper than the longest path
the system takes, and a tree that another process changes under the walk
(a directory swapped for a link to somewhere else)."""

import contextlib
import hashlib
import os
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BASE_ENV

DEPTH = 10_000
FILES = 2000


def make_deep_tree(top, depth=DEPTH):
    """top/d/d/d/... `depth` levels, a file at the bottom; made relative to
    open directories, since the full names are too long for the system."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        os.close(os.open("bottom", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)


def remove_deep_tree(top):
    """What make_deep_tree made, removed without recursion (pytest's own
    clean-up would recurse once per level)."""
    if not os.path.lexists(top):
        return
    fds = [os.open(top, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        while True:
            try:
                fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
            except FileNotFoundError:
                break
        while fds:
            fd = fds.pop()
            for name in os.listdir(fd):
                if name != "d":
                    os.unlink(name, dir_fd=fd)
            os.close(fd)
            if fds:
                os.rmdir("d", dir_fd=fds[-1])
    finally:
        for fd in fds:
            os.close(fd)
    os.rmdir(top)


@pytest.fixture
def deep(tmp_path):
    top = tmp_path / "deep"
    make_deep_tree(top)
    yield top
    remove_deep_tree(top)


def test_rm_r_of_a_tree_deeper_than_any_path(vk, deep):
    r = vk.applet("rm", "-r", deep, timeout=300)
    assert (r.status, r.err) == (0, b"")
    assert not os.path.lexists(deep)


RACER = textwrap.dedent("""
    import os, sys
    race, victim = sys.argv[1], sys.argv[2]
    # Every name relative to open directories, and the link's target too:
    # a swap takes the same few short steps however long the name of the
    # test's directory.
    victim = os.path.relpath(victim, race)
    top = os.open(os.path.dirname(race), os.O_RDONLY | os.O_DIRECTORY)
    at = os.open(race, os.O_RDONLY | os.O_DIRECTORY)
    name = os.path.basename(race)

    def stopped():
        try:
            os.stat(os.path.join(name, "stop"), dir_fd=top)
            return True
        except FileNotFoundError:
            return False

    os.close(os.open("ready", os.O_WRONLY | os.O_CREAT, dir_fd=top))
    while not stopped():
        try:
            os.rename("x", "x.aside", src_dir_fd=at, dst_dir_fd=at)
            os.symlink(victim, "x", dir_fd=at)
            os.unlink("x", dir_fd=at)
            os.rename("x.aside", "x", src_dir_fd=at, dst_dir_fd=at)
        except OSError:
            pass
""")




@contextlib.contextmanager
def swapping(tmp_path, file_mode=None, victim_prefix="f"):
    """victim/ and race/x/ with FILES names each (the same ones unless
    victim_prefix says otherwise), and a racer that swaps race/x for a link
    to victim/ until the block ends."""
    victim = tmp_path / "victim"
    victim.mkdir(mode=0o700)
    for i in range(FILES):
        (victim / f"{victim_prefix}{i}").write_bytes(b"v")
        if file_mode is not None:
            (victim / f"{victim_prefix}{i}").chmod(file_mode)
    race = tmp_path / "race"
    (race / "x").mkdir(parents=True)
    for i in range(FILES):
        (race / "x" / f"f{i}").write_bytes(b"f")
    racer = subprocess.Popen([sys.executable, "-c", RACER, str(race), str(victim)])
    deadline = time.monotonic() + 30
    while not (tmp_path / "ready").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        yield race, victim
    finally:
        # rm may have taken race away; the racer stops on its own then too.
        race.mkdir(exist_ok=True)
        (race / "stop").write_bytes(b"")
        racer.wait(timeout=30)


@pytest.mark.parametrize("run", range(4))
def test_rm_rf_never_leaves_the_tree_when_a_directory_is_swapped(vk, tmp_path, run):
    with swapping(tmp_path) as (race, victim):
        vk.applet("rm", "-rf", race, timeout=120)
    assert len(os.listdir(victim)) == FILES


def test_ls_rl_does_not_follow_a_link_back_up(vk, tmp_path):
    """Two links to an ancestor under -L: listed once each as entries, never
    entered; the same listing as GNU ls, and a failure status."""
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "sub" / "up").symlink_to("..")
    (tmp_path / "d" / "sub" / "up2").symlink_to("..")
    r = vk.applet("ls", "-RL", "d", cwd=tmp_path, timeout=30)
    gnu = subprocess.run(["ls", "-RL", "d"], cwd=tmp_path, capture_output=True,
                         env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    assert r.status == 1
    assert r.out == gnu.stdout
    assert r.err == (b"ls: d/sub/up: not listing already-listed directory\n"
                     b"ls: d/sub/up2: not listing already-listed directory\n")


def bottom_of(top):
    """The mode of every level's directory and of the bottom file of
    make_deep_tree's tree, read relative to open directories."""
    modes = set()
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            try:
                nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                return modes, os.stat("bottom", dir_fd=fd).st_mode & 0o7777
            modes.add(os.fstat(nfd).st_mode & 0o7777)
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)


def test_chmod_r_of_a_tree_deeper_than_any_path(vk, deep):
    r = vk.applet("chmod", "-R", "750", deep, timeout=300)
    assert (r.status, r.err) == (0, b"")
    assert bottom_of(deep) == ({0o750}, 0o750)


@pytest.mark.parametrize("run", range(4))
def test_chmod_r_never_leaves_the_tree_when_a_directory_is_swapped(vk, tmp_path, run):
    with swapping(tmp_path, 0o600) as (race, victim):
        # chmod is quick: several passes give the racer its chances.
        for mode in ("777", "755") * 20:
            vk.applet("chmod", "-R", mode, "race", cwd=tmp_path, timeout=120)
    assert victim.stat().st_mode & 0o7777 == 0o700
    changed = [n for n in os.listdir(victim)
               if (victim / n).lstat().st_mode & 0o7777 != 0o600]
    assert changed == []


# ---- ls -R ----------------------------------------------------------------

def test_ls_r_of_a_tree_deeper_than_any_path(vk, deep, tmp_path):
    """Every level under its full name, whole and in order."""
    out = tmp_path / "out"
    cmd, exe = vk.command("-R", "deep", argv0="ls")
    with open(out, "wb") as f:
        r = subprocess.run(cmd, executable=exe, cwd=tmp_path, env=BASE_ENV, stdout=f,
                           stderr=subprocess.PIPE, timeout=120)
    assert (r.returncode, r.stderr) == (0, b"")
    expected = hashlib.sha256()
    for level in range(DEPTH + 1):
        expected.update(b"\n" if level else b"")
        expected.update(b"deep" + b"/d" * level + b":\n")
        expected.update(b"d\n" if level < DEPTH else b"bottom\n")
    listed = hashlib.sha256()
    with open(out, "rb") as f:
        while chunk := f.read(1 << 20):
            listed.update(chunk)
    out.unlink()
    assert listed.hexdigest() == expected.hexdigest()


@pytest.fixture(scope="module")
def comb(tmp_path_factory):
    """A spine deeper than the directories a walk keeps open, with a
    directory before and after it at every level (listed after coming back
    up), hidden entries, and a link to another deep chain beside the tree."""
    root = tmp_path_factory.mktemp("comb")
    level = root / "tree"
    for i in range(24):
        (level / "c").mkdir(parents=True)
        (level / "e" / ".hidden").mkdir(parents=True)
        (level / f"file{i}").write_bytes(b"x" * i)
        (level / ".dot").write_bytes(b"")
        level = level / "d"
    level.mkdir()
    other = root / "other"
    for i in range(20):
        (other / "y").mkdir(parents=True)
        other = other / "x"
    other.mkdir()
    os.symlink("../../../../other", root / "tree" / "d" / "d" / "d" / "link")
    return root


@pytest.mark.parametrize("args", [["-R"], ["-aR"], ["-rR"], ["-RL"], ["-RL", "tree/d", "tree"]],
                         ids=" ".join)
def test_ls_r_matches_gnu_on_a_deep_comb(vk, comb, args):
    if len(args) == 1:
        args = [*args, "tree"]
    r = vk.applet("ls", *args, cwd=comb, timeout=60)
    gnu = subprocess.run(["ls", *args], cwd=comb, capture_output=True,
                         env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    assert (r.status, r.err) == (0, b"")
    assert r.out == gnu.stdout


def test_ls_r_never_lists_a_directory_swapped_for_a_link(vk, tmp_path):
    """The same operand many times over: every listing of race/ is a chance
    for the racer to swap x between the reading of race/ and the opening
    of race/x."""
    with swapping(tmp_path, victim_prefix="victim-") as (race, victim):
        for _ in range(10):
            r = vk.applet("ls", "-R", *["race"] * 100, cwd=tmp_path, timeout=60)
            assert b"victim-" not in r.out
