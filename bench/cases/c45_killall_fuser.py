"""killall -0 NAME and fuser -m over 2,000 processes (in a pid and mount
namespace) against psmisc."""

from procns import in_namespace

PROCS = 2000


def run(ctx):
    print("killall, fuser")
    r = in_namespace(ctx, PROCS, r'''
        import shutil
        for what, ours, peer in (
                ("killall", [links + "/killall", "-0", "sleep"], ["killall", "-0", "sleep"]),
                ("fuser", [links + "/fuser", "-m", mnt], ["fuser", "-m", mnt])):
            results[what + "_time"] = hyperfine([" ".join(ours), " ".join(peer)], runs=10,
                                                output="pipe")
            results[what + "_memory"] = [peak_kib(ours), peak_kib(peer)]
    '''.replace("mnt", repr(str(ctx.work / "busy-mnt"))), mount=str(ctx.work / "busy-mnt"))
    ctx.ratio(f"killall -0 sleep, {PROCS:,} processes (median s)", *r["killall_time"], "s")
    ctx.ratio(f"killall -0 sleep peak memory (KiB)", *r["killall_memory"], "KiB")
    ctx.ratio(f"fuser -m, {PROCS:,} processes on it (median s)", *r["fuser_time"], "s")
    ctx.ratio(f"fuser -m peak memory (KiB)", *r["fuser_memory"], "KiB")
