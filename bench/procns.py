"""Measurements inside a fresh pid and mount namespace that holds a given
number of sleeping processes, so the process tools have a full, steady
table to walk and nothing outside is touched.  `code` runs in the
namespace with `hyperfine`, `peak_kib`, `links` and `results` at hand and
fills `results`."""

import json
import subprocess
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parent

INNER = r'''
import json, os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from lib import hyperfine, peak_kib
job = json.loads(sys.argv[2])
links = job["links"]
work = job["work"]
if job.get("mount"):
    os.makedirs(job["mount"], exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", job["mount"]], check=True)
procs = [subprocess.Popen(["sleep", "100000"], cwd=job.get("mount") or "/",
                          stdin=subprocess.DEVNULL) for _ in range(job["procs"])]
def execed(p):
    try:
        return os.readlink(f"/proc/{p.pid}/exe") == "/usr/bin/sleep"
    except OSError:
        return False
end = time.monotonic() + 120
while not all(execed(p) for p in procs):
    if time.monotonic() > end:
        raise SystemExit("the sleeping processes did not start")
    time.sleep(0.05)
results = {}
exec(job["code"])
print("@@" + json.dumps(results), flush=True)
'''


def in_namespace(ctx, procs, code, mount=None):
    job = {"procs": procs, "code": textwrap.dedent(code), "links": str(ctx.links),
           "work": str(ctx.work), "mount": mount}
    script = ctx.work / "procns_inner.py"
    script.write_text(INNER)
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--mount", "--",
                        "/usr/bin/python3", str(script), str(BENCH), json.dumps(job)],
                       stdout=subprocess.PIPE, check=True)
    out = r.stdout.decode()
    return json.loads(out.rsplit("@@", 1)[1])
