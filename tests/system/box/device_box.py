"""The device in a box, booted for a test: the build under test installed
into a root of its own, started with scripts/box on a terminal of its own,
inside a network namespace that plays this machine's side of the veth pair
(so two boxes of two test runs never meet, and the well-known syslog port
is free).  Everything the box leaves behind is checked when it is gone."""

import ctypes
import os
import pty
import re
import signal
import socket
import subprocess
import threading
from pathlib import Path

import netns
import polling
from conftest import EMULATOR, SOURCE_DIR
from ttyread import read_ready

HOST = "172.31.254.1"
DEVICE = "172.31.254.2"
PROMPT = b"box# "
ENTER_PROMPT = b"Please press Enter to activate this console. "
WAIT = 60 if EMULATOR else 20
COLOURS = re.compile(r"\x1b\[[0-9;]*m")
PR_SET_PDEATHSIG = 1
NAMESPACES = ("user", "pid", "mnt", "net", "ipc", "uts")

def poll(cond, what, timeout=WAIT):
    return polling.poll(cond, what, timeout)


def start_ticks(pid):
    """When a process started (clock ticks since boot), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[19])


def now_ticks():
    return float(Path("/proc/uptime").read_text().split()[0]) * os.sysconf("SC_CLK_TCK")


def install_root(dest: Path):
    """The build under test as a root file system (cmake's install step)."""
    build = os.environ["VK_BUILD_DIR"]
    subprocess.run(["cmake", "--install", build], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(dest)})
    return dest


def host_state():
    """What of this machine a box could change and must not: mounts that
    name the box, binfmt_misc, the host name."""
    misc = Path("/proc/sys/fs/binfmt_misc")
    return {
        "binfmt_mounted": any(" /proc/sys/fs/binfmt_misc " in line
                              for line in Path("/proc/self/mounts").read_text().splitlines()),
        "binfmt": sorted(p.name for p in misc.iterdir()) if misc.is_dir() else None,
        "hostname": socket.gethostname(),
    }


class NetNs(netns.NetNs):
    """This machine's side of the box: a network namespace with loopback."""

    def run(self, *cmd, timeout=WAIT, input=None):
        return subprocess.run(self.wrap(cmd), capture_output=True, timeout=timeout, input=input)

    def links(self):
        return self.run("ip", "-o", "link", "show").stdout.decode()


class SyslogReceiver:
    """UDP port 514 on this side: what the box's syslogd sends with -R."""

    def __init__(self, netns):
        self.sock = netns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 514))
        self.sock.settimeout(0.1)
        self.lines = []
        self._on = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while self._on:
            try:
                self.lines.append(self.sock.recv(4096).decode(errors="replace"))
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._on = False
        self._thread.join()
        self.sock.close()


