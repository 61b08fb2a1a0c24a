"""The control tools: sysinfo, reboot's delay, kill_init without an init,
and the module tools (the kernel here has no modules: its answers are
injected with strace, and /proc/modules comes from a fixture)."""

import errno
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import libc_strerror
from init_box import box, poll  # noqa: F401
from preload import preload_env

SYSINFO_LINE = re.compile(
    r"Number of processes: (\d+)\n ([ 1]\d):(\d\d)(am|pm)  up (.*)\n"
    r"load average: 1 min:(\d+\.\d\d), 5 min:(\d+\.\d\d), 15 min:(\d+\.\d\d)\n"
    + re.escape("%6s%13s%13s%13s%13s%13s\n" % ("", "total", "used", "free", "shared", "buffers")) +
    r"  Mem:(.{13})(.{13})(.{13})(.{13})(.{13})\n"
    r" Swap:(.{13})(.{13})(.{13})\n"
    r"Total:(.{13})(.{13})(.{13})\n")


def sysinfo(vk, env=None):
    r = vk.applet("sysinfo", env=env)
    assert (r.status, r.err) == (0, b"")
    m = SYSINFO_LINE.fullmatch(r.text)
    assert m, r.text
    return m


def loadavg():
    return [float(x) for x in open("/proc/loadavg").read().split()[:3]]


def test_sysinfo_output_error(vk, sandbox):
    """A full device, a node of it in the sandbox's private /var."""
    import shlex
    cmd = " ".join(shlex.quote(str(c)) for c in vk.command("sysinfo")[0])
    r = sandbox.run(["/bin/sh", "-c", f"mknod /var/full c 1 7; {cmd} > /var/full; echo $?"])
    assert (r.out, r.err) == (b"1\n", b"sysinfo: Write Error: No space left on device\n")


