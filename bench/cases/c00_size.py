"""Size of the stripped release binaries and what they hold."""

import subprocess

from lib import size_of


def run(ctx):
    print("size")
    ctx.note("varkit x86_64 (stripped, bytes)", size_of(ctx.release))
    if ctx.mips:
        ctx.note("varkit MIPS big-endian (stripped, bytes)", size_of(ctx.mips))
    listing = subprocess.run([ctx.release], capture_output=True).stderr.decode()
    names = listing.split("Currently defined functions:\n", 1)[1]
    applets = [n.strip(",") for n in names.split() if n.strip(",")]
    ctx.note(f"applets ({len(applets)})", " ".join(applets))
