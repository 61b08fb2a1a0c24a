"""Helpers for the side-by-side benchmarks: timing with hyperfine, peak
memory with /usr/bin/time, and the ratio table."""

import json
import os
import statistics
import subprocess
import tempfile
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
        r = ours / theirs if theirs else float("nan")
        self.rows.append((what, ours, theirs, unit, r))
        print(f"  {what:<44} ours {ours:>12.4g} {unit:<4} peer {theirs:>12.4g} {unit:<4} ratio {r:6.3f}",
              flush=True)

    def note(self, what, value):
        self.rows.append((what, value, None, "", None))
        print(f"  {what:<44} {value}", flush=True)


def hyperfine(commands, *, runs=None, warmup=3, shell=False, output="null", min_time=None):
    """Median seconds of each command, all measured in one hyperfine run
    (interleaved by hyperfine's own order, side by side)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = ["hyperfine", "--style", "none", "--export-json", out.name, "--warmup", str(warmup),
               "--output", output]
        if not shell:
            cmd += ["-N"]
        if runs:
            cmd += ["--runs", str(runs)]
        cmd += commands
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    return [statistics.median(r["times"]) for r in data["results"]]


def peak_kib(argv, *, stdout=subprocess.DEVNULL, repeat=5):
    """Median peak resident size in KiB of a command (GNU time's maximum)."""
    values = []
    for _ in range(repeat):
        r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=stdout,
                           stderr=subprocess.PIPE, check=True)
        values.append(int(r.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(values)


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
