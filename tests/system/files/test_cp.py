"""cp: single files, trees, links, attributes, questions and the refusals
that keep data safe; the trees of cp -a and cp -p against GNU cp."""

import errno
import os
import socket
import stat
import time

import pytest

from conftest import BANNER, libc_strerror, needs_root, run_command
from fs_helpers import snapshot, vk_shell, without_echo

USAGE = b"\n\nUsage: cp [OPTION]... SOURCE DEST\n\n"


def test_usage(vk, tmp_path):
    for args in ([], [tmp_path / "only"], ["-x", "a", "b"]):
        r = vk.applet("cp", *args)
        assert r.status == 1
        assert BANNER.search(r.err) and USAGE in r.err


def test_link_source_is_followed_unless_d(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    (tmp_path / "l").symlink_to("f")
    r = vk.applet("cp", tmp_path / "l", tmp_path / "copy")
    assert (r.status, r.err) == (0, b"")
    assert not (tmp_path / "copy").is_symlink()
    assert (tmp_path / "copy").read_bytes() == b"data"
    r = vk.applet("cp", "-d", tmp_path / "l", tmp_path / "link")
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(tmp_path / "link") == "f"


def test_recursive_into_new_and_existing_directory(vk, tmp_path):
    (tmp_path / "dir" / "sub").mkdir(parents=True)
    (tmp_path / "dir" / "sub" / "f").write_bytes(b"x")
    (tmp_path / "existing").mkdir()
    assert vk.applet("cp", "-r", tmp_path / "dir", tmp_path / "newdir").status == 0
    assert (tmp_path / "newdir" / "sub" / "f").read_bytes() == b"x"
    # A trailing slash on the source does not change the name used.
    assert vk.applet("cp", "-R", f"{tmp_path}/dir//", tmp_path / "existing").status == 0
    assert (tmp_path / "existing" / "dir" / "sub" / "f").read_bytes() == b"x"


def test_several_sources_into_what_is_not_a_directory(vk, tmp_path):
    for n in ("f1", "f2"):
        (tmp_path / n).write_bytes(n.encode())
    (tmp_path / "notadir").write_bytes(b"keep")
    r = vk.applet("cp", tmp_path / "f1", tmp_path / "f2", tmp_path / "notadir")
    assert r.status == 1
    assert r.err == (f"cp: unable to stat `{tmp_path}/notadir/f1': Not a directory\n"
                     f"cp: unable to stat `{tmp_path}/notadir/f2': Not a directory\n").encode()
    assert (tmp_path / "notadir").read_bytes() == b"keep"


def test_several_sources_into_a_directory(vk, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "a").write_bytes(b"a")
    (tmp_path / "sub").mkdir()
    r = vk.applet("cp", tmp_path / "a", tmp_path / "missing", tmp_path / "sub", tmp_path / "d")
    assert r.status == 1
    assert r.err == (f"cp: {tmp_path}/missing: No such file or directory\n"
                     f"cp: {tmp_path}/sub: omitting directory\n").encode()
    assert (tmp_path / "d" / "a").read_bytes() == b"a"


def test_unreadable_single_source_ends_at_once(vk, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    r = vk.applet("cp", tmp_path / "file" / "x", tmp_path / "y")
    assert r.status == 1
    assert r.err == f"cp: unable to stat `{tmp_path}/file/x': Not a directory\n".encode()


# ---- the refusals that keep data ------------------------------------------

def test_copy_onto_a_link_to_itself_keeps_the_data(vk, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"precious")
    (tmp_path / "link-to-f").symlink_to("f")
    for flags in ([], ["-f"], ["-p"]):
        r = vk.applet("cp", *flags, f, tmp_path / "link-to-f")
        assert r.status == 1
        assert r.err == f"cp: `{f}' and `{tmp_path}/link-to-f' are the same file\n".encode()
        assert f.read_bytes() == b"precious"


def test_directory_into_itself_is_refused(vk, tmp_path):
    a = tmp_path / "a"
    (a / "x").mkdir(parents=True)
    (a / "x" / "f").write_bytes(b"1")
    r = vk.applet("cp", "-R", a, a / "b")
    assert r.status == 1
    assert r.err == f"cp: cannot copy a directory, `{a}', into itself, `{a}/b'\n".encode()
    assert sorted(p.name for p in a.iterdir()) == ["x"]
    # Into an existing directory below it: the target is a/x/a.
    r = vk.applet("cp", "-a", a, a / "x")
    assert r.status == 1
    assert b"into itself" in r.err
    assert not (a / "x" / "a").exists()


def test_link_to_an_ancestor_does_not_loop(vk, tmp_path):
    t = tmp_path / "t"
    (t / "sub").mkdir(parents=True)
    (t / "sub" / "f").write_bytes(b"1")
    (t / "sub" / "up").symlink_to("..")
    # -r follows links in the tree; the loop is reported, the rest copied.
    r = vk.applet("cp", "-r", t, tmp_path / "copy")
    assert r.status == 1
    assert r.err == f"cp: {t}/sub/up: directory loop\n".encode()
    assert (tmp_path / "copy" / "sub" / "f").read_bytes() == b"1"
    assert not (tmp_path / "copy" / "sub" / "up").exists()
    # -a keeps the link as a link.
    r = vk.applet("cp", "-a", t, tmp_path / "kept")
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(tmp_path / "kept" / "sub" / "up") == ".."


def test_link_copied_over_its_target_is_refused(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"precious")
    (tmp_path / "l").symlink_to("f")
    r = vk.applet("cp", "-df", tmp_path / "l", tmp_path / "f")
    assert r.status == 1
    assert b"are the same file" in r.err
    assert (tmp_path / "f").read_bytes() == b"precious"


# ---- questions ---------------------------------------------------------------

@pytest.mark.parametrize("answer,replaced", [(b"y\n", True), (b"n\n", False), (b"\n", False)])
def test_interactive_overwrite_on_a_terminal(vk, tmp_path, answer, replaced):
    (tmp_path / "new").write_bytes(b"new")
    (tmp_path / "old").write_bytes(b"old")
    r = vk.applet("cp", "-i", tmp_path / "new", tmp_path / "old", tty=True, tty_input=answer)
    assert r.status == 0
    assert without_echo(r.out, answer) == f"cp: overwrite `{tmp_path}/old'? \r\n".encode()
    assert (tmp_path / "old").read_bytes() == (b"new" if replaced else b"old")


# ---- data ----------------------------------------------------------------------

def test_sparse_file_over_4_gib(vk, tmp_path):
    size = (4 << 30) + (1 << 20)
    src = tmp_path / "sparse"
    with open(src, "wb") as f:
        f.write(b"start")
        f.seek((4 << 30) + 12345)
        f.write(b"far end")
        f.truncate(size)
    r = vk.applet("cp", src, tmp_path / "copy")
    assert (r.status, r.err) == (0, b"")
    st = os.stat(tmp_path / "copy")
    assert st.st_size == size
    # The holes stay holes: a few blocks, not 4 GiB of zeros.
    assert st.st_blocks * 512 < 16 << 20
    with open(tmp_path / "copy", "rb") as f:
        assert f.read(5) == b"start"
        f.seek((4 << 30) + 12340)
        assert f.read(16) == b"\0" * 5 + b"far end" + b"\0" * 4


def test_write_error(vk, tmp_path, full_device):
    (tmp_path / "f").write_bytes(b"x" * 100000)
    r = vk.applet("cp", tmp_path / "f", full_device)
    assert r.status == 1
    assert r.err == b"cp: Write Error: No space left on device\n"



def test_read_error_names_the_file(vk, tmp_path):
    r = vk.applet("cp", "/proc/self/mem", tmp_path / "mem")
    assert r.status == 1
    assert r.err == f"cp: unable to read `/proc/self/mem': {libc_strerror(errno.EIO)}\n".encode()


def test_device_and_fifo_sources_give_their_data_unless_r_or_d(vk, sandbox):
    """Without -R (or -a) a device or FIFO is read like a file, as GNU cp
    does, also with -d: the copy is a file with the data, and a device named
    as the destination stays that device.  Nodes in the sandbox's private
    /var."""
    def copies(cp):
        return f"""
mkdir $T; cd $T
mknod null c 1 3; mknod sink c 1 3; mkfifo fifo
echo old > file
{cp} null file
{cp} -f null sink
(printf 'through the pipe' > fifo &)
{cp} fifo piped
{cp} -R null rnode
{cp} -d null dnode
{cp} -a fifo afifo
stat -c '%n %F %s' file sink piped rnode dnode afifo
cat piped; echo
"""
    script = ("set -e\n"
              + copies(vk_shell(vk, "cp")).replace("$T", "/var/tmp/ours")
              + copies("/bin/cp").replace("$T", "/var/tmp/gnu"))
    r = sandbox.run(["/bin/sh", "-c", script], timeout=60)
    assert r.status == 0, (r.out + r.err).decode()
    expect = (b"file regular empty file 0\n"
              b"sink character special file 0\n"
              b"piped regular file 16\n"
              b"rnode character special file 0\n"
              b"dnode regular empty file 0\n"
              b"afifo fifo 0\n"
              b"through the pipe\n")
    assert r.out == expect + expect


# ---- attributes against GNU cp ------------------------------------------------

def make_tree(root, *, links=True, specials=True):
    """Files, folders, links and special files with assorted modes, owners
    and times."""
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "ro").mkdir()
    (root / "sticky").mkdir()
    (root / "setgid").mkdir()
    files = [
        ("plain", 0o644, (0, 0), b"plain\n"),
        ("sub/secret", 0o600, (1234, 5678), b"s" * 70000),
        ("sub/deep/tool", 0o4755, (0, 0), os.urandom(5000)),
        ("sub/deep/group", 0o2711, (1234, 1234), b""),
        ("ro/inside", 0o444, (0, 5678), b"ro"),
        ("none", 0o000, (42, 42), b"n"),
        ("sticky/f", 0o1644, (0, 0), b"t"),
    ]
    for name, mode, (uid, gid), data in files:
        (root / name).write_bytes(data)
        os.chown(root / name, uid, gid)
        os.chmod(root / name, mode)
    if links:
        (root / "rel").symlink_to("sub/secret")
        (root / "abs").symlink_to("/etc/hostname")
        (root / "dangling").symlink_to("nowhere")
        (root / "sub" / "todir").symlink_to("deep")
        os.lchown(root / "rel", 1234, 5678)
    if specials:
        os.mkfifo(root / "sub" / "fifo", 0o640)
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(root / "sock"))
        s.close()
        os.chmod(root / "sock", 0o755)
    os.chmod(root / "sticky", 0o1777)
    os.chmod(root / "setgid", 0o2750)
    os.chown(root / "setgid", 0, 1234)
    os.chmod(root / "ro", 0o555)
    settle_times(root)
    if links:
        os.utime(root / "rel", ns=(10**18, 10**18), follow_symlinks=False)


