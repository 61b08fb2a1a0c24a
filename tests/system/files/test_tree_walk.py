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
    import os, sys, time
    race, victim = sys.argv[1], sys.argv[2]
    hold = float(sys.argv[3])
    # A link made with the full name of the victim can take a block of
    # its own and much longer to make: the link is there for less of the
    # time, and a long name for the test's directory hides the race.
    victim = os.path.relpath(victim, race)
    x, aside = os.path.join(race, "x"), os.path.join(race, "x.aside")
    ready = os.path.join(os.path.dirname(race), "ready")
    while not os.path.exists(os.path.join(race, "stop")):
        if not os.path.exists(ready):
            open(ready, "w").close()
        try:
            os.rename(x, aside)
            os.symlink(victim, x)
            if hold:
                time.sleep(hold)
            os.unlink(x)
            os.rename(aside, x)
            if hold:
                time.sleep(hold)
        except OSError:
            pass
""")


@contextlib.contextmanager
def swapping(tmp_path, file_mode=None, *, fill=True, hold=0, files=FILES, victim_prefix="f"):
    """victim/ and race/x/ with the same FILES names (unless victim_prefix
    names the victim's otherwise), and a racer that swaps race/x for a link
    to victim/ until the block ends.  Without `fill`,
    race/ is not made: what the block runs makes race/x, and the racer
    swaps it as soon as it is there.  `hold` keeps each link, and each
    directory back in place, that many seconds."""
    victim = tmp_path / "victim"
    victim.mkdir(mode=0o700)
    for i in range(files):
        (victim / f"{victim_prefix}{i}").write_bytes(b"v")
        if file_mode is not None:
            (victim / f"{victim_prefix}{i}").chmod(file_mode)
    race = tmp_path / "race"
    if fill:
        (race / "x").mkdir(parents=True)
        for i in range(files):
            (race / "x" / f"f{i}").write_bytes(b"f")
    racer = subprocess.Popen([sys.executable, "-c", RACER, str(race), str(victim), str(hold)])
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


def victim_untouched(victim, mode=None, files=FILES):
    """victim/ still holds its files, each with its own data (and mode), and
    nothing else."""
    names = sorted(os.listdir(victim))
    assert names == sorted(f"f{i}" for i in range(files))
    changed = [n for n in names if (victim / n).read_bytes() != b"v"
               or (mode is not None and (victim / n).lstat().st_mode & 0o7777 != mode)]
    assert changed == []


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


def levels_of(top):
    """The status of every level's directory below top and of the bottom
    file of make_deep_tree's tree, read relative to open directories."""
    levels = []
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            try:
                nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                return levels, os.stat("bottom", dir_fd=fd, follow_symlinks=False)
            levels.append(os.fstat(nfd))
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)


def bottom_of(top):
    """The modes of the levels (as a set) and of the bottom file."""
    levels, bottom = levels_of(top)
    return {st.st_mode & 0o7777 for st in levels}, bottom.st_mode & 0o7777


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
    victim_untouched(victim, 0o600)


def test_cp_a_of_a_tree_deeper_than_any_path(vk, deep, tmp_path):
    """Every level copied with its mode and times, the bottom file too."""
    os.chmod(deep / "d", 0o750)
    copy = tmp_path / "copy"
    try:
        r = vk.applet("cp", "-a", deep, copy, timeout=300)
        assert (r.status, r.err) == (0, b"")
        (src, src_bottom), (dst, dst_bottom) = levels_of(deep), levels_of(copy)
        assert len(dst) == DEPTH
        assert [(s.st_mode, s.st_mtime_ns) for s in dst] == \
            [(s.st_mode, s.st_mtime_ns) for s in src]
        assert dst_bottom.st_mode == src_bottom.st_mode
    finally:
        remove_deep_tree(copy)


@pytest.mark.parametrize("run", range(4))
def test_cp_a_never_reads_through_a_swapped_source_directory(vk, tmp_path, run):
    """race/x swapped for a link to victim/ while it is copied: the copies
    hold race/x's files or the link, never victim's files.  The window is
    one directory wide: many small passes give the racer its chances."""
    passes, files = 20, 20
    with swapping(tmp_path, files=files, hold=0.0002) as (race, victim):
        for n in range(passes):
            vk.applet("cp", "-a", race, tmp_path / f"copy{n}", timeout=120)
    leaked = [os.path.join(d, n) for c in range(passes)
              for d, _, names in os.walk(tmp_path / f"copy{c}") for n in names
              if not os.path.islink(os.path.join(d, n))
              and open(os.path.join(d, n), "rb").read() == b"v"]
    assert leaked == []
    victim_untouched(victim, files=files)


@pytest.mark.parametrize("run", range(4))
def test_cp_r_never_writes_through_a_swapped_destination_directory(vk, tmp_path, run):
    """The copy's own race/x swapped for a link to victim/ while it is
    filled: nothing is written into victim/."""
    src = tmp_path / "src"
    (src / "x").mkdir(parents=True)
    for i in range(FILES):
        (src / "x" / f"f{i}").write_bytes(b"s")
    with swapping(tmp_path, fill=False) as (race, victim):
        vk.applet("cp", "-R", src, race, timeout=120)
    victim_untouched(victim)


# ---- ls -R ----------------------------------------------------------------

@contextlib.contextmanager
def ls_into_file(vk, cwd, *args):
    """Runs ls with its output (too large to hold) in a file, checks that it
    succeeded without a word, and opens the output for the block."""
    out = cwd / "out"
    cmd, exe = vk.command(*args, argv0="ls")
    try:
        with open(out, "wb") as f:
            r = subprocess.run(cmd, executable=exe, cwd=cwd, env=BASE_ENV, stdout=f,
                               stderr=subprocess.PIPE, timeout=120)
        assert (r.returncode, r.stderr) == (0, b"")
        with open(out, "rb") as f:
            yield f
    finally:
        out.unlink()


def test_ls_r_of_a_tree_deeper_than_any_path(vk, deep, tmp_path):
    """Every level under its full name, whole and in order."""
    expected = hashlib.sha256()
    for level in range(DEPTH + 1):
        expected.update(b"\n" if level else b"")
        expected.update(b"deep" + b"/d" * level + b":\n")
        expected.update(b"d\n" if level < DEPTH else b"bottom\n")
    listed = hashlib.sha256()
    with ls_into_file(vk, tmp_path, "-R", "deep") as f:
        while chunk := f.read(1 << 20):
            listed.update(chunk)
    assert listed.hexdigest() == expected.hexdigest()


def test_ls_lr_reads_a_link_deeper_than_any_path(vk, deep, tmp_path):
    fd = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(DEPTH):
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.symlink("bottom", "link", dir_fd=fd)
    os.close(fd)
    with ls_into_file(vk, tmp_path, "-lR", "deep") as f:
        f.seek(-200, os.SEEK_END)
        tail = f.read().splitlines()
    assert tail[-2].endswith(b" bottom") and tail[-1].endswith(b" link -> bottom")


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
        for _ in range(6):
            r = vk.applet("ls", "-R", *["race"] * 100, cwd=tmp_path, timeout=60)
            assert b"victim-" not in r.out
