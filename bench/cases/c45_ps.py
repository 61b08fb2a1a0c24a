"""ps over 2,000 processes (in a pid namespace) against procps ps asked
for the same columns."""

from procns import in_namespace

PROCS = 2000


def run(ctx):
    print("ps")
    r = in_namespace(ctx, PROCS, r'''
        ours = [links + "/ps"]
        peer = ["ps", "-e", "-o", "pid,user,rss,stat,args"]
        results["time"] = hyperfine([" ".join(ours), " ".join(peer)], runs=20, output="pipe")
        results["memory"] = [peak_kib(ours), peak_kib(peer)]
    ''')
    ctx.ratio(f"ps of {PROCS:,} processes (median s)", *r["time"], "s")
    ctx.ratio(f"ps of {PROCS:,} processes peak memory (KiB)", *r["memory"], "KiB")
