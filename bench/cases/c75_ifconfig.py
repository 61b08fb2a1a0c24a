"""ifconfig -a over 200 interfaces (in a network namespace) against
net-tools ifconfig -a."""

from bench_netns import in_netns

PAIRS = 100


def run(ctx):
    print("ifconfig")
    setup = f"""
        ip link set lo up
        i=0
        while [ $i -lt {PAIRS} ]; do
            ip link add a$i type veth peer name b$i
            ip addr add 10.$((i / 250)).$((i % 250)).1/24 dev a$i
            ip link set a$i up
            i=$((i + 1))
        done
    """
    r = in_netns(ctx, setup, r'''
        ours = [links + "/ifconfig", "-a"]
        peer = ["ifconfig", "-a"]
        results["time"] = hyperfine([" ".join(ours), " ".join(peer)], runs=20, output="pipe")
        results["memory"] = [peak_kib(ours), peak_kib(peer)]
    ''')
    ctx.ratio(f"ifconfig -a of {2 * PAIRS + 1} interfaces (median s)", *r["time"], "s")
    ctx.ratio(f"ifconfig -a of {2 * PAIRS + 1} interfaces peak memory (KiB)", *r["memory"], "KiB")
