"""cat of a 256 MiB file, to /dev/null and through a pipe."""

import os

from lib import hyperfine, peak_kib


def run(ctx):
    print("cat")
    data = ctx.work / "cat-256m"
    if not data.exists() or data.stat().st_size != 256 << 20:
        with open(data, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(256):
                f.write(block)
    ours, theirs = hyperfine([f"{ctx.link('cat')} {data}", f"/bin/cat {data}"], runs=10)
    ctx.ratio("cat 256 MiB > /dev/null (median s)", ours, theirs, "s")
    ours, theirs = hyperfine([f"{ctx.link('cat')} {data}", f"/bin/cat {data}"], runs=10,
                             output="pipe")
    ctx.ratio("cat 256 MiB | pipe (median s)", ours, theirs, "s")
    ctx.ratio("cat peak memory (KiB)", peak_kib([ctx.link("cat"), str(data)]),
              peak_kib(["/bin/cat", str(data)]), "KiB")
