"""mount, umount and df in a private mount namespace: listings against
util-linux mount and coreutils df, options as /proc/mounts shows them,
tmpfs, the write-protected and permission paths by fault injection, and a
fixture mount table.  A disk mounted by its device's name needs a block
device, which this machine's /dev is not lent for: the board's flash is
that case (tests/board)."""

import errno
import os

import pytest

from conftest import libc_strerror
from nsdriver import run_in_sandbox

HELPERS = r'''
import subprocess
def mounts():
    with open("/proc/self/mounts") as f:
        return [l.split() for l in f]
def options_of(d):
    found = [m[3].split(",") for m in mounts() if m[1] == d]
    return found[-1] if found else None
def mkdirs(*ds):
    for d in ds:
        os.makedirs(d, exist_ok=True)
def traced(applet, *args, inject=None):
    """Our applet under strace: its mount calls, and the fault to inject."""
    cmd, exe = vk_cmd(applet, *args)
    log = TMP + "/strace.log"
    st = ["strace", "-f", "-qq", "-e", "trace=mount,umount2", "-o", log]
    if inject:
        st += ["-e", "inject=" + inject]
    if exe:
        cmd = ["bash", "-c", 'exec -a "$0" "$@"', cmd[0], exe, *cmd[1:]]
    p = subprocess.run(st + cmd, capture_output=True, env=NO_LEAK_CHECK)
    with open(log) as f:
        calls = [l for l in f.read().splitlines() if "mount" in l]
    return {"status": p.returncode, "out": p.stdout.decode(), "err": p.stderr.decode(),
            "calls": calls}
'''

MOUNTING = HELPERS + r'''
base = TMP + "/m"
mkdirs(*(f"{base}/{n}" for n in "abcdefghij"))
RESULT["listing"] = vk("mount")
RESULT["listing_peer"] = run("mount")
RESULT["typed"] = vk("mount", "-t", "tmpfs")
RESULT["typed_peer"] = run("mount", "-t", "tmpfs")

RESULT["a"] = vk("mount", "-t", "tmpfs", "-o", "size=1m,noexec,nosuid", "-o", "mode=700", "tmpfs", base + "/a")
run("mount", "-t", "tmpfs", "-o", "size=1m,noexec,nosuid,mode=700", "tmpfs", base + "/b")
RESULT["a_opts"], RESULT["b_opts"] = options_of(base + "/a"), options_of(base + "/b")
RESULT["c"] = traced("mount", "-t", "tmpfs", "-o", "noatime,atime,mode=755,uid=0", "tmpfs", base + "/c")
RESULT["c_opts"] = options_of(base + "/c")
RESULT["ro"] = vk("mount", "-r", "-t", "tmpfs", "tmpfs", base + "/d")
RESULT["d_opts"] = options_of(base + "/d")
RESULT["remount"] = vk("mount", "-o", "remount,ro", "tmpfs", base + "/a")
RESULT["a_after"] = options_of(base + "/a")
RESULT["bind"] = vk("mount", "-o", "bind", base + "/a", base + "/e")
RESULT["e_opts"] = options_of(base + "/e")
RESULT["fake"] = vk("mount", "-f", "-t", "tmpfs", "tmpfs", base + "/f")
RESULT["f_opts"] = options_of(base + "/f")
RESULT["rofs"] = traced("mount", "-t", "tmpfs", "tmpfs", base + "/g", inject="mount:error=EROFS:when=1")
RESULT["g_opts"] = options_of(base + "/g")
RESULT["acces"] = traced("mount", "-t", "tmpfs", "tmpfs", base + "/h", inject="mount:error=EACCES:when=1")
RESULT["h_opts"] = options_of(base + "/h")
RESULT["perm"] = traced("mount", "-t", "tmpfs", "tmpfs", base + "/i", inject="mount:error=EPERM")
RESULT["nodev"] = vk("mount", "-t", "nosuchfs", "none", base + "/i")
RESULT["nodir"] = vk("mount", "-t", "tmpfs", "tmpfs", base + "/missing")
'''


