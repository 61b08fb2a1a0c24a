"""cp -a of a tree of 5,000 files (about 50 MiB) against GNU cp -a."""

import os
import random
import shutil
import statistics

from lib import hyperfine, made_tree, peak_kib

FILES = 5000
DIRS = 50


def make_tree(root):
    """50 folders of 100 files, 0 to 20 KiB each, a few links; the same
    tree every time (fixed seed)."""
    rng = random.Random(20)
    for d in range(DIRS):
        folder = root / f"d{d:02}" / f"sub{d % 5}"
        folder.mkdir(parents=True)
        for i in range(FILES // DIRS):
            (folder / f"f{i:03}").write_bytes(rng.randbytes(rng.randint(0, 20 << 10)))
        os.symlink(f"f{d:03}", folder / "link")


def run(ctx):
    print("cp")
    src = made_tree(ctx.work / "cp-tree", make_tree)
    out = ctx.work / "cp-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    ours_cmd = f"{ctx.link('cp')} -a {src} {out}/ours"
    gnu_cmd = f"/bin/cp -a {src} {out}/gnu"

    # Each run starts from an empty destination; the removal is not timed.
    def empty(i):
        shutil.rmtree(out / ("ours", "gnu")[i], ignore_errors=True)

    ours, theirs = hyperfine([ours_cmd, gnu_cmd], runs=15, warmup=2, prepare=empty)
    ctx.ratio("cp -a 5,000 files / 50 MiB (median s)", ours, theirs, "s")

    def peak(argv, target):
        values = []
        for _ in range(5):
            shutil.rmtree(target, ignore_errors=True)
            values.append(peak_kib([*argv, str(src), str(target)], repeat=1))
        return statistics.median(values)

    ctx.ratio("cp -a peak memory (KiB)", peak([ctx.link("cp"), "-a"], out / "ours"),
              peak(["/bin/cp", "-a"], out / "gnu"), "KiB")
    shutil.rmtree(out, ignore_errors=True)
