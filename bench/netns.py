"""Measurements inside a fresh network and mount namespace, set up by a
shell text first (interfaces, a peer namespace, sockets), so the network
tools have a full, steady table and nothing outside is touched.  `code`
runs in the namespace with `hyperfine`, `peak_kib`, `cpu_seconds`,
`links` and `results` at hand and fills `results`."""

import json
import subprocess
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parent

INNER = r'''
import json, os, resource, statistics, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from lib import hyperfine, peak_kib
job = json.loads(sys.argv[2])
links = job["links"]
work = job["work"]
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


results = {}
exec(job["code"])
print("@@" + json.dumps(results), flush=True)
'''


def in_netns(ctx, setup, code):
    job = {"setup": textwrap.dedent(setup), "code": textwrap.dedent(code),
           "links": str(ctx.links), "work": str(ctx.work)}
    script = ctx.work / "netns_inner.py"
    script.write_text(INNER)
    # The script is the first process of its own pid namespace: whatever the
    # set-up started ends with it.
    r = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                        "--mount-proc", "--",
                        "/usr/bin/python3", str(script), str(BENCH), json.dumps(job)],
                       stdout=subprocess.PIPE, check=True)
    out = r.stdout.decode()
    return json.loads(out.rsplit("@@", 1)[1])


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