class DeviceBox:
    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.root = install_root(tmp / "root")
        self.flash = tmp / "flash"
        self.flash.mkdir()
        self.pid_file = tmp / "init.pid"
        self.netns = NetNs()
        self.syslog = SyslogReceiver(self.netns)
        self.screen = bytearray()
        self.seen = 0          # screen offset up to which commands have consumed
        # One record per boot: the host pid and start time of its init, its
        # namespaces as {kind: inode}, when it ended (clock ticks since boot).
        self.boots = []
        self.ended = None      # when scripts/box ended
        self.proc = None
        self.master = None

    # ---- running ---------------------------------------------------------

    def start(self):
        master, slave = pty.openpty()
        self.master = master
        cmd = [str(SOURCE_DIR / "scripts" / "box"), "--flash", str(self.flash),
               "--pid-file", str(self.pid_file), str(self.root)]
        if EMULATOR:
            cmd.insert(1, "--mips")

        def own_terminal():
            os.setsid()
            import fcntl
            import termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            # Should this test process die, the box goes with it.
            ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)

        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
        env["TERM"] = "vt102"
        self.proc = subprocess.Popen(self.netns.wrap(cmd), stdin=slave, stdout=slave, stderr=slave,
                                     preexec_fn=own_terminal, env=env)
        os.close(slave)
        self.note_boot()
        return self

    def note_boot(self):
        """Waits for the next boot's init and records its namespaces."""
        known = self.boots[-1]["pid"] if self.boots else None

        def new_init():
            self.pump()
            if self.proc.poll() is not None:
                raise AssertionError(f"the box ended ({self.proc.returncode}):\n{self.text()}")
            try:
                pid = int(self.pid_file.read_text())
            except (OSError, ValueError):
                return None
            return pid if pid != known else None

        pid = poll(new_init, "the box's init")
        if self.boots:
            self.boots[-1]["ended"] = now_ticks()
        ns = {}
        for kind in NAMESPACES:
            try:
                ns[kind] = os.stat(f"/proc/{pid}/ns/{kind}").st_ino
            except FileNotFoundError:
                pass
        self.boots.append({"pid": pid, "started": start_ticks(pid), "ns": ns, "ended": None})

    def pump(self):
        if self.master is not None:
            self.screen += read_ready(self.master)

    def text(self):
        return self.screen.decode(errors="replace")

    def wait_screen(self, data, timeout=WAIT):
        """Waits until data shows after what earlier waits consumed."""
        def seen():
            self.pump()
            i = self.screen.find(data, self.seen)
            return i + len(data) if i >= 0 else None
        try:
            self.seen = poll(seen, f"console {data!r}", timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; the console showed:\n{self.text()[-3000:]}") from None

    def type(self, data):
        os.write(self.master, data)

    def login(self):
        """Presses Enter at the console's first prompt and waits for the shell."""
        self.wait_screen(ENTER_PROMPT)
        self.type(b"\r")
        self.wait_screen(PROMPT)

    def sh(self, line, timeout=WAIT):
        """Runs a command line on the console's shell; its output."""
        start = self.seen
        self.type(line.encode() + b"; echo @@DO''NE@@\r")
        self.wait_screen(b"@@DONE@@", timeout)
        out = self.screen[start:self.seen].decode(errors="replace")
        self.wait_screen(PROMPT)
        # From the end of the echoed command line to the marker.
        out = out.split("@@DO''NE@@", 1)[-1]
        out = out.replace("\r\n", "\n").rsplit("@@DONE@@", 1)[0].lstrip("\n")
        return COLOURS.sub("", out)

    def wait_end(self, timeout=WAIT):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the box did not end:\n{self.text()[-2000:]}")
        self.ended = now_ticks()
        self.pump()
        return status

    # ---- this side of the link ------------------------------------------

    def on_host(self, *cmd, timeout=WAIT, input=None):
        return self.netns.run(*cmd, timeout=timeout, input=input)

    # ---- what is left ------------------------------------------------------

    def leftovers(self):
        """Processes in the box's namespaces, the box's init, its veth end,
        mounts that name its root: all of it should be gone.  Pids and
        namespace numbers are used again once free, so a process only
        counts when it started before the box ended."""
        found = []
        for boot in self.boots:
            if start_ticks(boot["pid"]) == boot["started"]:
                found.append(f"init {boot['pid']}")
        procs = [p for p in Path("/proc").iterdir() if p.name.isdigit()]
        for boot in self.boots:
            end = boot["ended"] or self.ended or now_ticks()
            for proc in procs:
                for kind, ino in boot["ns"].items():
                    try:
                        if os.stat(proc / "ns" / kind).st_ino != ino:
                            continue
                    except OSError:
                        continue
                    started = start_ticks(proc.name)
                    if started is not None and started <= end:
                        found.append(f"process {proc.name} in the box's {kind} namespace")
                    break
        if re.search(r"\bvkb\d+", self.netns.links()):
            found.append("veth end: " + self.netns.links())
        mounts = Path("/proc/self/mounts").read_text()
        if str(self.root) in mounts or str(self.flash) in mounts:
            found.append("mount of the box's root or flash")
        return found

    def close(self):
        """Ends what is still running, by pid: scripts/box ends the box's
        processes with it."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.ended is None:
            self.ended = now_ticks()
        for boot in self.boots:
            # Only while the pid is still the box's (it may have been reused).
            if start_ticks(boot["pid"]) == boot["started"]:
                try:
                    os.kill(boot["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.master is not None:
            os.close(self.master)
            self.master = None
        self.syslog.close()
        self.netns.close()