def test_sysinfo_against_the_kernel(vk):
    # The kernel moves the load averages every 5 seconds, by a lot on a busy
    # machine: compare with a run that no such step came in the middle of.
    for _ in range(10):
        loads = loadavg()
        up_before = float(open("/proc/uptime").read().split()[0])
        m = sysinfo(vk)
        up_after = float(open("/proc/uptime").read().split()[0])
        if loadavg() == loads:
            break
    assert int(m.group(2)) in range(1, 13)
    # The kernel rounds sysinfo's uptime up to the next second.
    minutes = [int(up_before) // 60, (int(up_after) + 1) // 60]
    text = m.group(5)
    g = re.fullmatch(r"(?:(\d+) days?, )?(?:(\d+) min|([ \d]\d):(\d\d)), ", text)
    assert g, text
    days = int(g.group(1) or 0)
    total_min = days * 1440 + (int(g.group(2)) if g.group(2) else int(g.group(3)) * 60 + int(g.group(4)))
    assert minutes[0] <= total_min <= minutes[1]
    for ours, theirs in zip(m.groups()[5:8], loads):
        assert abs(float(ours) - theirs) < 0.1
    if vk.emulated:
        # qemu hands a 32-bit program the host's byte counts cut to 32 bits
        # (with a unit of 1); the preloaded cases below check the table.
        return
    mem = {k: int(v.split()[0]) for k, v in
           (line.split(":", 1) for line in open("/proc/meminfo").read().splitlines())}
    assert int(m.group(9)) == mem["MemTotal"]
    assert int(m.group(14)) == mem["SwapTotal"]
    assert int(m.group(17)) == mem["MemTotal"] + mem["SwapTotal"]
    # The memory table agrees with procps free on the totals.
    free = subprocess.run(["free", "-k"], capture_output=True, text=True, check=True).stdout
    mem_line = next(x for x in free.splitlines() if x.startswith("Mem:")).split()
    assert int(mem_line[1]) == mem["MemTotal"]


FAKE = "{uptime} 42 {ram} {free} {shared} {buffers} {swap} {fswap} {unit} 98304 32768 6553"


@pytest.mark.parametrize("uptime, text", [
    (86400 + 5 * 60, "1 day, 5 min, "),
    (2 * 86400 + 3 * 3600 + 4 * 60, "2 days,  3:04, "),
    (7 * 60 + 59, "7 min, "),
    (13 * 3600, "13:00, "),
    (0, "0 min, "),
])
def test_sysinfo_uptime_text(vk, uptime, text):
    env = preload_env(vk, "sysinfo_fake", VK_SYSINFO=FAKE.format(
        uptime=uptime, ram=1, free=0, shared=0, buffers=0, swap=0, fswap=0, unit=1))
    m = sysinfo(vk, env)
    assert m.group(1) == "42"
    assert m.group(5) == text
    assert m.groups()[5:8] == ("1.50", "0.50", "0.09")


@pytest.mark.parametrize("unit, ram, free, swap, fswap, row_mem, row_swap, row_total", [
    # A unit above 1: each value times the unit, over 1024.
    (4096, 1000, 250, 500, 100, (4000, 3000, 1000, 8, 4), (2000, 1600, 400), (6000, 4600, 1400)),
    (1, 2048, 1024, 0, 0, (2, 1, 1, 0, 0), (0, 0, 0), (2, 1, 1)),
    # More KiB than 32 bits hold (16 TiB of 64 KiB pages).
    (65536, 1 << 28, 1 << 27, 0, 0, (1 << 34, 1 << 33, 1 << 33, 0, 0), (0, 0, 0),
     (1 << 34, 1 << 33, 1 << 33)),
])
def test_sysinfo_memory_table(vk, unit, ram, free, swap, fswap, row_mem, row_swap, row_total):
    shared, buffers = (2, 1) if unit == 4096 else (0, 0)
    env = preload_env(vk, "sysinfo_fake", VK_SYSINFO=FAKE.format(
        uptime=60, ram=ram, free=free, shared=shared, buffers=buffers, swap=swap, fswap=fswap,
        unit=unit))
    m = sysinfo(vk, env)
    nums = [int(x) for x in m.groups()[8:]]
    assert nums == [*row_mem, *row_swap, *row_total]


# ---- reboot and kill_init -----------------------------------------------------

@pytest.mark.parametrize("delay", ["-1", "x", "1x", "86401", "99999999999999999999", ""])
def test_reboot_refuses_a_bad_delay(vk, sandbox, delay):
    r = sandbox.run_vk(vk, "-d", delay, argv0="reboot")
    assert r.status == 1
    assert b"Usage: reboot [-d<delay>]\n\nReboot the system." in r.err


def test_reboot_without_init(vk, sandbox):
    start = time.monotonic()
    r = sandbox.run_vk(vk, "-d", "1", argv0="reboot")
    assert time.monotonic() - start >= 1
    assert (r.status, r.out, r.err) == (1, b"", b"reboot: no process killed\n")
    r = sandbox.run_vk(vk, "-q", argv0="init")
    assert (r.status, r.out, r.err) == (1, b"", b"init: no process killed\n")


def test_reboot_reaches_linuxrc(vk, box):
    box.inittab("::respawn:/bin/sleep 100\n")
    box.start(argv0="linuxrc", under_shell=True)
    box.wait_log("Starting pid")
    r = box.run_in(box.applet_cmd("reboot"), spare_term=True)
    assert (r.status, r.err) == (0, b"")
    assert box.wait_exit() == -signal.SIGHUP
    box.wait_screen(b"Please stand by while rebooting the system.")


# ---- module tools ------------------------------------------------------------

def traced(sandbox, vk, applet, *args, inject=(), trace="init_module,delete_module", cwd=None):
    """Runs APPLET under strace in the sandbox; (result, the traced calls)."""
    cmd, exe = vk.command(*args, argv0=applet)
    if exe:
        cmd = ["/bin/bash", "-c", 'exec -a "$0" "$@"', applet, exe, *cmd[1:]]
    out = sandbox.root / "trace"
    strace = ["strace", "-f", "-qq", "-o", str(out), "-s", "200", "-e", f"trace={trace}"]
    for i in inject:
        strace += ["-e", f"inject={i}"]
    # The leak checker cannot work under a tracer.
    asan = os.environ.get("ASAN_OPTIONS", "")
    if vk.emulated:
        pytest.skip("qemu answers the module calls itself: nothing reaches the kernel to inject into")
    r = sandbox.run([*strace, *cmd], cwd=cwd,
                    env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})
    lines = [re.sub(r"^\d+ +", "", x) for x in out.read_text().splitlines()] if out.exists() else []
    return r, [x for x in lines if x.startswith(("init_module", "delete_module"))]


@pytest.fixture
def module(tmp_path):
    p = tmp_path / "mod.ko"
    p.write_bytes(b"\x7fELF-not-really-a-module")
    return p


def test_insmod_passes_image_and_parameters(vk, sandbox, module):
    r, calls = traced(sandbox, vk, "insmod", module, "name=a b", "x=1",
                      inject=["init_module:retval=0"])
    assert (r.status, r.out, r.err) == (0, b"", b"")
    assert len(calls) == 1
    assert re.fullmatch(r'init_module\(0x[0-9a-f]+, 24, "\\"name=a b\\" x=1 "\) = 0 \(INJECTED\)',
                        calls[0]), calls


@pytest.mark.parametrize("error, reason", [
    ("ENOENT", "Unknown symbol in module: No such file or directory"),
    ("ESRCH", "Module has wrong symbol version: No such process"),
    ("ENOEXEC", "Invalid module format: Exec format error"),
    ("EINVAL", "Invalid parameters: Invalid argument"),
    ("EEXIST", "File exists: File exists"),
])
def test_insmod_failures(vk, sandbox, module, error, reason):
    r, _ = traced(sandbox, vk, "insmod", module, inject=[f"init_module:error={error}"])
    head, _, tail = reason.partition(": ")
    assert (r.status, r.out) == (1, b"")
    assert r.err == f"insmod: cannot insert `{module}': {head} (-1): {tail}\n".encode()


