"""A network namespace of its own for the TFTP tests (loopback only, so the
well-known port 69 is free), sockets made inside it for the Python peers,
and the tftpd launcher running our tftpd there."""

import os
import socket
import time
from pathlib import Path

import pytest

import netns
from conftest import EMULATOR, VARKIT, run_command

# The stand-in's flash sizes the tests configure, and the image tag.
IMAGE_FLASH, TAG, CONFIG_FLASH = 8192, 256, 4096
CAPACITY = IMAGE_FLASH + TAG


class NetNs(netns.NetNs):
    def __init__(self):
        # A pair of links with an address besides loopback: resolvers that
        # ask for configured addresses (tftpd-hpa's) find none on loopback
        # alone.
        super().__init__("ip link set lo up && ip link add vk0 type veth peer name vk1 &&"
                         " ip addr add 10.99.0.1/24 dev vk0 && ip link set vk0 up && ip link set vk1 up")

    def run(self, cmd, **kw):
        return run_command(self.wrap(cmd), **kw)


@pytest.fixture(scope="module")
def ns():
    """One namespace for a test file's tests."""
    n = NetNs()
    yield n
    n.close()


def vk_cmd(applet, *args):
    """The command that runs an applet of the binary under test (through
    the emulator for the MIPS build)."""
    return [*EMULATOR, VARKIT, applet, *[str(a) for a in args]]


def launcher_path():
    return str(Path(os.environ.get("VK_BUILD_DIR", "build/dev")) / "transfer" / "tftpd-launch")


def children(pid):
    try:
        return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return []


class Launcher:
    """tftpd-launch in the namespace on ADDRESS:69 running our tftpd; the
    servers' standard output and error go to files."""

    def __init__(self, ns, workdir: Path, env, address="127.0.0.1", tftpd_args=("-v", "2")):
        self.workdir = workdir
        self.out_path = workdir / "tftpd.out"
        self.err_path = workdir / "tftpd.err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        full = dict(os.environ)
        full.update(env)
        self.proc = ns.popen([*EMULATOR, launcher_path(), address, *vk_cmd("tftpd", *tftpd_args)],
                             stdout=self.out, stderr=self.err, env=full, cwd=workdir)
        deadline = time.monotonic() + 20
        while b"port 69\n" not in self.out_path.read_bytes():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("launcher did not start: %r" % self.err_path.read_bytes())
            time.sleep(0.01)
        self.mark()

    def mark(self):
        """Starts a new stretch of output for stdout() and stderr()."""
        self.out_at = self.out_path.stat().st_size
        self.err_at = self.err_path.stat().st_size

    def stdout(self):
        return self.out_path.read_bytes()[self.out_at:]

    def stderr(self):
        return self.err_path.read_bytes()[self.err_at:]

    def idle(self, timeout=20):
        """Waits until no tftpd runs; true when the launcher still lives."""
        deadline = time.monotonic() + timeout
        while children(self.proc.pid):
            if time.monotonic() > deadline:
                raise TimeoutError("tftpd still running")
            time.sleep(0.01)
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()


class Client:
    """A raw TFTP peer in the namespace, for the hostile cases."""

    def __init__(self, ns, family=socket.AF_INET):
        self.sock = ns.socket(family)
        self.sock.bind(("127.0.0.1", 0) if family == socket.AF_INET else ("::1", 0))
        self.sock.settimeout(5)
        self.peer = None

    def send(self, data, to=None):
        self.sock.sendto(data, to or self.peer)

    def recv(self, timeout=5):
        self.sock.settimeout(timeout)
        data, addr = self.sock.recvfrom(65536)
        self.peer = addr
        return data

    def recv_or_none(self, timeout=0.3):
        try:
            return self.recv(timeout)
        except (socket.timeout, ConnectionRefusedError):
            return None

    def close(self):
        self.sock.close()


def wrq(name=b"fw.bin", mode=b"octet"):
    return b"\0\2" + name + b"\0" + mode + b"\0"


def rrq(name=b"fw.bin", mode=b"octet"):
    return b"\0\1" + name + b"\0" + mode + b"\0"


def data(block, payload):
    return b"\0\3" + (block & 0xFFFF).to_bytes(2, "big") + payload


def ack(block):
    return b"\0\4" + (block & 0xFFFF).to_bytes(2, "big")


def error(code, text):
    return b"\0\5" + code.to_bytes(2, "big") + text + b"\0"


def kinds(msgs):
    """The load notices, image writes and configuration requests among the
    stand-in's messages, in order."""
    from mgmt_standin import TYPE_GET_CONFIG_FILE, TYPE_LOAD_DONE, TYPE_LOAD_STARTING, TYPE_WRITE_IMAGE
    names = {TYPE_LOAD_STARTING: "starting", TYPE_WRITE_IMAGE: "write", TYPE_LOAD_DONE: "done",
             TYPE_GET_CONFIG_FILE: "get-config"}
    return [names[m.type] for m in msgs if m.type in names]


def expect_kinds(get, want, timeout=5):
    """Waits (bounded) until the kinds of the messages get() returns are
    `want`: the stand-in records a message a little after its sender went
    on."""
    deadline = time.monotonic() + timeout
    while True:
        got = kinds(get())
        if got == want or time.monotonic() > deadline:
            assert got == want
            return
        time.sleep(0.02)