def test_mount(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, MOUNTING)
    # The listing is the one util-linux prints for this kernel's table.
    assert r["listing"]["status"] == 0
    assert r["listing"]["out"] == r["listing_peer"]["out"]
    assert r["typed"]["out"] == r["typed_peer"]["out"]
    assert r["typed"]["out"] and all(" type tmpfs " in l for l in r["typed"]["out"].splitlines())

    assert r["a"]["status"] == 0, r["a"]
    assert r["a_opts"] == r["b_opts"]
    assert {"noexec", "nosuid", "size=1024k", "mode=700"} <= set(r["a_opts"])
    c = r["c"]
    assert c["status"] == 0, c
    # atime undid noatime; the options it does not know go to the file system.
    assert len(c["calls"]) == 1 and '"mode=755,uid=0"' in c["calls"][0], c["calls"]
    assert "MS_NOATIME" not in c["calls"][0] and "MS_MGC_VAL" in c["calls"][0]
    assert "noatime" not in r["c_opts"]
    assert "ro" in r["d_opts"]
    assert r["remount"]["status"] == 0 and "ro" in r["a_after"]
    assert r["bind"]["status"] == 0 and r["e_opts"] is not None
    assert r["fake"]["status"] == 0 and r["f_opts"] is None

    for key, opts in (("rofs", "g_opts"), ("acces", "h_opts")):
        x = r[key]
        assert x["status"] == 0, x
        assert x["err"] == "mount: tmpfs is write-protected, mounting read-only\n"
        assert len(x["calls"]) == 2 and "MS_RDONLY" in x["calls"][1]
        assert "ro" in r[opts]
    assert (r["perm"]["status"], r["perm"]["err"]) == (1, "mount: permission denied. (are you root?)\n")
    nodev = r["nodev"]
    assert nodev["status"] == 1
    assert nodev["err"].endswith("/m/i failed: No such device\n")
    assert nodev["err"].startswith("mount: Mounting none on /")
    assert r["nodir"]["status"] == 1 and "No such file or directory" in r["nodir"]["err"]



FSTAB = r'''
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/mnt"], check=True)
mkdirs("/mnt/a", "/mnt/b", "/mnt/c")
RESULT["one"] = vk("mount", "/mnt/a")
RESULT["a"] = options_of("/mnt/a")
RESULT["ro"] = vk("mount", "-o", "ro", "/mnt/b")
RESULT["b"] = options_of("/mnt/b")
RESULT["by_device"] = vk("mount", "other")
RESULT["c"] = options_of("/mnt/c")
RESULT["absent"] = vk("mount", "/nothere")
'''

FSTAB_ALL = r'''
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/mnt"], check=True)
mkdirs("/mnt/a", "/mnt/b", "/mnt/c")
RESULT["all"] = vk("mount", "-a")
RESULT["mounted"] = [m[1] for m in mounts() if m[1] in ("/mnt/a", "/mnt/b", "/mnt/c")]
RESULT["a"] = options_of("/mnt/a")
'''


def with_fstab(vk, sandbox, entries, body):
    sandbox.etc("fstab", "".join(e + "\n" for e in entries))
    return run_in_sandbox(sandbox, vk, HELPERS + body)


def test_mount_from_fstab(vk, sandbox):
    r = with_fstab(vk, sandbox, ["tmpfs /mnt/a tmpfs size=2m,noexec 0 0",
                                 "tmpfs /mnt/b tmpfs noexec,noauto 0 0",
                                 "other /mnt/c tmpfs nodev 0 0",
                                 "/dev/sdz9 none swap sw 0 0"], FSTAB)
    assert r["one"]["status"] == 0, r["one"]
    assert {"noexec", "size=2048k"} <= set(r["a"])
    # The command line's flags stand in for the entry's options.
    assert r["ro"]["status"] == 0
    assert "ro" in r["b"] and "noexec" not in r["b"]
    assert r["by_device"]["status"] == 0 and "nodev" in r["c"]
    assert (r["absent"]["status"], r["absent"]["err"]) == (1, "Can't find /nothere in /etc/fstab\n")


@pytest.mark.parametrize("entries,status,mounted", [
    (["tmpfs /mnt/a tmpfs size=2m,noexec 0 0", "tmpfs /mnt/b tmpfs noauto 0 0",
      "/dev/sdz9 none swap sw 0 0", "tmpfs /mnt/c tmpfs nosuid 0 0"], 0, ["/mnt/a", "/mnt/c"]),
    # Only entries that -a passes over: nothing is mounted, and that fails.
    (["tmpfs /mnt/b tmpfs noauto 0 0", "/dev/sdz9 none swap sw 0 0"], 1, []),
])
def test_mount_all(vk, sandbox, entries, status, mounted):
    r = with_fstab(vk, sandbox, entries, FSTAB_ALL)
    assert (r["all"]["status"], r["all"]["err"]) == (status, ""), r["all"]
    assert sorted(r["mounted"]) == mounted
    if mounted:
        assert "noexec" in r["a"]


