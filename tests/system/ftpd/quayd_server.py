"""A quayd under test: its own /etc (accounts, shells, deny list,
quayd.conf) and /dev (with a /dev/log socket that the test reads) in a
private mount and pid namespace, listening on an ephemeral port of
127.0.0.1 through quayd-listen.  The server runs as root, so that its
sessions really change root and ids; nothing of the machine is touched:
the mounts exist only in the namespace and the accounts only in the
fixture files.

    srv = QuaydServer(tmp_path, standin.env)
    srv.add_user("alice", "secret", 1500, method="sha512")
    srv.conf = 'global {\\n ROOTDIR="%h"\\n}\\n'
    srv.start()
    with srv.ftp("alice", "secret") as f: ...
"""

import ftplib
import os
import shlex
import socket
import subprocess
import time
import warnings
from pathlib import Path

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

BUILD_DIR = Path(os.environ.get("VK_BUILD_DIR", "build/dev"))
EMULATOR = shlex.split(os.environ.get("VK_EMULATOR", ""))
QUAYD = BUILD_DIR / "ftpd" / "quayd"
LISTEN = BUILD_DIR / "ftpd" / "quayd-listen"

SETTINGS = {
    "md5": "$1$Qx7sZ2aB$",
    "sha256": "$5$Qx7sZ2aBc9dE$",
    "sha512": "$6$Qx7sZ2aBc9dE$",
    "yescrypt": "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$",
}

# Short time-outs and no pause before a refusal, unless a test asks.
TEST_GLOBALS = 'CONTROL_TIMEOUT="20"\nDATA_TIMEOUT="20"\nFAIL_DELAY="0"\n'

SCRIPT = r'''
set -e
mount --bind "$Q_ETC" /etc
for n in null zero full random urandom tty; do
    [ -e /dev/$n ] || continue
    : > "$Q_DEV/$n"
    mount --bind /dev/$n "$Q_DEV/$n"
done
mount --rbind "$Q_DEV" /dev
# The server's own /var: the empty root of its sessions before login.
mount -t tmpfs -o mode=755 quayd-var /var
[ ! -d /srv ] || mount --bind "$Q_SRV" /srv
exec "$@"
'''


def hash_password(password, method):
    if method in SETTINGS:
        return crypt.crypt(password, SETTINGS[method])
    return method  # a literal hash text ("", "*", "!...")


