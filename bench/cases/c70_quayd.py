"""quayd against vsftpd on loopback, side by side in one run: RETR and STOR
of 1 GiB with curl, 16 parallel downloads, logins per second (md5crypt
accounts) and the memory (PSS) of 200 idle sessions.

Both servers run in a private mount, pid and network namespace with a
bench account laid over /etc; the case re-runs this file inside it."""

import json
import os
import socket
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
QUAYD_PORT, VSFTPD_PORT = 2121, 2122
USER, PASSWORD = "bench", "benchpw"
GIB = 1 << 30


def run(ctx):
    print("quayd vs vsftpd")
    subprocess.run([str(ROOT / "scripts" / "need-packages"), "vsftpd", "curl", "iproute2"],
                   check=True)
    release = ROOT / "build" / "release"
    work = ctx.work / "ftp"
    work.mkdir(parents=True, exist_ok=True)
    cmd = ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--net", "--mount-proc",
           sys.executable, __file__, "--inner", str(release), str(work)]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, check=True)
    results = json.loads(p.stdout.decode().strip().splitlines()[-1])
    for what, ours, theirs, unit in results:
        ctx.ratio(what, ours, theirs, unit)


# ---- inside the namespace ----------------------------------------------------

def sh(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def setup(release, work):
    sh("ip", "link", "set", "lo", "up")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    home = work / "home" / USER
    (home / "pub").mkdir(parents=True, exist_ok=True)
    os.chown(home, 1900, 1900)
    os.chown(home / "pub", 1900, 1900)
    os.chmod(home, 0o755)
    big = home / "pub" / "big.bin"
    sessions_only = os.environ.get("C70_ONLY") == "sessions"
    if sessions_only:
        pass
    elif not big.exists() or big.stat().st_size != GIB:
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
    # Uploads land in memory: the disk's write-back would measure the disk.
    (home / "up").mkdir(exist_ok=True)
    sh("mount", "-t", "tmpfs", "-o", "size=1200m,mode=755", "tmpfs", str(home / "up"))
    os.chown(home / "up", 1900, 1900)
    upload = work / "upload.bin"
    if not upload.exists() and not sessions_only:
        os.link(big, upload)
    for i in range(0 if sessions_only else 16):
        part = home / "pub" / ("part%d.bin" % i)
        if not part.exists():
            with open(big, "rb") as src, open(part, "wb") as dst:
                dst.write(src.read(64 << 20))

    upper = work / "etc-over"
    upper.mkdir(exist_ok=True)
    hashed = crypt.crypt(PASSWORD, "$1$benchslt$")
    passwd = Path("/etc/passwd").read_text() + "%s:x:1900:1900::%s:/bin/sh\n" % (USER, home)
    shadow = Path("/etc/shadow").read_text() + "%s:%s:19000:0:99999:7:::\n" % (USER, hashed)
    group = Path("/etc/group").read_text() + "%s:x:1900:\n" % USER
    # The sessions' empty root before login, the one vsftpd uses too.
    empty = work / "empty"
    empty.mkdir(exist_ok=True)
    os.chmod(empty, 0o555)
    conf = ('global {\n ROOTDIR="%%h"\n MAX_SESSIONS="400"\n MAX_SESSIONS_PER_HOST="400"\n'
            ' FAIL_DELAY="0"\n PRELOGIN_ROOT="%s"\n}\n' % empty)
    for name, text in (("passwd", passwd), ("shadow", shadow), ("group", group),
                       ("quayd.conf", conf)):
        (upper / name).write_text(text)
    os.chmod(upper / "shadow", 0o640)
    sh("mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s:/etc" % upper, "/etc")

    vconf = work / "vsftpd.conf"
    vconf.write_text("\n".join([
        "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % VSFTPD_PORT,
        "background=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
        "chroot_local_user=YES", "allow_writeable_chroot=YES", "pam_service_name=vsftpd",
        "secure_chroot_dir=%s" % empty, "max_clients=0", "max_per_ip=0", "xferlog_enable=NO",
        "seccomp_sandbox=NO", "pasv_enable=YES", "port_enable=YES", "delay_failed_login=0",
        "delay_successful_login=0", "idle_session_timeout=600", ""]))

    mgmt = work / "mgmt"
    mgmt.mkdir(exist_ok=True)
    env = dict(os.environ, TRAL_RUN_DIR=str(mgmt / "run"), TRAL_FLASH_DIR=str(mgmt / "flash"),
               TRAL_LOG=str(mgmt / "log"))
    os.environ.update(env)
    standin = subprocess.Popen([str(release / "mgmt" / "mgmt-standin")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not (mgmt / "run" / "bus").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    quayd = subprocess.Popen([str(release / "ftpd" / "quayd-listen"), "127.0.0.1",
                              str(QUAYD_PORT), str(release / "ftpd" / "quayd")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    vsftpd = subprocess.Popen(["vsftpd", str(vconf)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for port in (QUAYD_PORT, VSFTPD_PORT):
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
    return home, upload, {"quayd": quayd.pid, "vsftpd": vsftpd.pid}


def url(port, path):
    return "ftp://%s:%s@127.0.0.1:%d/%s" % (USER, PASSWORD, port, path)


def timed(argv):
    t = time.monotonic()
    sh(*argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t


def pairs(measure, n):
    """Median of ours and theirs over n pairs, measured A B A B."""
    ours, theirs = [], []
    for _ in range(n):
        ours.append(measure(QUAYD_PORT))
        theirs.append(measure(VSFTPD_PORT))
    return statistics.median(ours), statistics.median(theirs)


def parallel(port):
    t = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", url(port, "pub/part%d.bin" % i)])
             for i in range(16)]
    for p in procs:
        assert p.wait() == 0
    return time.monotonic() - t


def read_reply(f):
    first = f.readline()
    line = first
    while not (len(line) >= 4 and line[3:4] == b" " and line[:3] == first[:3]):
        line = f.readline()
        if not line:
            break
    return first


def login(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")
    read_reply(f)
    s.sendall(b"USER %s\r\n" % USER.encode())
    read_reply(f)
    s.sendall(b"PASS %s\r\n" % PASSWORD.encode())
    r = read_reply(f)
    assert r.startswith(b"230"), r
    return s, f


def logins(port, n=100):
    t = time.monotonic()
    for _ in range(n):
        s, f = login(port)
        s.sendall(b"QUIT\r\n")
        read_reply(f)
        s.close()
    return n / (time.monotonic() - t)


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(Path("/proc", d, "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for k in kids.get(p, []):
            out.append(k)
            todo.append(k)
    return out


def pss_kib(pid):
    for line in Path("/proc", str(pid), "smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def idle_sessions(port, pid, n=200):
    conns = [login(port) for _ in range(n)]
    time.sleep(0.5)
    total = sum(pss_kib(p) for p in descendants(pid))
    for s, f in conns:
        s.close()
    time.sleep(0.5)
    return total / n


def inner(release, work):
    home, upload, pids = setup(Path(release), Path(work))
    results = []
    only = os.environ.get("C70_ONLY")
    if only == "stor":
        ours, theirs = pairs(lambda port: timed(["curl", "-sS", "-T", str(upload),
                                                 url(port, "up/up.bin")]), 7)
        results.append(("STOR 1 GiB, curl (throughput MiB/s)", 1024 / ours, 1024 / theirs,
                        "MiB/s"))
        print(json.dumps(results))
        return
    if only == "retr":
        ours, theirs = pairs(lambda port: timed(["curl", "-sS", "-o", "/dev/null",
                                                 url(port, "pub/big.bin")]), 7)
        results.append(("RETR 1 GiB, curl (throughput MiB/s)", 1024 / ours, 1024 / theirs,
                        "MiB/s"))
        print(json.dumps(results))
        return
    if only == "sessions":
        # Logins and idle sessions alone: no transfers, no big files.
        ours, theirs = pairs(logins, 6)
        results.append(("logins per second, md5crypt", ours, theirs, "1/s"))
        ours = idle_sessions(QUAYD_PORT, pids["quayd"])
        theirs = idle_sessions(VSFTPD_PORT, pids["vsftpd"])
        results.append(("PSS per idle session (KiB)", ours, theirs, "KiB"))
        print(json.dumps(results))
        return
    if only == "parallel":
        ours, theirs = pairs(parallel, 7)
        results.append(("16 parallel RETR of 64 MiB (MiB/s)", 1024 / ours, 1024 / theirs,
                        "MiB/s"))
        print(json.dumps(results))
        return
    ours, theirs = pairs(lambda port: timed(["curl", "-sS", "-o", "/dev/null",
                                             url(port, "pub/big.bin")]), 5)
    results.append(("RETR 1 GiB, curl (throughput MiB/s)", 1024 / ours, 1024 / theirs, "MiB/s"))
    ours, theirs = pairs(lambda port: timed(["curl", "-sS", "-T", str(upload),
                                             url(port, "up/up.bin")]), 5)
    results.append(("STOR 1 GiB, curl (throughput MiB/s)", 1024 / ours, 1024 / theirs, "MiB/s"))
    ours, theirs = pairs(parallel, 5)
    results.append(("16 parallel RETR of 64 MiB (MiB/s)", 1024 / ours, 1024 / theirs, "MiB/s"))
    ours, theirs = pairs(logins, 4)
    results.append(("logins per second, md5crypt", ours, theirs, "1/s"))
    ours = idle_sessions(QUAYD_PORT, pids["quayd"])
    theirs = idle_sessions(VSFTPD_PORT, pids["vsftpd"])
    results.append(("PSS per idle session (KiB)", ours, theirs, "KiB"))
    print(json.dumps(results))


if __name__ == "__main__" and sys.argv[1:2] == ["--inner"]:
    inner(sys.argv[2], sys.argv[3])
