"""Measurements inside a fresh network and mount namespace, set up by a
shell text first (interfaces, a peer namespace, sockets), so the network
tools have a full, steady table and nothing outside is touched.  `code`
runs in the namespace with `hyperfine`, `peak_kib`, `cpu_seconds`,
`links` and `results` at hand and fills `results`."""

import textwrap

from nsrun import run_in_namespaces

PRELUDE = r'''
subprocess.run(["/bin/sh", "-c", job["setup"]], check=True)


def cpu_seconds(argv, repeat=5):
    """Median user + system seconds of a command (its own rusage)."""
    values = []
    for _ in range(repeat):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        if status != 0:
            raise SystemExit(f"{argv} failed: {status}")
        values.append(ru.ru_utime + ru.ru_stime)
    return statistics.median(values)
'''


def in_netns(ctx, setup, code):
    # The script is the first process of its own pid namespace: whatever the
    # set-up started ends with it.
    return run_in_namespaces(ctx, "netns", ["--net", "--mount", "--pid", "--fork", "--kill-child",
                                            "--mount-proc"],
                             PRELUDE, {"setup": textwrap.dedent(setup), "code": code})


PEER = """
ip link set lo up
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add peer
ip link add v0 type veth peer name v1 netns peer
ip addr add 10.9.0.1/24 dev v0
ip link set v0 up
ip -n peer addr add 10.9.0.2/24 dev v1
ip -n peer link set v1 up
for i in $(seq 100); do ip link show v0 | grep -q LOWER_UP && break; sleep 0.02; done
"""
