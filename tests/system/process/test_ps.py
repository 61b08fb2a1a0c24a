"""ps against procps ps in a pid namespace with known processes, and over a
fixture /proc (kernel threads, private daemons, the PPP password)."""

import re

import pytest

from nsdriver import run_in_sandbox

KNOWN = r'''
import shutil
odd = os.path.join(TMP, "a) b")
shutil.copy("/bin/sleep", odd)
plain = spawn("sleep", "1000")
niced = spawn("nice", "-n", "5", "sleep", "1000")
nobody = spawn("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "1000")
paren = spawn(odd, "1000")
longline = spawn("sleep", "1000", *(["1"] * 40))
parent = spawn("sh", "-c", "sleep 0 & exec sleep 1000")
for p in (plain, niced, nobody, longline, parent):
    wait_until(lambda: started(p, "/usr/bin/sleep"), "sleep to start")
wait_until(lambda: started(paren, odd), "the odd name to start")

def zombies():
    return [int(d) for d in os.listdir("/proc") if d.isdigit()
            and (stat_of(d) or ["", ""])[0] == "Z" and int(stat_of(d)[1]) == parent.pid]
wait_until(lambda: zombies(), "the zombie")
RESULT["zombie"] = zombies()[0]
RESULT["paren"] = paren.pid
RESULT["ours"] = vk("ps")
RESULT["procps"] = run("ps", "-e", "-ww", "-o", "pid=,euser=,rss=,stat=,args=")
page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
RESULT["stat_rss"] = {d: int(stat_of(d)[21]) * page_kib for d in os.listdir("/proc")
                      if d.isdigit() and stat_of(d)}
'''


def parse_ours(text):
    lines = text.splitlines()
    assert lines[0] == "  PID  Uid     VmSize Stat Command"
    rows = {}
    for line in lines[1:]:
        assert len(line) <= 79, line
        m = re.match(r"^([ \d]{5}) (.{8}) ([ \d]{6}) (.{3}) (.*)$", line)
        assert m, line
        rows[int(m[1])] = {"user": m[2].rstrip(), "rss": int(m[3] or 0) if m[3].strip() else 0,
                           "state": m[4], "cmd": m[5]}
    return rows


def test_ps_agrees_with_procps(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, KNOWN)
    ours, theirs = r["ours"], r["procps"]
    assert (ours["status"], ours["err"]) == (0, ""), ours
    rows = parse_ours(ours["out"])
    peer = {}
    for line in theirs["out"].splitlines():
        pid, user, rss, stat, rest = line.split(None, 4)
        peer[int(pid)] = (user, int(rss), stat, rest)
    # Each lists itself; everything else is the same set of processes.
    assert set(rows) - {ours["pid"]} == set(peer) - {theirs["pid"]}
    for pid, (user, rss, stat, rest) in peer.items():
        if pid == theirs["pid"]:
            continue
        row = rows[pid]
        assert row["user"] == user[:8], (pid, row, user)
        if pid == 1:
            continue  # the driver itself, busy between the two runs
        # The stat file's resident count; procps takes the exact sum of the
        # status file, which this kernel's per-processor counters may leave
        # behind the stat file's by a batch.
        assert row["rss"] == r["stat_rss"][str(pid)], (pid, row, rss)
        assert row["state"][0] == stat[0]
        assert (row["state"][2] == "N") == ("N" in stat)
        assert (row["state"][2] == "<") == ("<" in stat)
        if pid == r["zombie"]:
            # No W flag for a zombie; its nice flag is compared above (a
            # niced test run makes a niced zombie).
            assert row["state"][:2] == "Z "
            assert row["cmd"] == "[sleep]"
        else:
            room = 79 - 26
            assert row["cmd"].rstrip() == rest[:room].rstrip(), (pid, row, rest)
    users = {rows[p]["user"] for p in rows}
    assert {"root", "nobody"} <= users


