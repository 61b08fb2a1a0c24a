"""The shell against dash: built-in work (case and assignment, a long for
list, expanded here-documents, a long script, globbing), process work
(backquotes, pipelines, an expr in backquotes), the [ applet in a loop
against dash's own built-in [, start-up and the peak memory of an
interactive shell.

Both run inside one mount namespace in which our binary is bound over
/bin/sh, so our backquotes start our shell; dash runs from a copy of its
own, which the binding does not reach.  The two take turns (A B A B ...)
and each row shows the median of the per-pair ratios with their spread."""

import json
import shutil
import subprocess
from pathlib import Path

import lib
from lib import peak_kib


def _words(n, prefix="w"):
    return " ".join(f"{prefix}{i}" for i in range(n))


DIGITS = " ".join(str(i) for i in range(10))

SCRIPTS = {
    "1000 x case and assignment": f"""
for a in {DIGITS}; do for b in {DIGITS}; do for c in {DIGITS}; do
  case $a$b$c in
  *5) x=five ;;
  1*|2*) x=low ;;
  *) x=other ;;
  esac
  y=$x
done; done; done
""",
    "for over 1,000 words": f"for w in {_words(1000)}; do v=$w; done\n",
    "20 expanded here-documents": "x=value\nfor i in " + " ".join(str(i) for i in range(20))
    + "; do cat <<EOF >/dev/null\n" + "line $x $i and more text\n" * 40 + "EOF\ndone\n",
    "2,000-line script": "".join(
        f"v{i % 50}={i}\ncase $v{i % 50} in *7) w=$v{i % 50} ;; esac\n" for i in range(1000)),
    "glob over 500 files": "cd GLOBDIR; for i in 0 1 2 3 4 5 6 7 8 9; do set -- *; done\n",
    "200 backquote substitutions": "for i in " + " ".join(str(i) for i in range(200))
    + "; do x=`echo $i`; done\n",
    "200 two-stage pipelines": "for i in " + " ".join(str(i) for i in range(200))
    + "; do echo $i | cat >/dev/null; done\n",
    "while [ $i -lt 300 ] with expr": "i=0; while [ $i -lt 300 ]; do i=`expr $i + 1`; done\n",
}

TEST_LOOP = "for i in " + " ".join(str(i) for i in range(1000)) + "; do {test} $i = 500; done\n:\n"

INNER = r'''
import json, subprocess, sys
sys.path.insert(0, sys.argv[2])
import lib
job = json.loads(sys.argv[1])
subprocess.run(["mount", "--bind", job["ours"], "/bin/sh"], check=True)
out = {}
for name, (a, b, runs) in job["pairs"].items():
    medians = lib.hyperfine([a, b], runs=runs)
    out[name] = medians + list(lib._last_spread)
print("@@" + json.dumps(out))
'''


def run(ctx):
    print("shell against dash")
    work = ctx.work / "shell"
    work.mkdir(exist_ok=True)
    dash = work / "dash"
    shutil.copy2(shutil.which("dash"), dash)
    globdir = work / "globdir"
    globdir.mkdir(exist_ok=True)
    for i in range(500):
        (globdir / f"file{i:03d}.txt").touch()
    ours = str(ctx.release)
    sh = ctx.link("sh")
    pairs = {}
    for name, text in SCRIPTS.items():
        path = work / (name.replace(" ", "_").replace(",", "") + ".sh")
        path.write_text(text.replace("GLOBDIR", str(globdir)))
        runs = 20 if "backquote" in name or "pipelines" in name or "here" in name else 50
        pairs[name] = (f"{sh} {path}", f"{dash} {path}", runs)
    # Like with like: both shells run [ as they would in a script, ours
    # its applet, dash its built-in.
    loop = work / "test_loop.sh"
    loop.write_text(TEST_LOOP.replace("{test} $i = 500", "[ $i = 500 ]"))
    pairs["1000 x [ $i = 500 ] (applet / dash's built-in)"] = (f"{sh} {loop}", f"{dash} {loop}", 20)
    pairs["sh -c : start-up"] = (f"{sh} -c :", f"{dash} -c :", 300)

    job = {"ours": ours, "pairs": pairs}
    inner = work / "shell_inner.py"
    inner.write_text(INNER)
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                        "/usr/bin/python3", str(inner), json.dumps(job),
                        str(Path(lib.__file__).parent)],
                       stdout=subprocess.PIPE, check=True)
    line = [l for l in r.stdout.decode().splitlines() if l.startswith("@@")][-1]
    results = json.loads(line[2:])
    for name, (a, b, mid, lo, hi) in results.items():
        lib._last_spread = (mid, lo, hi)
        ctx.ratio(f"{name} (median s)", a, b, "s")

    # An interactive shell that reads a few commands and ends.
    cmds = work / "interactive_input"
    cmds.write_text("x=1\necho $x >/dev/null\n")
    ctx.ratio("interactive shell peak memory (KiB)",
              peak_kib(["/bin/bash", "-c", f'exec "$0" -i < {cmds}', sh]),
              peak_kib(["/bin/bash", "-c", f'exec "$0" -i < {cmds}', str(dash)]), "KiB")
