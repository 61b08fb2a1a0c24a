"""The device in a box (scripts/box), host release and MIPS release: time
from the start of the box to the console's prompt, the memory of all the
box's processes once it idles (proportional set size, so the shared
binary counts once), and the size of the whole root file system (stripped
programs, the libraries they load, /etc).  There is no peer: the MIPS
figures are set against the host's."""

import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from lib import ROOT

PROMPT = b"Please press Enter to activate this console. "
BOOTS = 3
TARGETS = ["varkit", "mgmt-standin"]


def install(preset, dest):
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset, "--target", *TARGETS], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--install", str(ROOT / "build" / preset)], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "DESTDIR": str(dest)})


def tree_size(root):
    """Bytes of our programs and files, and of the C library the box
    carries (everything below /lib and /lib64)."""
    ours = libs = 0
    for p in root.rglob("*"):
        if p.is_file() and not p.is_symlink():
            if p.relative_to(root).parts[0] in ("lib", "lib64"):
                libs += p.stat().st_size
            else:
                ours += p.stat().st_size
    return ours, libs


def box_pss_kib(init_pid):
    """Sum of the proportional set sizes of the processes in init's pid
    namespace."""
    ns = os.stat(f"/proc/{init_pid}/ns/pid").st_ino
    total = 0
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if os.stat(proc / "ns" / "pid").st_ino != ns:
                continue
            for line in (proc / "smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            continue
    return total


def boot_once(root, mips, work):
    """Seconds to the console prompt and the idle PSS of one boot."""
    master, slave = pty.openpty()
    pid_file = work / "init.pid"
    pid_file.unlink(missing_ok=True)
    cmd = ["unshare", "--net", "--", str(ROOT / "scripts" / "box"), "--flash", str(work / "flash"),
           "--pid-file", str(pid_file), *(["--mips"] if mips else []), str(root)]
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                         env={"PATH": os.environ["PATH"], "TERM": "vt102"})
    os.close(slave)
    seen = b""
    try:
        deadline = start + 120
        while PROMPT not in seen:
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError(f"the box did not boot: {seen[-400:]!r}")
            if select.select([master], [], [], 0.05)[0]:
                seen += os.read(master, 65536)
        boot = time.monotonic() - start
        time.sleep(2)   # the daemons settle
        pss = box_pss_kib(int(pid_file.read_text()))
        return boot, pss
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        os.close(master)


def measure(ctx, name, preset, mips):
    work = Path(tempfile.mkdtemp(prefix="c90-", dir=ctx.work))
    root = work / "root"
    (work / "flash").mkdir()
    install(preset, root)
    # The first boot places the libraries; it is not counted.
    boot_once(root, mips, work)
    runs = [boot_once(root, mips, work) for _ in range(BOOTS)]
    boot = statistics.median(r[0] for r in runs)
    pss = statistics.median(r[1] for r in runs)
    ours, libs = tree_size(root)
    shutil.rmtree(work)
    size = ours + libs
    ctx.note(f"box {name}: boot to the console prompt", f"{boot:.2f} s")
    ctx.note(f"box {name}: idle PSS of all processes", f"{pss} KiB")
    ctx.note(f"box {name}: root file system", f"{size // 1024} KiB ({ours // 1024} KiB ours, "
             f"{libs // 1024} KiB C library)")
    return boot, pss, size


def run(ctx):
    print("c90 box")
    if os.geteuid() != 0:
        print("  (skipped: the box needs root)")
        return
    host = measure(ctx, "host", "release", False)
    if ctx.mips is None:
        return
    mips = measure(ctx, "MIPS", "mips", True)
    ctx.ratio("box boot, MIPS / host", mips[0], host[0], "s")
    ctx.ratio("box idle PSS, MIPS / host", mips[1], host[1], "KiB")
    ctx.ratio("box root size, MIPS / host", mips[2], host[2], "B")