# pid, owner, stat text after the name, command name, command line bytes, expected command
PAGE_KIB = 4
FIXTURE = [
    (1, 0, "S 0 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1 100 25", "init", b"init\0", "init "),
    (2, 0, "S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0", "kthreadd", b"", "[kthreadd]"),
    (300, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 10", "pppd",
     b"pppd\0-p\0secret\0call\0isp\0", "pppd -p ****** call isp "),
    (301, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 10", "httpd",
     b"httpd\0-k\0topsecret\0", "httpd"),
    (302, 4000, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 10", "sleep",
     b"sleep\0" + b"x" * 200 + b"\0", "sleep " + "x" * 47),
    (303, 0, "R 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 -5 1 0 1 100 2561", "a) b", b"a) b\0", "a) b "),
    (304, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 10", "pppd",
     b"/usr/sbin/pppd\0file\0/etc/ppp/options.wan\0-p\0verylongpassword\0", None),
    (305, 0, "Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 3 1 0 1 0 0", "gone", b"", "[gone]"),
    (306, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 0", "telnetd-extra",
     b"telnetd-extra\0-l\0/bin/sh\0", "telnetd-extra"),
    (307, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 0", "new\nline",
     b"/bin/x\nwith\ttab\n", "/bin/x with tab"),
    # A name that would drive the terminal (clear the screen, set its title).
    (308, 0, "Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0", "e\x1b[2J\x1b]0;t\x07\x7f",
     b"", "[e?[2J?]0;t??]"),
    (309, 0, "S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 100 0", "httpd\x1b[2J",
     b"httpd\0", "httpd?[2J"),
]

FIXTURE_PROC = r'''
import subprocess
fixture = json.loads(os.environ["PROC_FIXTURE"])
os.makedirs(TMP + "/fake", exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", TMP + "/fake"], check=True)
for pid, uid, rest, comm, cmdline, _ in fixture:
    d = f"{TMP}/fake/{pid}"
    os.mkdir(d)
    with open(d + "/stat", "w") as f:
        f.write(f"{pid} ({comm}) {rest}\n")
    with open(d + "/cmdline", "wb") as f:
        f.write(cmdline.encode("latin-1"))
    os.chown(d, uid, 0)
keep_real_proc(TMP + "/fake")
subprocess.run(["mount", "--bind", TMP + "/fake", "/proc"], check=True)
RESULT["ours"] = vk("ps", env=NO_LEAK_CHECK)
'''


def test_ps_over_a_fixture_proc(vk, sandbox, monkeypatch):
    import json
    import os
    fixture = [(p, u, rest, comm, cmd.decode("latin-1"), exp) for p, u, rest, comm, cmd, exp in FIXTURE]
    monkeypatch.setenv("PROC_FIXTURE", json.dumps(fixture))
    body = "os.environ['PROC_FIXTURE'] = " + repr(json.dumps(fixture)) + "\n" + FIXTURE_PROC
    r = run_in_sandbox(sandbox, vk, body)["ours"]
    if vk.emulated and r["status"] != 0:
        pytest.skip("the emulator needs the real /proc")
    assert (r["status"], r["err"]) == (0, "")
    lines = r["out"].splitlines()
    assert lines[0] == "  PID  Uid     VmSize Stat Command"
    got = {int(l[:5]): l for l in lines[1:]}
    assert sorted(got) == sorted(f[0] for f in FIXTURE)
    for pid, uid, rest, comm, _, expected in FIXTURE:
        fields = rest.split()
        rss = int(fields[21]) * PAGE_KIB
        nice = int(fields[16])
        state = fields[0] + ("W" if rss == 0 and fields[0] != "Z" else " ")
        state += "<" if nice < 0 else "N" if nice > 0 else " "
        user = "root" if uid == 0 else str(uid)
        size = f"{rss:6d}" if rss else " " * 6
        prefix = f"{pid:5d} {user:<8s} {size} {state} "
        line = got[pid]
        assert line.startswith(prefix), (line, prefix)
        assert len(line) <= 79
        if expected is not None:
            assert line[len(prefix):] == expected, line
    # Cut inside the password: what is left of it is masked.
    cut = got[304][26:]
    assert cut == "/usr/sbin/pppd file /etc/ppp/options.wan -p *********", cut