def settle_times(root):
    """Times last, deepest first.  Access times an hour ahead: after every
    change and modification time, so that reading the tree (relatime) does
    not move them."""
    ahead = time.time_ns() + 3600 * 10**9
    paths = sorted(root.rglob("*"), key=lambda p: -len(p.parts))
    for i, path in enumerate([*paths, root]):
        if not path.is_symlink():
            os.utime(path, ns=(ahead + i * 1000 + 7, 1_000_000_000 * 10**9 + i * 10**9 + 123))


def both_copies(vk, tmp_path, ours_flags, gnu_flags, **tree):
    src = tmp_path / "src"
    src.mkdir()
    make_tree(src, **tree)
    before = snapshot(src)
    r = vk.applet("cp", *ours_flags, src, tmp_path / "ours")
    assert (r.status, r.err) == (0, b"")
    g = run_command(["/bin/cp", *gnu_flags, str(src), str(tmp_path / "gnu")])
    assert (g.status, g.err) == (0, b"")
    assert snapshot(src) == before, "copying changed the source"
    return snapshot(tmp_path / "ours"), snapshot(tmp_path / "gnu")


@needs_root
def test_cp_a_tree_agrees_with_gnu(vk, tmp_path):
    ours, gnu = both_copies(vk, tmp_path, ["-a"], ["-a"])
    # snapshot() leaves link times out: this cp keeps the owner and target
    # of a link but not its times, which GNU cp -a sets too.
    assert ours == gnu
    link_time = 10**18
    assert os.lstat(tmp_path / "gnu" / "rel").st_mtime_ns == link_time
    assert os.lstat(tmp_path / "ours" / "rel").st_mtime_ns != link_time


