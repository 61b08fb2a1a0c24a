"""Helpers for the side-by-side benchmarks: timing with hyperfine, peak
memory with /usr/bin/time, and the ratio table."""

import os
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


class Context:
    def __init__(self, release, mips, links, work):
        self.release = release      # the host release binary
        self.mips = mips            # the MIPS release binary (may be None)
        self.links = links          # folder with a link per applet
        self.work = work            # scratch folder for inputs
        self.rows = []

    def link(self, name):
        return str(self.links / name)

    def ratio(self, what, ours, theirs, unit):
        global _last_spread
        r = ours / theirs if theirs else float("nan")
        spread = ""
        if _last_spread is not None:
            # A timed pair: the median of the per-pair ratios, with min and max.
            r, lo, hi = _last_spread
            spread = f" (pairs min {lo:.3f} max {hi:.3f})"
            _last_spread = None
        self.rows.append((what, ours, theirs, unit, r))
        print(f"  {what:<44} ours {ours:>12.4g} {unit:<4} peer {theirs:>12.4g} {unit:<4} ratio {r:6.3f}"
              f"{spread}", flush=True)

    def note(self, what, value):
        self.rows.append((what, value, None, "", None))
        print(f"  {what:<44} {value}", flush=True)


# min and max of the per-pair ratios of the last two-command measurement,
# printed by Context.ratio beside the median.
_last_spread = None


def _time_once(argv, shell, output):
    """Wall seconds of one run; output "null" sends standard output to
    /dev/null, "pipe" to a pipe that is read to the end."""
    start = time.perf_counter()
    if output == "pipe":
        p = subprocess.Popen(argv, shell=shell, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        while p.stdout.read(1 << 16):
            pass
        p.wait()
    else:
        subprocess.run(argv, shell=shell, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def hyperfine(commands, *, runs=None, warmup=3, shell=False, output="null", min_time=None,
              prepare=None):
    """Median seconds of each command.  The commands take turns (A B A B ...,
    never all of A before B), so the machine's drift falls on both; with two
    commands the min and max of the per-pair ratios are kept for the table.
    `prepare(i)`, when given, runs untimed before each run of command i.
    (The name stays from the first version, which ran hyperfine.)"""
    global _last_spread
    runs = runs or 10
    argvs = [c if shell else shlex.split(c) for c in commands]
    for _ in range(warmup):
        for i, a in enumerate(argvs):
            if prepare:
                prepare(i)
            _time_once(a, shell, output)
    times = [[] for _ in argvs]
    for _ in range(runs):
        for i, a in enumerate(argvs):
            if prepare:
                prepare(i)
            times[i].append(_time_once(a, shell, output))
    medians = [statistics.median(t) for t in times]
    if len(argvs) == 2:
        pair = sorted(x / y for x, y in zip(*times) if y)
        _last_spread = (statistics.median(pair), pair[0], pair[-1]) if pair else None
    else:
        _last_spread = None
    return medians


def peak_kib(argv, *, stdout=subprocess.DEVNULL, repeat=5):
    """Median peak resident size in KiB of a command (GNU time's maximum)."""
    values = []
    for _ in range(repeat):
        r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=stdout,
                           stderr=subprocess.PIPE, check=True)
        values.append(int(r.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(values)


def made_tree(root, make):
    """root, made by make(root) unless an earlier run finished making it
    (the mark is written last)."""
    if not (root / ".complete").exists():
        shutil.rmtree(root, ignore_errors=True)
        make(root)
        (root / ".complete").write_text("")
    return root


def size_of(path):
    return os.stat(path).st_size


def instructions(argv):
    """Instructions a whole run executes (valgrind's count: repeatable on a
    noisy machine, unlike times)."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    for line in r.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip())
    raise RuntimeError("no instruction count from valgrind")
