"""The shell against dash: built-in work (case and assignment, a long for
list, expanded here-documents, a long script, globbing), process work
(backquotes, pipelines, an applet in a loop against dash running
/usr/bin/test), start-up and the peak memory of an interactive shell.

Both run inside one mount namespace in which our binary is bound over
/bin/sh, so our backquotes start our shell; dash runs from a copy of its
own, which the binding does not reach."""

import json
import shutil
import subprocess
import tempfile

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
}

TEST_LOOP = "for i in " + " ".join(str(i) for i in range(1000)) + "; do {test} $i = 500; done\n:\n"

INNER = r'''
import json, subprocess, sys
job = json.loads(sys.argv[1])
subprocess.run(["mount", "--bind", job["ours"], "/bin/sh"], check=True)
out = {}
for name, (a, b, runs) in job["pairs"].items():
    cmd = ["hyperfine", "-N", "--style", "none", "--export-json", job["json"], "--warmup", "3",
           "--runs", str(runs), "--output", "null", a, b]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    data = json.load(open(job["json"]))
    times = [sorted(r["times"]) for r in data["results"]]
    out[name] = [t[len(t) // 2] for t in times]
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
    mine = work / "test_loop_ours.sh"
    mine.write_text(TEST_LOOP.replace("{test} $i = 500", "[ $i = 500 ]"))
    theirs = work / "test_loop_dash.sh"
    theirs.write_text(TEST_LOOP.replace("{test}", "/usr/bin/test"))
    pairs["1000 x [ $i = 500 ] (applet / /usr/bin/test)"] = (f"{sh} {mine}", f"{dash} {theirs}", 10)
    pairs["sh -c : start-up"] = (f"{sh} -c :", f"{dash} -c :", 500)

    with tempfile.NamedTemporaryFile(suffix=".json", dir=work) as js:
        job = {"ours": ours, "pairs": pairs, "json": js.name}
        inner = work / "shell_inner.py"
        inner.write_text(INNER)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                            "/usr/bin/python3", str(inner), json.dumps(job)],
                           stdout=subprocess.PIPE, check=True)
    line = [l for l in r.stdout.decode().splitlines() if l.startswith("@@")][-1]
    results = json.loads(line[2:])
    for name, (a, b) in results.items():
        ctx.ratio(f"{name} (median s)", a, b, "s")

    # An interactive shell that reads a few commands and ends.
    cmds = work / "interactive_input"
    cmds.write_text("x=1\necho $x >/dev/null\n")
    ctx.ratio("interactive shell peak memory (KiB)",
              peak_kib(["/bin/bash", "-c", f'exec "$0" -i < {cmds}', sh]),
              peak_kib(["/bin/bash", "-c", f'exec "$0" -i < {cmds}', str(dash)]), "KiB")
