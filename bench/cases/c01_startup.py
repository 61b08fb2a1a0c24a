"""Start-up: dispatch must cost nothing measurable."""

import shutil

from lib import hyperfine, instructions


def run(ctx):
    print("start-up")
    ours_name, ours_link, theirs = hyperfine(
        [f"{ctx.release} true", ctx.link("true"), "/bin/true"], runs=1000, warmup=50)
    ctx.ratio("varkit true vs /bin/true (median s)", ours_name, theirs, "s")
    ctx.ratio("true link vs /bin/true (median s)", ours_link, theirs, "s")
    if shutil.which("valgrind"):
        peer = instructions(["/bin/true"])
        ctx.ratio("varkit true vs /bin/true (instructions)",
                  instructions([str(ctx.release), "true"]), peer, "")
        ctx.ratio("true link vs /bin/true (instructions)", instructions([ctx.link("true")]), peer, "")
