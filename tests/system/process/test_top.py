"""top on a terminal in a pid namespace, and over a fixture /proc whose
figures the test changes between refreshes."""

import re

import pytest

from nsdriver import run_in_sandbox

SCREENS = r'''
import pty, select
def watch_top(screens, between=None, keys=b""):
    master, slave = pty.openpty()
    cmd, exe = vk_cmd("top", "-d", "1")
    p = subprocess.Popen(cmd, executable=exe, stdin=slave, stdout=slave, stderr=slave,
                         env=NO_LEAK_CHECK)
    os.close(slave)
    if keys:
        os.write(master, keys)
    out = b""
    seen = 0
    end = time.monotonic() + 30
    # A screen is whole once the next one begins.
    while out.count(b"\x1b[H\x1b[J") <= screens and time.monotonic() < end:
        if select.select([master], [], [], 0.2)[0]:
            out += os.read(master, 65536)
        n = out.count(b"\x1b[H\x1b[J")
        if between and n > seen:
            seen = n
            between(n)
    p.kill()
    p.wait()
    os.close(master)
    return out.decode(errors="replace").split("\x1b[H\x1b[J")[1:screens + 1]
'''

LIVE = SCREENS + r'''
busy = spawn("python3", "-c", "while True: pass")
idle = spawn("sleep", "1000")
wait_until(lambda: started(idle, "/usr/bin/sleep"), "sleep")
t0 = time.monotonic()
RESULT["screens"] = watch_top(2, keys=b"q\n")
RESULT["seconds"] = time.monotonic() - t0
RESULT["busy"] = busy.pid
RESULT["idle"] = idle.pid
RESULT["cpus"] = os.cpu_count()
with open("/proc/meminfo") as f:
    RESULT["total"] = int(f.readline().split()[1])
'''

HEAD = re.compile(
    r"Mem: (\d+)K used, (\d+)K free, (\d+)K shrd, (\d+)K buff, (\d+)K cached\r?\n"
    r"Load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d    \(State: S=sleeping R=running, W=waiting\)\r?\n"
    r"\r?\n\x1b\[7m  PID USER     STATUS   RSS  PPID %CPU %MEM COMMAND\x1b\[0m\r?\n")
ROW = re.compile(r"^([ \d]{5}) (.{8}) (.{3})  ([ \d]{7}|[ \d]{6}M) ([ \d]{5}) ([ \d]\d)\.(\d) ([ \d]\d)\.(\d) (.{0,29})$")


def rows_of(screen):
    m = HEAD.match(screen)
    assert m, repr(screen[:400])
    rows = []
    for line in screen[m.end():].splitlines():
        if not line.strip():
            continue
        r = ROW.match(line)
        assert r, repr(line)
        rows.append(r)
    return m, rows


def test_top_on_a_terminal(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, LIVE)
    assert len(r["screens"]) == 2, r["screens"]
    # Keys are not read: the "q" typed did not end it.
    for screen in r["screens"]:
        m, rows = rows_of(screen)
        assert int(m[1]) + int(m[2]) == r["total"], screen
        assert 1 <= len(rows) <= 20, screen
        pids = [int(x[1]) for x in rows]
        assert r["busy"] in pids and r["idle"] in pids and 1 in pids, (r, screen)
        shares = [int(x[6]) * 10 + int(x[7]) for x in rows]
        assert shares == sorted(shares, reverse=True), screen
        assert sum(shares) <= 1000 * r["cpus"] + 50, screen
    # The busy loop leads, unless an emulated top itself took more.
    _, rows = rows_of(r["screens"][1])
    leaders = [int(x[1]) for x in rows[:2 if vk.emulated else 1]]
    assert r["busy"] in leaders, r["screens"][1]
    busy = next(x for x in rows if int(x[1]) == r["busy"])
    assert busy[10] == "python3"
    # A loaded machine may give it little of a processor, but never none.
    assert int(busy[6]) * 10 + int(busy[7]) > 0, r["screens"][1]


def proc_stat(pid, comm, ticks, pages):
    return f"{pid} ({comm}) S 1 0 0 0 -1 0 0 0 0 0 {ticks} 0 0 0 20 0 1 0 1 100 {pages}\n"