def test_cp_a_does_not_keep_hard_links(vk, tmp_path):
    """GNU cp -a keeps two names of one file as one file; this cp copies
    each name (-a keeps owner, mode and times here, not links)."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"shared")
    os.link(src / "a", src / "b")
    assert vk.applet("cp", "-a", src, tmp_path / "ours").status == 0
    assert run_command(["/bin/cp", "-a", str(src), str(tmp_path / "gnu")]).status == 0
    ours = [os.stat(tmp_path / "ours" / n) for n in "ab"]
    gnu = [os.stat(tmp_path / "gnu" / n) for n in "ab"]
    assert gnu[0].st_ino == gnu[1].st_ino
    assert ours[0].st_ino != ours[1].st_ino
    assert (tmp_path / "ours" / "b").read_bytes() == b"shared"


@needs_root
def test_cp_pr_follows_links_like_gnu_cp_prl(vk, tmp_path):
    """This cp's -r follows links in the sources (unless -d or -a); GNU's
    -R does not by default, its -L does: so cp -pr is compared with GNU
    cp -pRL."""
    ours, gnu = both_copies(vk, tmp_path, ["-pr"], ["-pRL"], links=False)
    assert ours == gnu
    src = tmp_path / "src2"
    (src / "deep").mkdir(parents=True)
    (src / "deep" / "f").write_bytes(b"f")
    (src / "todir").symlink_to("deep")
    (src / "tofile").symlink_to("deep/f")
    settle_times(src)
    assert vk.applet("cp", "-pr", src, tmp_path / "ours2").status == 0
    assert run_command(["/bin/cp", "-pRL", str(src), str(tmp_path / "gnu2")]).status == 0
    assert snapshot(tmp_path / "ours2") == snapshot(tmp_path / "gnu2")
    assert (tmp_path / "ours2" / "todir" / "f").read_bytes() == b"f"
    assert not (tmp_path / "ours2" / "tofile").is_symlink()


@needs_root
def test_cp_p_single_files_agree_with_gnu(vk, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    make_tree(src, links=False, specials=False)
    for name in ("plain", "sub/deep/tool", "sub/deep/group", "none"):
        ours = tmp_path / ("ours-" + name.replace("/", "-"))
        gnu = tmp_path / ("gnu-" + name.replace("/", "-"))
        assert vk.applet("cp", "-p", src / name, ours).status == 0
        assert run_command(["/bin/cp", "-p", str(src / name), str(gnu)]).status == 0
        assert snapshot(ours)["."] == snapshot(gnu)["."], name


def test_cp_without_p_drops_set_id_bits_like_gnu(vk, tmp_path):
    src = tmp_path / "tool"
    src.write_bytes(b"#!")
    os.chmod(src, 0o6755)
    assert vk.applet("cp", src, tmp_path / "ours").status == 0
    assert run_command(["/bin/cp", str(src), str(tmp_path / "gnu")]).status == 0
    assert stat.S_IMODE(os.stat(tmp_path / "ours").st_mode) == 0o755
    assert snapshot(tmp_path / "ours", times=False) == snapshot(tmp_path / "gnu", times=False)


def test_cp_a_devices_agree_with_gnu(vk, sandbox):
    """Device nodes, in the sandbox's private /var only."""
    script = f"""
set -e
mkdir -p /var/tmp/t/src/sub
mknod /var/tmp/t/src/null c 1 3
mknod -m 640 /var/tmp/t/src/sub/loop b 7 0
mknod -m 600 /var/tmp/t/src/odd c 251 17
chmod 4600 /var/tmp/t/src/odd
chown 1234:5678 /var/tmp/t/src/null
touch -h -d @1000000000.5 /var/tmp/t/src/null /var/tmp/t/src/sub/loop /var/tmp/t/src/odd
{vk_shell(vk, "cp", "-a", "/var/tmp/t/src", "/var/tmp/t/ours")}
/bin/cp -a /var/tmp/t/src /var/tmp/t/gnu
cd /var/tmp/t
for t in ours gnu; do
  (cd $t && find . -exec stat -c '%n %F %a %u %g %t %T %Y' {{}} +) | sort > $t.list
done
cat ours.list
diff ours.list gnu.list
"""
    r = sandbox.run(["/bin/sh", "-c", script])
    assert r.status == 0, (r.out + r.err).decode()
    assert b"./null character special file 644 1234 5678 1 3 1000000000" in r.out
    assert b"./sub/loop block special file 640 0 0 7 0 1000000000" in r.out
