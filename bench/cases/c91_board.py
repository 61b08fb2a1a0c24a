"""The firmware on the emulated MIPS board (board/, a real big-endian
kernel): time from qemu's start to the console's invitation (median of
3), memory at idle (MemTotal - MemFree, and each daemon's private and
shared resident memory), the start of a program measured where it is
paid (1,000 runs of true, of /bin/true and of sh -c : from a shell loop
on the board, less the empty loop; true runs inside the shell, /bin/true
is started as a program), and the sizes of the image and the kernel against
the flash budget.  There is no peer: the MIPS box's figures (c90) are
printed beside these."""

import importlib.machinery
import importlib.util
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from lib import ROOT

sys.path.insert(0, str(ROOT / "tests" / "board"))
from board_console import BUILD, Board  # noqa: E402

BOOTS = 3
DAEMONS = ("init", "mgmt-standin", "syslogd", "klogd", "tftpd-launch", "quayd-listen", "quayd")
DIGITS = "0 1 2 3 4 5 6 7 8 9"
LOOP = f"for a in {DIGITS}; do for b in {DIGITS}; do for c in {DIGITS}; do {{}}; done; done; done"


def mkimage():
    loader = importlib.machinery.SourceFileLoader("mkimage", str(ROOT / "board" / "mkimage"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("mkimage", loader))
    loader.exec_module(module)
    return module


def loop_seconds(board, body):
    """Seconds of 1,000 passes of body (the console's round trip is in
    the empty loop too)."""
    start = time.monotonic()
    board.out(LOOP.format(body), timeout=600)
    return time.monotonic() - start


def memory(board):
    info = dict(re.findall(r"^(\w+):\s+(\d+) kB", board.out("cat /proc/meminfo"), re.M))
    used = int(info["MemTotal"]) - int(info["MemFree"])
    daemons = {}
    listing = board.out("for p in /proc/[0-9]*; do echo $p `cat $p/comm`; done")
    for line in listing.splitlines():
        words = line.split()
        if len(words) != 2 or words[1] not in DAEMONS or words[1] in daemons:
            continue
        status = board.out(f"cat {words[0]}/status")
        kib = dict(re.findall(r"^(Rss\w+):\s+(\d+) kB", status, re.M))
        daemons[words[1]] = (int(kib.get("RssAnon", 0)),
                             int(kib.get("RssFile", 0)) + int(kib.get("RssShmem", 0)))
    return int(info["MemTotal"]), used, daemons


def run(ctx):
    print("c91 board")
    subprocess.run(["cmake", "--preset", "mips"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "mips"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([str(ROOT / "board" / "make"), str(BUILD), str(ROOT / "build" / "mips")],
                   check=True, stdout=subprocess.DEVNULL)
    work = Path(tempfile.mkdtemp(prefix="c91-", dir=ctx.work))

    boots = []
    for i in range(BOOTS + 1):
        board = Board(work, flash=work / "flash.img")
        try:
            took = board.login()
            if i:   # the first start makes the flash; it is not counted
                boots.append(took)
            if i == BOOTS:
                time.sleep(3)   # the daemons settle
                total, used, daemons = memory(board)
                empty = loop_seconds(board, ":")
                true = loop_seconds(board, "true")
                started = loop_seconds(board, "/bin/true")
                sh = loop_seconds(board, "sh -c :")
        finally:
            board.close()
    boot = statistics.median(boots)
    ctx.note("board: qemu start to the console's invitation",
             f"{boot:.2f} s (median of {BOOTS}: {', '.join(f'{b:.2f}' for b in boots)})")
    if os.geteuid() == 0:
        from cases import c90_box
        box = c90_box.measure(ctx, "MIPS", "mips", True)
        ctx.ratio("boot, board / MIPS box", boot, box[0], "s")
    ctx.note("board: memory in use at idle (MemTotal - MemFree)",
             f"{used} KiB of {total} KiB")
    for name, (private, shared) in daemons.items():
        ctx.note(f"board: {name} resident", f"{private} KiB private, {shared} KiB shared")
    ctx.note("board: true (inside the shell), per run", f"{(true - empty):.2f} ms")
    ctx.note("board: /bin/true (a started program), per run", f"{(started - empty):.2f} ms")
    ctx.note("board: sh -c :, per run", f"{(sh - empty):.2f} ms")
    image = (BUILD / "root.cpio.gz").stat().st_size
    budget = mkimage().FLASH_BUDGET
    ctx.note("board: firmware image (root.cpio.gz)",
             f"{image // 1024} KiB, {100 * image / budget:.0f}% of {budget // 1024} KiB")
    kernel = BUILD / "vmlinux"
    stripped = work / "vmlinux.stripped"
    subprocess.run(["mips-linux-gnu-strip", "-o", str(stripped), str(kernel)], check=True)
    ctx.note("board: kernel (vmlinux, stripped)",
             f"{kernel.stat().st_size // 1024} KiB ({stripped.stat().st_size // 1024} KiB)")
