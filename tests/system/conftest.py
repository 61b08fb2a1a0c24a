"""Fixtures shared by the system tests.

The binary under test comes from the environment that CTest sets:
  VARKIT       path of the varkit binary
  VK_EMULATOR  command that runs a target binary (qemu for the MIPS build)
  VK_BUILD_DIR the build tree (for install tests)

`vk` runs applets; `sandbox` runs a command in fresh namespaces with a
private /var (and /etc overlay, flash folder) so nothing on this machine is
touched; `vk.run(..., tty=True)` gives the command a terminal.
"""

import errno
import functools
import os
import pty
import re
import select
import shlex
import signal
import stat
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from elf_headers import PT_INTERP, program_headers

VARKIT = os.environ.get("VARKIT", "")
EMULATOR = shlex.split(os.environ.get("VK_EMULATOR", ""))
SOURCE_DIR = Path(__file__).resolve().parents[2]

BANNER = re.compile(rb"Varkit v1\.00 \(\d{4}\.\d\d\.\d\d-\d\d:\d\d\+0000\) multi-call binary")

# A plain, fixed environment: tests must not depend on the caller's locale,
# zone or idle limit.
BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TZ": "UTC0", "HOME": "/"}
for _k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
    if _k in os.environ:
        BASE_ENV[_k] = os.environ[_k]


@dataclass
class Result:
    status: int
    out: bytes
    err: bytes

    @property
    def text(self):
        return self.out.decode(errors="replace")


def run_command(cmd, *, executable=None, input=b"", env=None, cwd=None, timeout=60, tty=False,
                tty_input=None):
    """Runs cmd; with tty=True its descriptors 0, 1 and 2 are a new terminal
    (its controlling one) and `out` holds everything the terminal showed."""
    full_env = dict(BASE_ENV)
    if env:
        full_env.update({k: v for k, v in env.items() if v is not None})
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
    if not tty:
        p = subprocess.run(cmd, executable=executable, input=input, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=full_env, cwd=cwd, timeout=timeout)
        return Result(p.returncode, p.stdout, p.stderr)

    master, slave = pty.openpty()

    def child_setup():
        os.setsid()
        import fcntl
        import termios
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen(cmd, executable=executable, stdin=slave, stdout=slave, stderr=slave,
                         env=full_env, cwd=cwd, preexec_fn=child_setup)
    os.close(slave)
    if tty_input:
        os.write(master, tty_input)
    out = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            p.kill()
            p.wait()
            os.close(master)
            raise subprocess.TimeoutExpired(cmd, timeout, output=bytes(out))
        r, _, _ = select.select([master], [], [], min(left, 0.2))
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            # Drain what is left once the child is gone.
            try:
                while select.select([master], [], [], 0.05)[0]:
                    chunk = os.read(master, 65536)
                    if not chunk:
                        break
                    out += chunk
            except OSError:
                pass
            break
    status = p.wait()
    os.close(master)
    return Result(status, bytes(out), b"")


def elf_has_interpreter(path):
    """Whether the ELF file at path has a PT_INTERP program header (either
    class, either byte order)."""
    return any(kind == PT_INTERP for kind, _ in program_headers(path))


class Varkit:
    """Builds command lines for the binary under test."""

    def __init__(self, path, emulator):
        self.path = path
        self.emulator = emulator

    @property
    def emulated(self):
        return bool(self.emulator)

    @functools.cached_property
    def static(self):
        """True when the binary names no program interpreter: it loads no
        library at start-up, so nothing can be preloaded into it."""
        return not elf_has_interpreter(self.path)

    def command(self, *args, argv0=None):
        """(argv, executable) that starts varkit with argv[0] = argv0 (its
        own path when None) and the given arguments."""
        args = [str(a) for a in args]
        if self.emulator:
            if argv0 is None:
                return [*self.emulator, self.path, *args], None
            return [*self.emulator, "-0", argv0, self.path, *args], None
        return [argv0 if argv0 is not None else self.path, *args], self.path

    def run(self, *args, argv0=None, **kw):
        cmd, exe = self.command(*args, argv0=argv0)
        return run_command(cmd, executable=exe, **kw)

    def applet(self, name, *args, **kw):
        """Runs an applet as a link of that name would start it."""
        return self.run(*args, argv0=name, **kw)


@pytest.fixture(scope="session")
def vk():
    if not VARKIT:
        pytest.fail("VARKIT is not set: run the system tests through ctest")
    return Varkit(VARKIT, EMULATOR)


# The accounts a sandbox has unless its test lays its own: names for ids
# come from these files alone, never from this machine's accounts (nor from
# a name service that makes some up).
SANDBOX_ACCOUNTS = {
    "passwd": "root:x:0:0:root:/root:/bin/sh\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
    "group": "root:x:0:\nnogroup:x:65534:\n",
    "nsswitch.conf": "".join(f"{db}: files\n" for db in (
        "passwd", "group", "shadow", "gshadow", "networks", "protocols", "services", "ethers",
        "rpc")) + "hosts: files dns\n",
}


