"""rm -rf of a tree of 5,000 files (50 folders of 100) against
GNU rm -rf; each run removes a fresh copy of the tree, made untimed."""

import shutil
import subprocess

from lib import hyperfine, made_tree, peak_kib
from cases.c21_chmod import make_tree


def run(ctx):
    print("rm")
    template = made_tree(ctx.work / "rm-template", make_tree)
    targets = [ctx.work / "rm-ours", ctx.work / "rm-gnu"]

    def fresh(i):
        shutil.rmtree(targets[i], ignore_errors=True)
        subprocess.run(["/bin/cp", "-a", str(template), str(targets[i])], check=True)

    ours = [ctx.link("rm"), "-rf", str(targets[0])]
    gnu = ["/bin/rm", "-rf", str(targets[1])]
    mine, peer = hyperfine([" ".join(ours), " ".join(gnu)], runs=15, prepare=fresh)
    ctx.ratio("rm -rf of 5,000 files (median s)", mine, peer, "s")
    fresh(0)
    fresh(1)
    ctx.ratio("rm -rf peak memory (KiB)", peak_kib(ours, repeat=1), peak_kib(gnu, repeat=1), "KiB")
