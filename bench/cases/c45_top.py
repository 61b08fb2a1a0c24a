"""One top screen over 2,000 processes (in a pid namespace) against procps
top -b -n1: processor time and peak memory of the run up to the end of the
first screen (ours keeps running after it and is ended then)."""

from procns import in_namespace

PROCS = 2000


def run(ctx):
    print("top")
    r = in_namespace(ctx, PROCS, r'''
        import select, signal, statistics

        # GNU time holds the peak memory (a child forked from this Python
        # would inherit its size); wait4 on it gives the processor time.
        def timed(argv, stdout):
            report = work + "/top-time"
            return subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report, *argv],
                                    stdout=stdout), report

        def usage_of(p, report):
            _, _, ru = os.wait4(p.pid, 0)
            with open(report) as f:
                peak = int(f.read().split()[-1])
            return ru.ru_utime + ru.ru_stime, peak

        def ours_once():
            p, report = timed([links + "/top"], subprocess.PIPE)
            out = b""
            # A screen is whole with its 20 rows after the header.
            while out.count(b"\n") < 4 + 20:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                os.kill(int(f.read().split()[0]), signal.SIGKILL)
            p.stdout.close()
            return usage_of(p, report)

        def peer_once():
            p, report = timed(["top", "-b", "-n1"], subprocess.DEVNULL)
            return usage_of(p, report)

        cpu, mem = [], []
        for _ in range(7):
            (oc, om), (pc, pm) = ours_once(), peer_once()
            cpu.append((oc, pc))
            mem.append((om, pm))
        results["cpu"] = [statistics.median(c[0] for c in cpu), statistics.median(c[1] for c in cpu)]
        results["memory"] = [statistics.median(m[0] for m in mem), statistics.median(m[1] for m in mem)]
    ''')
    ctx.ratio(f"top screen of {PROCS:,} processes (median CPU s)", *r["cpu"], "s")
    ctx.ratio(f"top screen peak memory (KiB)", *r["memory"], "KiB")
