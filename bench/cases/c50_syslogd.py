"""syslogd against rsyslog (imuxsock to a file) on the same input:
messages per second from four logger-like senders at 60, 500 and 1000
bytes, to the file and to the rings (-C); the writer's rate with eight
`logread -f` readers; the time and compressed size of saving two full
rings.  Each run gets a fresh /var, IPC and network namespace."""

import json
import subprocess
import textwrap

from lib import ROOT

INNER = r'''
import json, os, socket, statistics, subprocess, sys, time, zlib, struct
job = json.loads(sys.argv[1])
links, standin = job["links"], job["standin"]
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var"], check=True)
for d in ("/var/log", "/var/run", "/var/flash", "/var/rs"):
    os.makedirs(d, exist_ok=True)
subprocess.run(["ip", "link", "set", "lo", "up"])
env = dict(os.environ, TRAL_LOG="none")
sp = subprocess.Popen([standin], env=env)
while not os.path.exists("/var/run/mgmt/bus"):
    time.sleep(0.01)
results = {}
SENDERS, PER_SENDER = 4, 5000

def wait(pred, limit=120):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise SystemExit("timed out")
        time.sleep(0.005)

def send_all(path, size):
    # Each sender: a syslog()-style datagram with the month-day-time prefix.
    body = ("<13>Dec 21 01:00:00 bench: " + "x" * size)[:size]
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); s.connect(sys.argv[1])\n"
            "m=sys.argv[2].encode()\n"
            "for i in range(int(sys.argv[3])): s.send(m)\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, path, body, str(PER_SENDER)]) for _ in range(SENDERS)]
    for p in procs:
        p.wait()

def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0

def run_ours(size, rings):
    for f in ("/var/log/messages", "/var/log/log"):
        if os.path.exists(f):
            os.unlink(f)
    args = [links + "/syslogd", "-n"] + (["-C"] if rings else [])
    d = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL)
    wait(lambda: os.path.exists("/var/log/log"))
    t = time.monotonic()
    send_all("/var/log/log", size)
    if rings:
        # The last line in the ring marks the end.
        marker = "<13>end-of-run-%d" % size
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.sendto(marker.encode(), "/var/log/log")
        wait(lambda: ("end-of-run-%d" % size).encode() in subprocess.run([links + "/logread"], capture_output=True).stdout)
        got = None
    else:
        wait(lambda: lines("/var/log/messages") >= SENDERS * PER_SENDER + 1)
        got = lines("/var/log/messages") - 1
    dt = time.monotonic() - t
    d.terminate(); d.wait()
    return SENDERS * PER_SENDER / dt, got

RS_CONF = """
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/var/rs/sock" RateLimit.Interval="0" CreatePath="on")
global(workDirectory="/var/rs")
*.* action(type="omfile" file="/var/rs/out" template="RSYSLOG_FileFormat")
"""

def run_rsyslog(size):
    for f in ("/var/rs/out", "/var/rs/sock"):
        if os.path.exists(f):
            os.unlink(f)
    open("/var/rs/conf", "w").write(RS_CONF)
    d = subprocess.Popen(["rsyslogd", "-n", "-f", "/var/rs/conf", "-i", "/var/rs/pid"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: os.path.exists("/var/rs/sock"))
    t = time.monotonic()
    send_all("/var/rs/sock", size)
    wait(lambda: lines("/var/rs/out") >= SENDERS * PER_SENDER)
    dt = time.monotonic() - t
    got = lines("/var/rs/out")
    d.terminate(); d.wait()
    return SENDERS * PER_SENDER / dt, got

for size in (60, 500, 1000):
    ours, theirs, rings, got = [], [], [], []
    for _ in range(3):
        r, g = run_ours(size, False); ours.append(r); got.append(g)
        r, _ = run_rsyslog(size); theirs.append(r)
        r, _ = run_ours(size, True); rings.append(r)
    results[f"file{size}"] = [statistics.median(ours), statistics.median(theirs)]
    results[f"rings{size}"] = [statistics.median(rings), statistics.median(theirs)]
    results[f"lost{size}"] = SENDERS * PER_SENDER - min(got)

# Writer rate with eight followers against none.
def rings_rate(readers):
    d = subprocess.Popen([links + "/syslogd", "-n", "-C"], env=env, stdout=subprocess.DEVNULL)
    wait(lambda: os.path.exists("/var/log/log"))
    fs = [subprocess.Popen([links + "/logread", "-f"], stdout=subprocess.DEVNULL) for _ in range(readers)]
    t = time.monotonic()
    send_all("/var/log/log", 200)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.sendto(b"<13>end-of-readers", "/var/log/log")
    wait(lambda: b"end-of-readers" in subprocess.run([links + "/logread"], capture_output=True).stdout)
    dt = time.monotonic() - t
    for f in fs:
        f.terminate(); f.wait()
    # Rings never corrupt: the acslog ring reads as whole lines.
    out = subprocess.run([links + "/logread"], capture_output=True).stdout
    whole = all(l.endswith(b"\n") and l[:4].isdigit() for l in out.splitlines(keepends=True))
    d.terminate(); d.wait()
    if os.path.exists("/var/log/log"):
        os.unlink("/var/log/log")
    return SENDERS * PER_SENDER / dt, whole
with8, whole8 = [], True
none = []
for _ in range(3):
    r, w = rings_rate(8); with8.append(r); whole8 = whole8 and w
    r, _ = rings_rate(0); none.append(r)
results["readers"] = [statistics.median(with8), statistics.median(none)]
results["whole"] = whole8

# Saving two full rings: event lines fill flashsyslog, others acslog.
d = subprocess.Popen([links + "/syslogd", "-n", "-C"], env=env, stdout=subprocess.DEVNULL)
wait(lambda: os.path.exists("/var/log/log"))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for i in range(1200):
    s.sendto(("<11>kernel: %06d link state changed on port %d" % (i, i % 8)).encode(), "/var/log/log")
    s.sendto(("<14>dhcpd: lease %d for 192.168.1.%d renewed by host-%d" % (i, i % 250, i)).encode(), "/var/log/log")
s.sendto(b"<14>end-of-fill", "/var/log/log")
wait(lambda: b"end-of-fill" in subprocess.run([links + "/logread"], capture_output=True).stdout)
acs = subprocess.run([links + "/logread"], capture_output=True).stdout
times = []
for _ in range(5):
    if os.path.exists("/var/flash/log.bin"):
        os.unlink("/var/flash/log.bin")
    t = time.monotonic()
    subprocess.run([standin, "--event", "save"], env=env, stdout=subprocess.DEVNULL)
    wait(lambda: os.path.exists("/var/flash/log.bin"))
    times.append(time.monotonic() - t)
rec = open("/var/flash/log.bin", "rb").read()
flen, alen = struct.unpack_from(">II", rec)
# The peer: zlib (Python's, the same library) over the same acslog text.
t = time.monotonic()
for _ in range(5):
    ref = zlib.compress(acs)
results["save_s"] = statistics.median(times)
results["sizes"] = [flen, alen, len(acs), len(ref)]
d.terminate(); d.wait()
sp.terminate(); sp.wait()
print("@@" + json.dumps(results), flush=True)
'''


