"""kill and killall: signal names, ids and names, checked on processes of
a pid namespace against pgrep -x and psmisc killall."""

import re
import signal

import pytest

from nsdriver import run_in_sandbox


def test_kill_lists_the_platform_signals(vk):
    r = vk.applet("kill", "-l")
    assert r.status == 0
    lines = r.text.split("\n")
    assert lines[0].startswith(" 1) SIGHUP ")
    assert lines[-1] == ""
    pairs = re.findall(r"(\d+)\) (SIG\w+)", r.text)
    assert len(pairs) > 25
    # Several a line, each "%2d) %-16s", a newline once past 60 characters.
    for line in lines[:-2]:
        assert len(line) in (80, 100), repr(line)
    if not vk.emulated:
        for number, name in pairs:
            assert getattr(signal, name) == int(number), name


@pytest.mark.parametrize("args,out", [
    (["-l", "9"], "KILL\n"),
    (["-l", "TERM"], f"{int(signal.SIGTERM)}\n"),
    (["-l", "sigterm", "0", "nosuch", "HUP"], f"{int(signal.SIGTERM)}\nEXIT\n{int(signal.SIGHUP)}\n"),
    (["-l", "200"], ""),
])
def test_kill_translates_names(vk, args, out):
    r = vk.applet("kill", *args)
    assert (r.status, r.text, r.err) == (0, out, b"")


def test_kill_bad_signal_and_usage(vk):
    r = vk.applet("kill", "-FOO", "1")
    assert (r.status, r.err) == (1, b"kill: bad signal name 'FOO'\n")
    r = vk.applet("kill")
    assert r.status == 1 and b"Usage: kill [-signal] process-id" in r.err


KILL_BY_ID = r'''
# Enough processes that ids 8 and 10 exist: "010" must reach 10, not 8.
procs = {}
while len(procs) < 12:
    p = spawn("sleep", "1000")
    procs[p.pid] = p
for p in procs.values():
    wait_until(lambda: started(p, "/usr/bin/sleep"), "sleep")
assert 8 in procs and 10 in procs and 11 in procs
RESULT["octal"] = vk("kill", "010")
wait_until(lambda: gone(procs[10]), "pid 10 to end")
RESULT["eight_alive"] = not gone(procs[8])
RESULT["ten"] = procs[10].returncode

RESULT["nine_then_bad"] = vk("kill", "-9", "11", "abc", "8")
wait_until(lambda: gone(procs[11]), "pid 11 to end")
RESULT["eleven"] = procs[11].returncode
RESULT["eight_after_bad"] = not gone(procs[8])
RESULT["trailing"] = vk("kill", "8abc")
RESULT["huge"] = vk("kill", "99999999999999999999")
RESULT["missing"] = vk("kill", "-HUP", "9", "54321", "4321")
wait_until(lambda: gone(procs[9]), "pid 9 to end")
RESULT["nine"] = procs[9].returncode
RESULT["usr1"] = vk("kill", "-USR1", "8")
wait_until(lambda: gone(procs[8]), "pid 8 to end")
RESULT["eight"] = procs[8].returncode
RESULT["zero"] = vk("kill", "-0", "12")
RESULT["twelve_alive"] = not gone(procs[12])
'''


def test_kill_by_id(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, KILL_BY_ID)
    assert r["octal"]["status"] == 0
    assert r["ten"] == -signal.SIGTERM and r["eight_alive"]
    bad = r["nine_then_bad"]
    assert (bad["status"], bad["err"]) == (1, "kill: Bad PID 'abc'\n")
    assert r["eleven"] == -signal.SIGKILL and r["eight_after_bad"]
    assert r["trailing"]["err"] == "kill: Bad PID '8abc'\n"
    assert r["huge"]["err"] == "kill: Bad PID '99999999999999999999'\n"
    missing = r["missing"]
    assert missing["status"] == 2
    assert missing["err"] == ("kill: Could not kill pid '54321': No such process\n"
                              "kill: Could not kill pid '4321': No such process\n")
    assert r["nine"] == -signal.SIGHUP
    assert r["eight"] == -signal.SIGUSR1
    assert r["zero"]["status"] == 0 and r["twelve_alive"]


KILL_BY_NAME = r'''
import shutil
sleepy = os.path.join(TMP, "sleepy")
shutil.copy("/bin/sleep", sleepy)
odd = os.path.join(TMP, "a) b")
shutil.copy("/bin/sleep", odd)
longname = os.path.join(TMP, "a-very-long-command-name")
shutil.copy("/bin/sleep", longname)

def start(exe, n):
    ps = [spawn(exe, "1000") for _ in range(n)]
    for p in ps:
        wait_until(lambda: started(p, os.path.realpath(exe)), exe)
    return ps

def pgrep(name):
    return sorted(int(x) for x in run("pgrep", "-x", name.replace(")", "\\)"))["out"].split())

def round_of(tool, name, *args):
    sleeps, others, odds = start("/bin/sleep", 3), start(sleepy, 2), start(odd, 2)
    expected = {"sleep": pgrep("sleep"), "a) b": pgrep("a) b")}[name]
    if tool == "ours":
        r = vk("killall", *args, name)
    else:
        r = run("killall", *args, name)
    victims = sleeps if name == "sleep" else odds
    for p in victims:
        wait_until(lambda: gone(p), "the named processes to end")
    alive = [p for p in sleeps + others + odds if not gone(p)]
    out = {"status": r["status"], "err": r["err"], "expected": expected,
           "killed": sorted(p.pid for p in victims),
           "codes": sorted(set(p.returncode for p in victims)),
           "survivors": sorted(p.pid for p in alive),
           "others": sorted(p.pid for p in (odds if name == "sleep" else sleeps) + others)}
    for p in alive:
        p.kill()
        p.wait()
    return out

RESULT["ours"] = round_of("ours", "sleep")
RESULT["psmisc"] = round_of("psmisc", "sleep")
RESULT["ours_hup"] = round_of("ours", "a) b", "-q", "-HUP")
RESULT["psmisc_hup"] = round_of("psmisc", "a) b", "-q", "-HUP")
RESULT["quiet_none"] = vk("killall", "-q", "nosuch")
RESULT["loud_none"] = vk("killall", "nosuch", "nosuch2")
lp = start(longname, 1)[0]
RESULT["cut_name"] = vk("killall", "-0", "a-very-long-command-name-and-more")
RESULT["long_alive"] = not gone(lp)
RESULT["self"] = vk("killall", "-0", "killall")
'''


def test_killall_agrees_with_psmisc(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, KILL_BY_NAME)
    for ours, theirs, sig in (("ours", "psmisc", signal.SIGTERM), ("ours_hup", "psmisc_hup", signal.SIGHUP)):
        for k in (ours, theirs):
            assert r[k]["status"] == 0, r[k]
            assert r[k]["killed"] == r[k]["expected"], r[k]
            assert r[k]["codes"] == [-sig]
            assert r[k]["survivors"] == r[k]["others"]
        assert r[ours]["err"] == ""
    assert (r["quiet_none"]["status"], r["quiet_none"]["err"]) == (1, "")
    assert r["loud_none"]["status"] == 2
    assert r["loud_none"]["err"] == ("killall: nosuch: no process killed\n"
                                     "killall: nosuch2: no process killed\n")
    # Only the first 15 characters of the name are compared.
    assert r["cut_name"]["status"] == 0 and r["long_alive"]
    # killall never signals itself, so the one match is no failure.
    assert r["self"]["status"] == 0, r["self"]
