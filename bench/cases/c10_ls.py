"""ls: a directory of 100,000 files in the long form and as names only
(one per line, output not a terminal), and ls -lR /usr/share, side by side
with GNU ls."""

import os

from lib import hyperfine, peak_kib

GNU_LS = "/bin/ls"
FILES = 100_000


def directory(ctx):
    d = ctx.work / "ls-100k"
    if (d / f"file-{FILES - 1:06d}.dat").exists():
        return d
    d.mkdir(exist_ok=True)
    for i in range(FILES):
        with open(d / f"file-{i:06d}.dat", "wb") as f:
            f.write(b"x" * (i % 5000))
    return d


def run(ctx):
    print("ls")
    # Both programs in the plain locale and a fixed zone.
    os.environ.update(LC_ALL="C", TZ="UTC0")
    d = directory(ctx)
    ours = ctx.link("ls")
    cases = [
        (f"ls -l of {FILES:,} files", ["-l", str(d)]),
        (f"ls of {FILES:,} files", [str(d)]),
        ("ls -lR /usr/share", ["-lR", "/usr/share"]),
    ]
    for what, args in cases:
        mine, peer = hyperfine([" ".join([ours, *args]), " ".join([GNU_LS, *args])], runs=10,
                               output="pipe")
        ctx.ratio(f"{what} (median s)", mine, peer, "s")
        ctx.ratio(f"{what} peak memory (KiB)", peak_kib([ours, *args]),
                  peak_kib([GNU_LS, *args]), "KiB")
