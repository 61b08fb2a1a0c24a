"""netstat -an over 10,000 sockets (in a network namespace) against
net-tools netstat -an."""

from bench_netns import in_netns

SOCKETS = 10000

HOLDER = r"""
import resource, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
keep = []
lst = socket.socket(); lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", 9000)); lst.listen(4096); keep.append(lst)
for i in range(1500):  # 3,000 connected TCP sockets
    c = socket.create_connection(("127.0.0.1", 9000)); s, _ = lst.accept(); keep += [c, s]
for i in range(3000):  # listening TCP
    s = socket.socket(); s.bind(("127.0.0.1", 20000 + i)); s.listen(1); keep.append(s)
for i in range(3000):  # UDP
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 40000 + i)); keep.append(s)
for i in range(999):   # Unix
    keep.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
open(sys.argv[1], "w").close()
time.sleep(100000)
"""


def run(ctx):
    print("netstat")
    holder = ctx.work / "netstat_holder.py"
    holder.write_text(HOLDER)
    ready = ctx.work / "netstat_ready"
    setup = f"""
        ip link set lo up
        rm -f {ready}
        /usr/bin/python3 {holder} {ready} &
        for i in $(seq 3000); do [ -e {ready} ] && break; sleep 0.02; done
        [ -e {ready} ]
    """
    r = in_netns(ctx, setup, r'''
        ours = [links + "/netstat", "-an"]
        peer = ["netstat", "-an"]
        results["time"] = hyperfine([" ".join(ours), " ".join(peer)], runs=15, output="pipe")
        results["memory"] = [peak_kib(ours), peak_kib(peer)]
    ''')
    ctx.ratio(f"netstat -an of {SOCKETS:,} sockets (median s)", *r["time"], "s")
    ctx.ratio(f"netstat -an of {SOCKETS:,} sockets peak memory (KiB)", *r["memory"], "KiB")