def test_mount_all_fails_when_an_entry_fails(vk, sandbox):
    # The failing entry is not the last: -a still reports the failure and
    # goes on with the rest.
    r = with_fstab(vk, sandbox, ["tmpfs /mnt/a tmpfs size=2m,noexec 0 0",
                                 "tmpfs /mnt/nowhere tmpfs defaults 0 0",
                                 "tmpfs /mnt/c tmpfs nosuid 0 0"], FSTAB_ALL)
    assert r["all"]["status"] == 1, r["all"]
    assert r["all"]["err"].startswith("mount: Mounting tmpfs on /mnt/nowhere failed: "), r["all"]
    assert sorted(r["mounted"]) == ["/mnt/a", "/mnt/c"]


UNMOUNTING = HELPERS + r'''
base = TMP + "/u"
mkdirs(*(f"{base}/{n}" for n in "abcdef"))
for n in "abcdef":
    run("mount", "-t", "tmpfs", "tmpfs", f"{base}/{n}")
RESULT["one_bad"] = vk("umount", base + "/a", base + "/nonexistent")
RESULT["a"] = options_of(base + "/a")
holder = spawn("sleep", "1000", cwd=base + "/b")
wait_until(lambda: started(holder, "/usr/bin/sleep"), "sleep")
RESULT["busy"] = vk("umount", base + "/b")
RESULT["remount"] = vk("umount", "-r", base + "/b")
RESULT["b"] = options_of(base + "/b")
holder2 = spawn("sleep", "1000", cwd=base + "/c")
wait_until(lambda: started(holder2, "/usr/bin/sleep"), "sleep")
RESULT["force"] = traced("umount", "-f", base + "/c", base + "/d")
RESULT["c"] = options_of(base + "/c")
RESULT["d"] = options_of(base + "/d")
RESULT["usage"] = vk("umount")
RESULT["bad_flag"] = vk("umount", "-z", base + "/e")
RESULT["e"] = options_of(base + "/e")
'''


def test_umount(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, UNMOUNTING)
    x = r["one_bad"]
    assert x["status"] == 1 and r["a"] is None
    assert x["err"].startswith("umount: /") and x["err"].endswith("/nonexistent: No such file or directory\n")
    assert r["busy"]["status"] == 1
    assert r["busy"]["err"].endswith(f"/u/b: {libc_strerror(errno.EBUSY)}\n")
    assert (r["remount"]["status"], r["remount"]["err"]) == (0, "umount: tmpfs busy - remounted read-only\n")
    assert "ro" in r["b"]
    f = r["force"]
    # The forced unmount is asked of the directory, and the next name still
    # gets its turn.
    assert f["status"] == 1, f
    assert any("umount2(\"" in c and "/u/c\", MNT_FORCE" in c for c in f["calls"]), f["calls"]
    assert "umount: forced umount of tmpfs failed!\n" in f["err"]
    assert r["c"] is not None and r["d"] is None
    assert r["usage"]["status"] == 1 and "Usage: umount" in r["usage"]["err"]
    assert r["bad_flag"]["status"] == 1 and r["e"] is not None


# A mount table with the pseudo root entries, laid over /proc.
TABLE = HELPERS + r'''
import stat as st_
def real_root():
    dev = os.stat("/").st_dev
    for n in sorted(os.listdir("/dev")):
        try:
            s = os.stat("/dev/" + n)
        except OSError:
            continue
        if st_.S_ISBLK(s.st_mode) and s.st_rdev == dev and n != "..":
            return "/dev/" + n
    return "/dev/root"
base = TMP + "/t"
mkdirs(base + "/x", base + "/y", base + "/fake", base + "/p")
run("mount", "-t", "proc", "proc", base + "/p")
for n in "xy":
    run("mount", "-t", "tmpfs", "-o", "size=8g", "tmpfs", f"{base}/{n}")
RESULT["root"] = real_root()
table = ("rootfs / rootfs rw 0 0\n/dev/root / ext4 rw,relatime 0 0\n"
         f"tmpfs {base}/x tmpfs rw 0 0\ntmpfs {base}/y tmpfs rw 0 0\n"
         f"proc {base}/p proc rw 0 0\nsysfs /sys sysfs rw 0 0\n")
run("mount", "-t", "tmpfs", "tmpfs", base + "/fake")
with open(base + "/fake/mounts", "w") as f:
    f.write(table)
RESULT["statvfs"] = {d: list(os.statvfs(d)) for d in ("/", base + "/x", base + "/y", base + "/p")}
keep_real_proc(base + "/fake")
run("mount", "--bind", base + "/fake", "/proc")
RESULT["listing"] = vk("mount", env=NO_LEAK_CHECK)
RESULT["df"] = vk("df", env=NO_LEAK_CHECK)
RESULT["df_proc"] = vk("df", "-k", base + "/p/self", base + "/x/", env=NO_LEAK_CHECK)
RESULT["df_missing"] = vk("df", "/no/such/place", env=NO_LEAK_CHECK)
RESULT["umount_all"] = vk("umount", "-a", env=NO_LEAK_CHECK)
RESULT["left"] = [os.path.ismount(base + "/" + n) for n in "xy"]
'''