def run(ctx):
    print("syslogd")
    standin = ROOT / "build" / "release" / "mgmt" / "mgmt-standin"
    job = {"links": str(ctx.links), "standin": str(standin)}
    script = ctx.work / "syslogd_inner.py"
    script.write_text(INNER)
    r = subprocess.run(["unshare", "--net", "--mount", "--pid", "--ipc", "--fork", "--kill-child",
                        "--mount-proc", "--", "/usr/bin/python3", str(script), json.dumps(job)],
                       stdout=subprocess.PIPE, check=True)
    res = json.loads(r.stdout.decode().rsplit("@@", 1)[1])
    for size in (60, 500, 1000):
        ctx.ratio(f"syslogd to file, {size} B (msg/s)", *res[f"file{size}"], "/s")
        ctx.ratio(f"syslogd -C to rings, {size} B, vs rsyslog file (msg/s)", *res[f"rings{size}"], "/s")
        ctx.note(f"syslogd to file, {size} B: messages lost", res[f"lost{size}"])
    ctx.ratio("syslogd -C with 8 logread -f vs none (msg/s)", *res["readers"], "/s")
    ctx.note("rings whole after the readers' run", res["whole"])
    ctx.note("save of two full rings (median s)", f"{res['save_s']:.4f}")
    flen, alen, raw, ref = res["sizes"]
    ctx.note("stored record: flashsyslog / acslog compressed bytes", f"{flen} / {alen}")
    ctx.ratio("acslog compressed size vs zlib of logread's text", alen, ref, "B")