class QuaydServer:
    def __init__(self, tmp, env=None):
        self.tmp = Path(tmp)
        self.root = self.tmp / "q"
        self.etc = self.root / "etc"
        self.dev = self.root / "dev"
        self.homes = self.root / "home"
        # Seen as /srv by the server: FILE_AUTH roots must be short words.
        self.srv = self.root / "srv"
        for d in (self.etc, self.dev, self.homes, self.srv):
            d.mkdir(parents=True, exist_ok=True)
        self.env = dict(env or {})
        self.users = {}
        self.conf = "global {\n}\n"
        self.ftpusers = "root\n"
        self.shells = "/bin/sh\n/bin/bash\n"
        self.extra_groups = []
        self.proc = None
        self.port = None
        self.log_path = self.root / "quayd.log"
        self.syslog = None

    # ---- fixture accounts --------------------------------------------------

    def add_user(self, name, password, uid, method="md5", shell="/bin/sh", home=None,
                 make_home=True):
        home = Path(home) if home else self.homes / name
        self.users[name] = dict(name=name, uid=uid, gid=uid, home=home, shell=shell,
                                hash=hash_password(password, method))
        if make_home:
            (home / "pub").mkdir(parents=True, exist_ok=True)
            os.chown(home, uid, uid)
            os.chown(home / "pub", uid, uid)
            os.chmod(home, 0o755)
        return home

    def file_auth(self, lines, mode=0o600):
        """Writes a FILE_AUTH password file; returns its path."""
        path = self.etc / "quayd.passwd"
        path.write_text("".join(l + "\n" for l in lines))
        os.chmod(path, mode)
        return path

    def _write_etc(self):
        passwd = ["root:x:0:0:root:/root:/bin/bash",
                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"]
        shadow = ["root:*:19000:0:99999:7:::", "nobody:*:19000:0:99999:7:::"]
        group = ["root:x:0:", "nogroup:x:65534:"]
        for u in self.users.values():
            passwd.append("%s:x:%d:%d:%s:%s:%s" % (u["name"], u["uid"], u["gid"], u["name"],
                                                 u["home"], u["shell"]))
            shadow.append("%s:%s:19000:0:99999:7:::" % (u["name"], u["hash"]))
            group.append("%s:x:%d:" % (u["name"], u["gid"]))
        group += self.extra_groups
        files = {
            "passwd": "\n".join(passwd) + "\n",
            "shadow": "\n".join(shadow) + "\n",
            "group": "\n".join(group) + "\n",
            "shells": self.shells,
            "ftpusers": self.ftpusers,
            "nsswitch.conf": "passwd: files\ngroup: files\nshadow: files\nhosts: files\n",
            "quayd.conf": self.conf,
        }
        for name, text in files.items():
            if text is not None:
                (self.etc / name).write_text(text)
        os.chmod(self.etc / "shadow", 0o600)
        for name in ("ld.so.cache", "ld.so.conf"):
            if Path("/etc", name).exists():
                (self.etc / name).write_bytes(Path("/etc", name).read_bytes())

    # ---- the server ---------------------------------------------------------

    def command(self, *args, address="127.0.0.1"):
        quayd = [*EMULATOR, str(QUAYD), *args]
        redirect = 'exec "$@" >>"$Q_LOG" 2>&1'
        return ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
                "/bin/sh", "-c", SCRIPT, "quayd-sandbox",
                *EMULATOR, str(LISTEN), address, "0", "/bin/sh", "-c", redirect, "quayd",
                *quayd]

    def start(self, *args, timeout=30, address="127.0.0.1"):
        self.address = address
        self._write_etc()
        log_sock = self.dev / "log"
        if log_sock.exists():
            log_sock.unlink()
        self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.syslog.bind(str(log_sock))
        self.syslog.setblocking(False)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TZ": "UTC0",
               "Q_ETC": str(self.etc), "Q_DEV": str(self.dev), "Q_SRV": str(self.srv), "Q_LOG": str(self.log_path)}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(self.env)
        self.proc = subprocess.Popen(self.command(*(args or ("-v", "2")), address=address), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.wait(timeout)
            raise RuntimeError("quayd-listen failed: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line)
        return self

    def server_pid(self):
        """quayd's own process id (the namespace's first process)."""
        text = Path("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)).read_text()
        return int(text.split()[0])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.syslog:
            self.syslog.close()

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def syslog_lines(self, wait_for=None, timeout=10):
        """Datagrams that reached /dev/log; with wait_for, waits until one
        holds that text."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                while True:
                    out.append(self.syslog.recv(4096).decode(errors="replace"))
            except BlockingIOError:
                pass
            if wait_for is None or any(wait_for in l for l in out) or time.monotonic() > deadline:
                return out
            time.sleep(0.02)

    # ---- clients ------------------------------------------------------------

    def ftp(self, user=None, password=None, timeout=20):
        f = ftplib.FTP(timeout=timeout)
        f.connect(self.address, self.port)
        if user is not None:
            f.login(user, password)
        return f

    def raw(self, timeout=20):
        """A bare control connection, with its greeting read."""
        s = socket.create_connection((self.address, self.port), timeout=timeout)
        rf = s.makefile("rb")
        greeting = rf.readline()
        return s, rf, greeting

    def url(self, user, password, path=""):
        host = "[%s]" % self.address if ":" in self.address else self.address
        return "ftp://%s:%s@%s:%d/%s" % (user, password, host, self.port, path)


def wait_until(cond, timeout=10, step=0.02):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def reply(rf):
    """One reply (all its lines) from a control connection file."""
    lines = []
    while True:
        line = rf.readline()
        if not line:
            return b"".join(lines)
        lines.append(line)
        if len(line) >= 4 and line[3:4] == b" " and (len(lines) == 1 or line[:3] == lines[0][:3]):
            return b"".join(lines)


def command(s, rf, line):
    """The reply to one command on a raw control connection."""
    s.sendall(line + b"\r\n")
    return reply(rf)


def dialogue(s, rf, steps):
    """Sends each (command, code) of steps and checks its reply's code."""
    for line, code in steps:
        r = command(s, rf, line)
        assert r.startswith(code), (line, r)


def epsv_port(s, rf):
    """Asks for a passive data port (EPSV) and returns its number."""
    return int(command(s, rf, b"EPSV").split(b"|||")[1].split(b"|")[0])


def send(f, line):
    """The reply to one command on an ftplib connection, whatever its code
    (sendcmd raises on 4xx and 5xx)."""
    f.putcmd(line)
    return f.getmultiline()
