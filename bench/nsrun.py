"""Runs measuring code as the first process of fresh namespaces, so that
whatever its set-up starts ends with it and nothing outside is touched.
The inner script has `hyperfine`, `peak_kib`, `job`, `links`, `work` and
`results` at hand; its own set-up text (`prelude`) runs before `code`,
which fills `results`."""

import json
import subprocess
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parent

HEAD = r'''
import json, os, resource, statistics, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from lib import hyperfine, peak_kib
job = json.loads(sys.argv[2])
links = job["links"]
work = job["work"]
'''

TAIL = r'''
results = {}
exec(job["code"])
print("@@" + json.dumps(results), flush=True)
'''


def run_in_namespaces(ctx, name, unshare, prelude, job):
    """Runs `prelude` and then job["code"] under `unshare` (its options)
    and returns the results the code filled."""
    job = dict(job, code=textwrap.dedent(job["code"]), links=str(ctx.links), work=str(ctx.work))
    script = ctx.work / f"{name}_inner.py"
    script.write_text(HEAD + prelude + TAIL)
    r = subprocess.run(["unshare", *unshare, "--",
                        "/usr/bin/python3", str(script), str(BENCH), json.dumps(job)],
                       stdout=subprocess.PIPE, check=True)
    out = r.stdout.decode()
    return json.loads(out.rsplit("@@", 1)[1])
