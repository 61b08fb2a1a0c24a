"""ping -c 3 to a peer namespace against iputils ping -c 3: processor time
and peak memory (the wall time is the interval's)."""

from bench_netns import PEER, in_netns


def run(ctx):
    print("ping")
    r = in_netns(ctx, PEER, r'''
        # The management log stays out of this machine's /var/log.
        os.environ["TRAL_LOG"] = "none"
        ours = [links + "/ping", "-c", "3", "10.9.0.2"]
        peer = ["ping", "-c", "3", "10.9.0.2"]
        cpu = {"ours": [], "peer": []}
        for _ in range(5):  # alternating, so drift cancels
            cpu["ours"].append(cpu_seconds(ours, repeat=1))
            cpu["peer"].append(cpu_seconds(peer, repeat=1))
        import statistics
        results["cpu"] = [statistics.median(cpu["ours"]), statistics.median(cpu["peer"])]
        results["memory"] = [peak_kib(ours, repeat=3), peak_kib(peer, repeat=3)]
    ''')
    ctx.ratio("ping -c 3 processor time (median s)", *r["cpu"], "s")
    ctx.ratio("ping -c 3 peak memory (KiB)", *r["memory"], "KiB")
