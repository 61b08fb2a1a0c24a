"""A box to boot init in: process 1 of fresh pid, mount, ipc, uts and
network namespaces, with a private /dev (a pty as the console, a receiver
on /dev/log), a fixture /etc and a folder the fixture commands write their
markers into.  Nothing of this machine is touched: /dev and /etc are new
mounts in the box's own mount namespace, and init's kernel requests reach
only its pid namespace.

A box never outlives its test, however the test ends (passed, failed, timed
out, or the test process killed):
- every link of the chain that starts it (setpriv, strace, unshare) gets
  SIGKILL when its parent dies, and unshare's child (the box's process 1)
  gets SIGKILL when unshare dies; the end of process 1 ends every process of
  its pid namespace;
- close() kills process 1 and the chain by pid and waits for both;
- the box's /dev/pts holds only its own console: a terminal that a leftover
  could open by name is never another test's.
"""

import os
import pty
import re
import select
import shlex
import signal
import socket
import subprocess
import threading
from pathlib import Path

import polling
from conftest import BASE_ENV, run_command
from ttyread import read_ready

WAIT = 30 if os.environ.get("VK_EMULATOR") else 15


def poll(cond, what, timeout=WAIT):
    return polling.poll(cond, what, timeout)


class InitBox:
    def __init__(self, vk, root: Path):
        self.vk = vk
        self.root = root
        self.etc = root / "etc"
        (self.etc / "init.d").mkdir(parents=True)
        self.marks = root / "marks"
        self.marks.mkdir()
        self.bin = root / "bin"
        self.bin.mkdir()
        self.log_path = root / "log.sock"
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(str(self.log_path))
        # A datagram socket holds only a few messages: a reader that falls
        # behind would hold up every sender, init included.
        self.log.settimeout(0.1)
        self.log_lines = []
        self._reading = True
        self._log_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.screen = bytearray()
        self.proc = None
        self.devices = {}
        self.master = None
        self.strace_out = None
        self._init_pid = None
        self._closed = False

    # ---- fixture files ---------------------------------------------------

    def inittab(self, text):
        (self.etc / "inittab").write_text(text)

    def script(self, name, body):
        """A /bin/sh script at /etc/NAME (or a path under the box root)."""
        p = self.etc / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("#!/bin/sh\n" + body)
        p.chmod(0o755)
        return p

    def mark(self, name):
        """Shell text that appends NAME to the order marker."""
        return f"echo {name} >> {self.marks}/order"

    def device(self, name):
        """A plain file that the box shows as /dev/NAME; its path here."""
        p = self.root / "devs" / name
        p.parent.mkdir(exist_ok=True)
        p.touch()
        self.devices[name] = p
        return p

    # ---- running ---------------------------------------------------------

    def start(self, *args, argv0="init", env=None, strace=None, console_env=True, under_shell=False):
        master, slave = pty.openpty()
        self.master = master
        self.slave_name = os.ttyname(slave)
        hostdev = self.root / "hostdev"
        hostdev.mkdir()
        cmd = self.applet_cmd(argv0, *args)
        q = shlex.quote
        lines = [
            "set -e",
            "hostname box",
            f"mount --rbind /dev {q(str(hostdev))}",
            "mount -t tmpfs -o mode=755 tmpfs /dev",
            "for n in null zero full tty random urandom ptmx; do"
            f" touch /dev/$n; mount --bind {q(str(hostdev))}/$n /dev/$n; done",
            "mkdir /dev/pts /dev/shm",
            # Only the console's own pty: a process of the box that opens a
            # terminal by name can never reach another pty of this machine.
            "mount -t tmpfs -o mode=755 tmpfs /dev/pts",
            f"touch {q(self.slave_name)}; mount --bind {q(str(hostdev) + self.slave_name[4:])} {q(self.slave_name)}",
            f"touch /dev/console; mount --bind {q(str(hostdev) + self.slave_name[4:])} /dev/console",
            f"touch /dev/log; mount --bind {q(str(self.log_path))} /dev/log",
            *[f"touch /dev/{q(n)}; mount --bind {q(str(p))} /dev/{q(n)}" for n, p in self.devices.items()],
            f"umount -l {q(str(hostdev))}",
            f"mount --bind {q(str(self.etc))} /etc",
            '"$@" & wait $!' if under_shell else 'exec "$@"',
        ]
        # --kill-child: process 1 of the box dies with unshare.
        wrap = ["unshare", "--kill-child=SIGKILL", "--pid", "--mount-proc", "--mount", "--net",
                "--ipc", "--uts", "--", "/bin/sh", "-c", "\n".join(lines), "box", *cmd]
        self.root_cmd = cmd
        if strace:
            # unshare is strace's child: it must die with strace too.
            self.strace_out = self.root / "strace.out"
            wrap = ["strace", "-f", "-qq", "-o", str(self.strace_out), *strace, *DIE_WITH_PARENT, *wrap]
        wrap = [*DIE_WITH_PARENT, *wrap]
        full_env = dict(BASE_ENV)
        if console_env:
            full_env["CONSOLE"] = self.slave_name
        full_env.update(env or {})
        self.proc = subprocess.Popen(wrap, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                     env=full_env, start_new_session=True)
        os.close(slave)
        return self

    def pump(self):
        """Takes in what the console showed and the log received."""
        self.screen += read_ready(self.master)

    def _drain_log(self):
        """Takes in every datagram queued on the receiver now."""
        with self._log_lock:
            while True:
                try:
                    data = self.log.recv(4096, socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    return True
                except OSError:
                    return False
                self.log_lines.append(data.decode(errors="replace"))

    def _read_log(self):
        while self._reading:
            try:
                r, _, _ = select.select([self.log], [], [], 0.1)
            except (OSError, ValueError):
                return
            if r and not self._drain_log():
                return

    def messages(self):
        """The text of each syslog line received so far (after "init: ").
        A line sent before the call is always among them: a datagram is
        queued on the receiver when its send returns."""
        self.pump()
        self._drain_log()
        out = []
        for line in list(self.log_lines):
            m = LINE.fullmatch(line)
            assert m, f"not a syslog line of init: {line!r}"
            out.append(m.group(2))
        return out

    def wait_log(self, text, timeout=WAIT):
        return poll(lambda: any(text in m for m in self.messages()), f"log {text!r}", timeout)

    def wait_screen(self, data, count=1, timeout=WAIT):
        def seen():
            self.pump()
            return self.screen.count(data) >= count
        return poll(seen, f"console {data!r}", timeout)

    def type(self, data):
        os.write(self.master, data)

    def order(self):
        p = self.marks / "order"
        return [line.split()[0] for line in p.read_text().splitlines()] if p.exists() else []

    def pids_in_box(self):
        """Host pids of the box's processes (children of its init)."""
        init = self.init_host_pid()
        out = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(init)], capture_output=True,
                             text=True).stdout
        return [line.split(None, 1) for line in out.splitlines()]

    def init_host_pid(self):
        """Host pid of the box's process 1 (unshare's child)."""
        if self._init_pid:
            return self._init_pid

        def child(pid):
            out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)],
                                 capture_output=True, text=True).stdout.split()
            return int(out[0]) if out else None

        def find():
            # Under strace, unshare is strace's child.
            pid = child(self.proc.pid) if self.strace_out else self.proc.pid
            return pid and child(pid)
        self._init_pid = poll(find, "the box's init")
        return self._init_pid

    def applet_cmd(self, name, *args):
        """A command line that starts applet NAME through a link of that name."""
        cmd, exe = self.vk.command(*args, argv0=name)
        if exe:
            link = self.bin / name
            if not link.is_symlink():
                link.symlink_to(exe)
            cmd = [str(link), *cmd[1:]]
        return cmd

    def run_in(self, cmd, spare_term=False, **kw):
        """Runs cmd in the box's namespaces, beside its init.  spare_term:
        cmd ignores SIGTERM (a command that sends init down is itself among
        "all processes" that get SIGTERM, maybe before it has exited)."""
        if spare_term:
            cmd = ["/bin/sh", "-c", 'trap "" TERM; exec "$@"', "sh", *cmd]
        return run_command(["nsenter", "-t", str(self.init_host_pid()), "-m", "-p", "-u", "-i", "-n",
                            "--", *cmd], **kw)

    def signal(self, sig):
        os.kill(self.init_host_pid(), sig)

    def wait_exit(self, timeout=WAIT):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the box did not end")
        self.pump()
        return status

    def _chain(self):
        """Host pids of the chain that started the box (setpriv, strace,
        unshare) and of the box's process 1, while they run."""
        if self.proc is None:
            return []
        pids, level = [self.proc.pid], [self.proc.pid]
        for _ in range(2 if self.strace_out else 1):
            out = subprocess.run(["ps", "-o", "pid=", "--ppid", ",".join(map(str, level))],
                                 capture_output=True, text=True).stdout.split()
            level = [int(x) for x in out]
            pids += level
        return pids

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.proc:
            # A pidfd of each, taken while its parent (a process of ours
            # that no one has waited for yet) still holds it: no pid reuse
            # can make this kill a stranger.
            chain = self._chain()
            fds = []
            for pid in chain[1:]:
                try:
                    fd = os.pidfd_open(pid)
                except (ProcessLookupError, OSError):
                    continue
                if _parent(pid) in chain:
                    fds.append(fd)
                else:
                    os.close(fd)
            # Process 1 takes its namespace with it; then the chain (its own
            # process group).
            for fd in fds:
                try:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            # Its id stays ours until it is waited for.
            if self.proc.poll() is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait()
            try:
                for fd in fds:
                    # Readable once the process has ended.
                    assert select.select([fd], [], [], 10)[0], "a process of the box did not end"
            finally:
                for fd in fds:
                    os.close(fd)
        if self.master is not None:
            os.close(self.master)
        self._reading = False
        self._reader.join()
        self.log.close()


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


# Runs the rest of the command line with SIGKILL as its parent-death signal
# (kept across exec).
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL", "--"]


import pytest  # noqa: E402


@pytest.fixture
def box(vk, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    b = InitBox(vk, tmp_path)
    yield b
    b.close()


LINE = re.compile(r"<30>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (\w+): (.*)", re.S)