class Sandbox:
    """Runs commands in new pid, mount, net, ipc and uts namespaces, with a
    private tmpfs on /var and on `flash`, and files laid over /etc (its own
    account files among them, SANDBOX_ACCOUNTS unless the test gives
    others)."""

    def __init__(self, root: Path):
        self.root = root
        self.etc_files = {}
        self.flash = root / "flash"
        self.flash.mkdir()

    def etc(self, name, text):
        self.etc_files[name] = text

    def _script(self):
        upper = self.root / "etc-over"
        upper.mkdir(exist_ok=True)
        for name, text in {**SANDBOX_ACCOUNTS, **self.etc_files}.items():
            f = upper / name
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text)
        lines = [
            "set -e",
            "mount -t tmpfs -o mode=755 tmpfs /var",
            "mkdir -p /var/log /var/run /var/tmp",
            f"mount -t tmpfs tmpfs {shlex.quote(str(self.flash))}",
            "hostname sandbox",
            "ip link set lo up 2>/dev/null || true",
        ]
        lines.append(f"mount -t overlay overlay -o lowerdir={shlex.quote(str(upper))}:/etc /etc")
        lines.append('exec "$@"')
        return "\n".join(lines)

    def wrap(self, cmd):
        return ["unshare", "--pid", "--fork", "--mount-proc", "--mount", "--net", "--ipc", "--uts",
                "--", "/bin/sh", "-c", self._script(), "sandbox", *cmd]

    def run(self, cmd, **kw):
        return run_command(self.wrap(cmd), **kw)

    def run_vk(self, vk, *args, argv0=None, **kw):
        cmd, exe = vk.command(*args, argv0=argv0)
        if exe and argv0 is not None:
            # The wrapper starts the binary by path; argv[0] goes through exec -a.
            cmd = ["/bin/bash", "-c", 'exec -a "$0" "$@"', argv0, exe, *cmd[1:]]
        return self.run(cmd, **kw)


def _allowed_skips():
    """The reasons of tests/allowed-skips.txt."""
    reasons = set()
    for line in (SOURCE_DIR / "tests" / "allowed-skips.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        reason, sep, why = line.partition(" | ")
        if not sep or not reason.strip() or not why.strip():
            raise ValueError("tests/allowed-skips.txt: an entry is 'REASON | WHY': %r" % line)
        reasons.add(reason.strip())
    return reasons


# In CI a skip is a test that did not run: it fails unless its reason is on
# the reviewed list.
STRICT_SKIPS = os.environ.get("CI") == "true"
ALLOWED_SKIPS = _allowed_skips()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not STRICT_SKIPS or not report.skipped or hasattr(report, "wasxfail"):
        return
    longrepr = report.longrepr
    reason = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
    reason = reason.removeprefix("Skipped: ")
    if reason in ALLOWED_SKIPS:
        return
    report.outcome = "failed"
    report.longrepr = ("skipped in CI, and the reason is not in tests/allowed-skips.txt: %s"
                       % reason)


@functools.cache
def libc_strerror(number):
    """The text of an error (by this machine's errno number) in the C
    library that the build links: where a message ends in the library's own
    words, the test expects those (C libraries word them differently)."""
    # By name: the target's numbers are not this machine's (MIPS has its own).
    r = subprocess.run([*EMULATOR, os.environ["VK_LIBC_TEXT"], "strerror",
                        errno.errorcode[number]], capture_output=True, check=True)
    return r.stdout.decode()


@functools.cache
def libc_getopt_unknown(letter):
    """getopt's own diagnostic for an unknown option letter, without the
    program name and its colon."""
    r = subprocess.run([*EMULATOR, os.environ["VK_LIBC_TEXT"], "getopt", letter],
                       capture_output=True, check=True)
    return r.stderr.decode().removeprefix("prog:")


# For a test that makes files of other owners, runs as nobody or makes
# namespaces: skipped, and said so, when the tests do not run as root.
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


@pytest.fixture
def sandbox(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    return Sandbox(tmp_path)


def applet_list():
    """The applet list the build wrote: (name, install folder, set-uid mode)
    per row, in the list's order."""
    build = os.environ.get("VK_BUILD_DIR")
    if not build:
        pytest.skip("VK_BUILD_DIR is not set")
    lines = (Path(build) / "generated" / "applets.txt").read_text().splitlines()
    return [tuple(line.split(" ")) for line in lines if line]


def applet_rows():
    """Names of the applet list, in its order."""
    return [row[0] for row in applet_list()]


@pytest.fixture
def full_device(tmp_path):
    """The kernel's always-full device (character 1,7) as a node in the
    test's own folder: every write to it fails with ENOSPC.  A test that
    needs a write to fail for want of space uses this, never this machine's
    /dev/full."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    if os.statvfs(tmp_path).f_flag & os.ST_NODEV:
        pytest.fail(f"{tmp_path} is mounted nodev, so its device nodes cannot be opened: "
                    "give pytest a --basetemp that allows them")
    path = tmp_path / "full-device"
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    os.chmod(path, 0o666)
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, b"x")
        pytest.fail(f"{path}: a write to the full device succeeded")
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)
    return path


@pytest.fixture
def background(request):
    """Starts processes that the test ends (by id) when it is over."""
    procs = []

    def start(cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()


@pytest.fixture
def standin(tmp_path):
    """A running management stand-in with private folders (see
    mgmt_standin.py); `standin.env` points the binding at it."""
    from mgmt_standin import Standin
    s = Standin(tmp_path / "mgmt").start()
    yield s
    s.stop()
