"""test and expr: a shell loop calls them once per turn, so what counts is
the cost of one call; and a pattern match over a long text."""

import shutil

from lib import hyperfine, instructions, peak_kib


def run(ctx):
    print("test and expr")
    data = ctx.work / "test-file"
    data.write_bytes(b"x\n")
    long_text = "a" * 100000 + "b"

    cases = [
        ("test -f FILE -a 3 -gt 2", [ctx.link("test"), "-f", str(data), "-a", "3", "-gt", "2"],
         ["/usr/bin/test", "-f", str(data), "-a", "3", "-gt", "2"]),
        ("expr 3 + 4 * 2", [ctx.link("expr"), "3", "+", "4", "*", "2"],
         ["/usr/bin/expr", "3", "+", "4", "*", "2"]),
        ("expr substr + index + length", [ctx.link("expr"), "substr", "hello", "2", "3", "=",
                                          "ell", "&", "index", "hello", "l", "+", "length", "x"],
         ["/usr/bin/expr", "substr", "hello", "2", "3", "=", "ell", "&", "index", "hello", "l",
          "+", "length", "x"]),
    ]
    for what, ours, theirs in cases:
        t_ours, t_theirs = hyperfine([" ".join(_quote(a) for a in ours),
                                      " ".join(_quote(a) for a in theirs)], runs=500, warmup=20)
        ctx.ratio(f"{what} (median s)", t_ours, t_theirs, "s")
        if shutil.which("valgrind"):
            ctx.ratio(f"{what} (instructions)", instructions(ours), instructions(theirs), "")

    ours = [ctx.link("expr"), long_text, ":", r"\(a*\)b"]
    theirs = ["/usr/bin/expr", long_text, ":", r"\(a*\)b"]
    t_ours, t_theirs = hyperfine([" ".join(_quote(a) for a in ours),
                                  " ".join(_quote(a) for a in theirs)], runs=50)
    ctx.ratio("expr 100 kB : \\(a*\\)b (median s)", t_ours, t_theirs, "s")
    ctx.ratio("expr 100 kB match peak memory (KiB)", peak_kib(ours), peak_kib(theirs), "KiB")


def _quote(arg):
    return "'" + arg.replace("'", "'\\''") + "'"