def test_insmod_file_errors(vk, sandbox, tmp_path):
    r = sandbox.run_vk(vk, argv0="insmod")
    assert r.status == 1 and b"Usage: insmod [OPTION]... MODULE [symbol=value]..." in r.err
    r = sandbox.run_vk(vk, tmp_path / "none.ko", argv0="insmod")
    assert (r.status, r.err) == (1, f"insmod: cannot open module `{tmp_path}/none.ko': "
                                    "No such file or directory\n".encode())
    empty = tmp_path / "empty.ko"
    empty.write_bytes(b"")
    r = sandbox.run_vk(vk, empty, argv0="insmod")
    assert (r.status, r.err) == (1, f"insmod: cannot mmap `{empty}': Invalid argument\n".encode())
    # This kernel has no module support at all.
    r = sandbox.run_vk(vk, tmp_path / "empty.ko", argv0="insmod")
    (tmp_path / "m.ko").write_bytes(b"x")
    r = sandbox.run_vk(vk, tmp_path / "m.ko", argv0="insmod")
    assert (r.status, r.err) == (1, f"insmod: cannot insert `{tmp_path}/m.ko': Function not "
                                    "implemented (-1): Function not implemented\n".encode())


FLAGS = r"O_NONBLOCK\|(?:O_EXCL|0x80)"


def test_rmmod_names(vk, sandbox):
    r, calls = traced(sandbox, vk, "rmmod", "/lib/modules/foo-bar.ko", "a-b.c-d", "plain",
                      inject=["delete_module:retval=0"])
    assert (r.status, r.out, r.err) == (0, b"", b"")
    names = [re.fullmatch(rf'delete_module\("(\w+)", {FLAGS}\) = 0 \(INJECTED\)', c).group(1)
             for c in calls]
    assert names == ["foo_bar", "a_b", "plain"]
    # A failure is reported with the name as given; the others are still tried.
    r, calls = traced(sandbox, vk, "rmmod", "/lib/modules/foo-bar.ko", "a-b.c-d", "plain",
                      inject=["delete_module:error=EBUSY:when=2"])
    assert len(calls) == 3
    assert (r.status, r.out) == (1, b"")
    nosys, busy = libc_strerror(errno.ENOSYS), libc_strerror(errno.EBUSY)
    assert r.err == (f"rmmod: /lib/modules/foo-bar.ko: {nosys}\n"
                     f"rmmod: a-b.c-d: {busy}\n"
                     f"rmmod: plain: {nosys}\n").encode()


def test_rmmod_all_and_usage(vk, sandbox):
    r = sandbox.run_vk(vk, "-a", argv0="rmmod")
    assert (r.status, r.err) == (1, b"rmmod: rmmod: Function not implemented\n")
    r = sandbox.run_vk(vk, argv0="rmmod")
    assert r.status == 1 and b"Usage: rmmod [OPTION]... [MODULE]..." in r.err
    # A kernel that wants names answers EFAULT to the null one: the loaded
    # modules are then read, and without a list that is a failure, not
    # "nothing to remove".
    r, calls = traced(sandbox, vk, "rmmod", "-a", inject=["delete_module:error=EFAULT"])
    assert (r.status, r.err) == (1, b"rmmod: /proc/modules: No such file or directory\n")
    assert len(calls) == 1
    assert re.fullmatch(rf"delete_module\(NULL, {FLAGS}\) = -1 EFAULT \(Bad address\) \(INJECTED\)",
                        calls[0])
    r, _ = traced(sandbox, vk, "rmmod", "-a", inject=["delete_module:retval=0"])
    assert (r.status, r.err) == (0, b"")


MODULES = ("ppp_async 20480 0 - Live 0x0000000000000000\n"
           "crc_ccitt 16384 1 ppp_async, Live 0x0000000000000000\n")


def test_lsmod_lists_proc_modules(vk, sandbox, tmp_path):
    fake = tmp_path / "fakeproc"
    fake.mkdir()
    (fake / "modules").write_text(MODULES)
    real = tmp_path / "realproc"
    real.mkdir()
    cmd, exe = vk.command(argv0="lsmod")
    if exe:
        cmd = ["/bin/bash", "-c", 'exec -a "$0" "$@"', "lsmod", exe]
    # A private /proc with the fixture; the process's own files stay reachable.
    script = (f"mount -t proc proc {real} && mount --bind {fake} /proc && "
              f"ln -s {real}/self /proc/self && ln -s {real}/$$ /proc/$$ && exec \"$@\"")
    r = sandbox.run(["/bin/sh", "-c", script, "lsmod", *cmd])
    assert (r.status, r.err) == (0, b"")
    assert r.text == "Module                  Size  Used by\n" + MODULES
    r = sandbox.run_vk(vk, argv0="lsmod")
    assert r.status == 1
    assert r.out == b"Module                  Size  Used by\n"
    assert r.err == b"lsmod: /proc/modules: No such file or directory\n"