def test_fixture_table(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, TABLE)
    if vk.emulated and r["listing"]["status"] != 0:
        pytest.skip("the emulator needs the real /proc")
    base = sandbox.root / "work" / "t"
    root = r["root"]
    assert r["listing"]["out"] == (f"{root} on / type ext4 (rw,relatime)\n"
                                   f"tmpfs on {base}/x type tmpfs (rw)\n"
                                   f"tmpfs on {base}/y type tmpfs (rw)\n"
                                   f"proc on {base}/p type proc (rw)\nsysfs on /sys type sysfs (rw)\n")

    def line(dev, d, v):
        frsize, blocks, bfree, bavail = v[1], v[2], v[3], v[4]
        k = lambda n: (n * frsize + 512) // 1024
        used = blocks - bfree
        pct = (used * 100 + (used + bavail) // 2) // (used + bavail) if used + bavail else 0
        return f"{dev:<21s}{k(blocks):9d} {k(used):9d} {k(bavail):9d} {pct:3d}% {d}"

    sv = r["statvfs"]
    header = "Filesystem           1k-blocks      Used Available Use% Mounted on"
    df = r["df"]["out"].splitlines()
    assert df[0] == header
    # rootfs is hidden, /dev/root named, empty file systems left out.
    # The machine's own disk is in use by others: its total is fixed.
    assert df[1].split()[:2] == line(root, "/", sv["/"]).split()[:2] and df[1].endswith("% /")
    # Sizes past 4 GiB keep their value on a 32-bit processor too.
    assert df[2] == line("tmpfs", f"{base}/x", sv[f"{base}/x"]) and " 8388608 " in df[2]
    assert df[3] == line("tmpfs", f"{base}/y", sv[f"{base}/y"])
    assert len(df) == 4
    # Named: the mount point holding each name, empty ones too, at 0%.
    p = r["df_proc"]
    assert p["status"] == 0, p
    assert p["out"].splitlines()[1:] == [line("proc", f"{base}/p", sv[f"{base}/p"]),
                                         line("tmpfs", f"{base}/x", sv[f"{base}/x"])]
    assert p["out"].splitlines()[1].endswith(f"  0% {base}/p")
    assert (r["df_missing"]["status"], r["df_missing"]["err"]) == (
        1, "df: /no/such/place: can't find mount point.\n")
    # umount -a: every entry from the last, but those naming proc; / stays.
    assert r["left"] == [False, False]
    assert r["umount_all"]["status"] == 1


DF = r'''
base = TMP + "/d"
os.makedirs(base + "/big/sub/deeper")
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3g", "tmpfs", base + "/big"], check=True)
os.makedirs(base + "/big/sub/deeper", exist_ok=True)
with open(base + "/big/sub/data", "wb") as f:
    f.write(b"x" * (3 << 20))
RESULT["ours"] = vk("df")
RESULT["peer"] = run("df", "-k", "--output=target,size,used,avail", "-a")
RESULT["sub"] = vk("df", base + "/big/sub/deeper")
RESULT["sv"] = list(os.statvfs(base + "/big"))
'''


def test_df_agrees_with_coreutils(vk, sandbox):
    import subprocess
    r = run_in_sandbox(sandbox, vk, "import subprocess\n" + DF)
    assert r["ours"]["status"] == 0, r["ours"]
    ours = {}
    for l in r["ours"]["out"].splitlines()[1:]:
        f = l.split()
        ours[f[-1]] = f[1:4]
    peer = {}
    for l in r["peer"]["out"].splitlines()[1:]:
        f = l.split()
        peer[f[0]] = f[1:4]
    assert ours, r["ours"]
    for target, sizes in ours.items():
        if target in peer:
            # Disks shared with the rest of the machine (/dev/shm among them)
            # change between the two runs: only their totals are fixed.
            fixed = target.startswith(str(sandbox.root)) or (
                target.startswith("/dev") and not target.startswith("/dev/shm"))
            assert sizes[:3 if fixed else 1] == peer[target][:3 if fixed else 1], target
    big = str(sandbox.root / "work" / "d" / "big")
    assert ours[big][0] == str(3 << 20)
    assert int(ours[big][1]) >= 3 << 10
    sub = r["sub"]["out"].splitlines()
    assert len(sub) == 2 and sub[1].split()[-1] == big
