"""A Python script as the first process of a sandbox (its own pids, mounts
and network): it starts the processes a test needs, runs our applets and
the peers side by side, and hands back what it saw as JSON.  When it ends,
the pid namespace ends with it, and every process it started too."""

import json
import textwrap

PRELUDE = r'''
import json, os, signal, subprocess, sys, time

_cfg = json.loads(sys.argv[1])
EMULATOR = _cfg["emulator"]
VARKIT = _cfg["varkit"]
TMP = _cfg["tmp"]
RESULT = {}
_children = []


def vk_cmd(applet, *args):
    args = [str(a) for a in args]
    if EMULATOR:
        return [*EMULATOR, "-0", applet, VARKIT, *args], None
    return [applet, *args], VARKIT


def _done(p, out, err):
    return {"status": p.returncode, "out": out.decode(errors="replace"),
            "err": err.decode(errors="replace")}


# The leak checker reads /proc/PID/task at exit and cannot work under
# ptrace: runs over a fixture /proc or under strace go without it.
NO_LEAK_CHECK = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def vk(applet, *args, input=b"", cwd=None, timeout=60, env=None):
    """Runs one of our applets to its end."""
    cmd, exe = vk_cmd(applet, *args)
    p = subprocess.Popen(cmd, executable=exe, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=cwd, env=env)
    out, err = p.communicate(input, timeout=timeout)
    r = _done(p, out, err)
    r["pid"] = p.pid
    return r


def run(*cmd, input=b"", cwd=None, timeout=60):
    """Runs a peer program to its end."""
    p = subprocess.Popen([str(c) for c in cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=cwd)
    out, err = p.communicate(input, timeout=timeout)
    r = _done(p, out, err)
    r["pid"] = p.pid
    return r


def spawn(*cmd, **kw):
    """Starts a process that lives until the namespace ends."""
    p = subprocess.Popen([str(c) for c in cmd], stdin=subprocess.DEVNULL, **kw)
    _children.append(p)
    return p


def keep_real_proc(fake):
    """Links the real /proc's self and sys into a fixture /proc: the
    sanitizer runtime and the emulator read their own maps there."""
    real = TMP + "/realproc"
    os.makedirs(real, exist_ok=True)
    subprocess.run(["mount", "-t", "proc", "proc", real], check=True)
    for name in ("self", "sys", "thread-self"):
        os.symlink(real + "/" + name, fake + "/" + name)


def wait_until(cond, what, timeout=20):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.01)


def stat_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def state(pid):
    s = stat_of(pid)
    return s[0] if s else None


def gone(p):
    """True once a child has ended (reaped here)."""
    return p.poll() is not None


def sleeping(p):
    return state(p.pid) == "S"


def started(p, exe):
    """True once the child runs `exe` (after its exec) and sleeps."""
    try:
        return os.readlink(f"/proc/{p.pid}/exe") == exe and state(p.pid) == "S"
    except OSError:
        return False
'''

EPILOGUE = r'''
sys.stdout.write("\n@@RESULT@@" + json.dumps(RESULT) + "\n")
sys.stdout.flush()
'''


def run_in_sandbox(sandbox, vk, body, timeout=90):
    """Runs `body` (Python, with the prelude's helpers) as the sandbox's
    first process; returns its RESULT."""
    script = sandbox.root / "driver.py"
    script.write_text(PRELUDE + textwrap.dedent(body) + EPILOGUE)
    tmp = sandbox.root / "work"
    tmp.mkdir(exist_ok=True)
    cfg = {"emulator": vk.emulator, "varkit": vk.path, "tmp": str(tmp)}
    r = sandbox.run(["/usr/bin/python3", str(script), json.dumps(cfg)], timeout=timeout)
    out = r.out.decode(errors="replace")
    assert "@@RESULT@@" in out, f"driver failed ({r.status}):\n{out}\n{r.err.decode(errors='replace')}"
    return json.loads(out.split("@@RESULT@@", 1)[1])
