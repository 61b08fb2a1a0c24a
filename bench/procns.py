"""Measurements inside a fresh pid and mount namespace that holds a given
number of sleeping processes, so the process tools have a full, steady
table to walk and nothing outside is touched.  `code` runs in the
namespace with `hyperfine`, `peak_kib`, `links` and `results` at hand and
fills `results`."""

from nsrun import run_in_namespaces

PRELUDE = r'''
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
'''


def in_namespace(ctx, procs, code, mount=None):
    return run_in_namespaces(ctx, "procns", ["--pid", "--fork", "--mount-proc", "--mount"],
                             PRELUDE, {"procs": procs, "code": code, "mount": mount})