FIXTURE = SCREENS + r'''
import subprocess
fake = TMP + "/fake"
os.makedirs(fake)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", fake], check=True)
def put(name, text):
    with open(fake + "/" + name + ".new", "w") as f:
        f.write(text)
    os.rename(fake + "/" + name + ".new", fake + "/" + name)
cpus = os.sysconf("SC_NPROCESSORS_CONF")
put("uptime", "1000.00 500.00\n")
put("stat", f"cpu  {100 * 1000 * cpus} 0 0 0 0 0 0 0 0 0\n")
# No MemShared line, and MemAvailable third, as on this kernel.
put("meminfo", "MemTotal:        1000 kB\nMemFree:          400 kB\nMemAvailable:     500 kB\n"
                "Buffers:           10 kB\nCached:            20 kB\n")
put("loadavg", "0.50 0.25 0.10 1/100 200\n")
STAT = json.loads(os.environ["TOP_STAT"])
for pid, comm, pages in ((1, "init", 10), (5, "worker", 20), (6, "big", 2561), (7, "edge", 2560),
                         (8, "twin", 10), (9, "twin", 10)):
    os.mkdir(f"{fake}/{pid}")
    put(f"{pid}/stat", STAT[str(pid)])
# The order top finds the processes in.
RESULT["scan"] = [int(n) for n in os.listdir(fake) if n.isdigit()]
keep_real_proc(fake)
subprocess.run(["mount", "--bind", fake, "/proc"], check=True)

def between(n):
    if n == 1:
        put("5/stat", STAT["5busy"])     # a full processor and more
    elif n == 2:
        put("5/stat", STAT["5reused"])   # fewer ticks: a new process, same id
        put("meminfo", "MemTotal: 0 kB\nMemFree: 0 kB\n")
RESULT["screens"] = watch_top(3, between)
'''


def test_top_over_a_fixture_proc(vk, sandbox):
    stat = {"1": proc_stat(1, "init", 0, 10), "5": proc_stat(5, "worker", 1000, 20),
            "6": proc_stat(6, "big", 0, 2561), "7": proc_stat(7, "edge", 0, 2560),
            "8": proc_stat(8, "twin", 0, 10), "9": proc_stat(9, "twin", 0, 10),
            "5busy": proc_stat(5, "worker", 900000, 20), "5reused": proc_stat(5, "worker", 3, 20)}
    import json
    body = f"os.environ['TOP_STAT'] = {json.dumps(json.dumps(stat))}\n" + FIXTURE
    r = run_in_sandbox(sandbox, vk, body)
    if vk.emulated and len(r["screens"]) < 3:
        pytest.skip("the emulator needs the real /proc")
    assert len(r["screens"]) == 3, r["screens"]
    screens = [rows_of(s) for s in r["screens"]]
    where = "\n".join(r["screens"])
    m, rows = screens[0]
    assert m.groups() == ("600", "400", "0", "10", "20")
    by_pid = {int(x[1]): x for x in rows}
    assert sorted(by_pid) == [1, 5, 6, 7, 8, 9]
    assert by_pid[6][4] == "    10M" and by_pid[7][4] == "  10240"
    # Share of memory: rss * 1000 / total, at most 99.9.
    assert (by_pid[6][8], by_pid[6][9]) == ("99", "9")
    assert (by_pid[1][8], by_pid[1][9]) == (" 4", "0")
    # Ties on CPU go by size; ties on everything keep the order of the scan.
    twins = [p for p in r["scan"] if p in (1, 8, 9)]
    assert [int(x[1]) for x in rows] == [6, 7, 5, *twins], where

    _, rows = screens[1]
    assert int(rows[0][1]) == 5 and (rows[0][6], rows[0][7]) == ("99", "9"), where
    _, rows = screens[2]
    by_pid = {int(x[1]): x for x in rows}
    assert (by_pid[5][6], by_pid[5][7]) == (" 0", "0"), r["screens"][2]
    assert all((x[8], x[9]) == (" 0", "0") for x in rows)
    assert screens[2][0].groups() == ("0", "0", "0", "0", "0")


# A full device (a node of it in the sandbox's private /var) and a pipe whose
# reader has gone, with SIGPIPE ignored as a parent may leave it: top says so
# and ends instead of refreshing for ever.
OUTPUT_FAULTS = [
    ("full", 'mknod /var/full c 1 7; timeout 60 {top} > /var/full 2> /var/err',
     b"top: Write Error: No space left on device\n"),
    ("closed", "(trap '' PIPE; timeout 60 {top} 2> /var/err | head -c 1 > /dev/null;"
               " exit ${{PIPESTATUS[0]}})",
     b"top: Write Error: Broken pipe\n"),
]


@pytest.mark.parametrize("name,script,message", OUTPUT_FAULTS, ids=[f[0] for f in OUTPUT_FAULTS])
def test_output_error_ends_top(vk, sandbox, name, script, message):
    import shlex
    top = " ".join(shlex.quote(str(c)) for c in vk.command("top", "-d", "1")[0])
    body = script.format(top=top) + "; echo status $?; cat /var/err"
    r = sandbox.run(["/bin/bash", "-c", body], timeout=90)
    assert r.out == b"status 1\n" + message, (r.out, r.err)
