#!/usr/bin/python3
"""Side-by-side benchmarks of varkit against its peers.

  bench/run.py            every case
  bench/run.py cat size   the cases whose names contain these words
  bench/run.py --one-cpu cat
                          everything pinned to one CPU (a pipe's two ends
                          then share it, as on the device)

Builds the host and MIPS release binaries first, lays out one link per
applet, and prints for each measurement ours, the peer's and the ratio
(ours / peer).  Ratios from one run hold on a noisy machine; absolute times
do not.  Each case runs in a process of its own; a failed case is reported
with the end of its errors, the run goes on, and its status is 1.
"""

import importlib
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from lib import ROOT, Context  # noqa: E402


def build(preset, target=None):
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    cmd = ["cmake", "--build", "--preset", preset]
    if target:
        cmd += ["--target", target]
    subprocess.run(cmd, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


PACKAGES = ["rsyslog", "cmake", "ninja-build", "g++", "g++-mips-linux-gnu", "hyperfine", "valgrind", "time",
            "dpkg-dev", "zlib1g-dev", "libxcrypt-source", "googletest",
            "coreutils", "procps", "psmisc", "util-linux", "iproute2", "net-tools", "iputils-ping"]


def run_case(name):
    """The child's side: one case, in a process of its own."""
    release = Path(os.environ["VK_BENCH_RELEASE"])
    mips = Path(os.environ["VK_BENCH_MIPS"]) if os.environ.get("VK_BENCH_MIPS") else None
    work = Path(os.environ["VK_BENCH_WORK"])
    ctx = Context(release, mips, work / "links", work)
    importlib.import_module(f"cases.{name}").run(ctx)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--case":
        run_case(sys.argv[2])
        return
    subprocess.run([str(ROOT / "scripts" / "need-packages"), *PACKAGES], check=True)
    build("release")
    release = ROOT / "build" / "release" / "core" / "varkit"
    mips = None
    try:
        build("mips")
        mips = ROOT / "build" / "mips" / "core" / "varkit"
    except subprocess.CalledProcessError:
        print("(no MIPS build: the cross compiler is missing)")
    work = ROOT / "build" / "bench"
    links = work / "links"
    links.mkdir(parents=True, exist_ok=True)
    listing = subprocess.run([release], capture_output=True).stderr.decode()
    names = listing.split("Currently defined functions:\n", 1)[1]
    for name in (n.strip(",") for n in names.split()):
        if name:
            link = links / name
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to(release)
    wanted = [w for w in sys.argv[1:] if w != "--one-cpu"]
    if "--one-cpu" in sys.argv[1:]:
        cpu = max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})
        print(f"(pinned to CPU {cpu})")
    env = dict(os.environ, VK_BENCH_RELEASE=str(release), VK_BENCH_MIPS=str(mips or ""),
               VK_BENCH_WORK=str(work))
    failed = []
    for path in sorted((Path(__file__).parent / "cases").glob("c*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        # Each case in a process of its own: what one case sets (the
        # environment, a folder, imported modules) or leaves behind does
        # not reach the next, and a failed case is reported while the run
        # goes on.  Its standard output is the table; its errors are shown
        # only when it fails.
        r = subprocess.run([sys.executable, __file__, "--case", path.stem], env=env, cwd=ROOT,
                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            failed.append(path.stem)
            tail = r.stderr.decode(errors="replace").splitlines()[-12:]
            print(f"  FAILED: {path.stem} (status {r.returncode})", flush=True)
            for line in tail:
                print(f"    {line}", flush=True)
    if failed:
        print(f"{len(failed)} case(s) failed: {' '.join(failed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
