"""A network namespace of its own for a test, held by a sleeping process
that ends with close(); commands and sockets can be put inside it."""

import ctypes
import os
import signal
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # The holder must not outlive a test process that is killed.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class NetNs:
    def __init__(self, setup="ip link set lo up"):
        self.proc = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", f"{setup} && echo up && exec sleep 100000"],
            stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        if self.proc.stdout.readline() != b"up\n":
            raise RuntimeError("no network namespace")
        self.path = f"/proc/{self.proc.pid}/ns/net"

    def wrap(self, cmd):
        return ["nsenter", f"--net={self.path}", "--", *[str(c) for c in cmd]]

    def popen(self, cmd, **kw):
        return subprocess.Popen(self.wrap(cmd), **kw)

    def socket(self, family=socket.AF_INET, type=socket.SOCK_DGRAM):
        """A socket that lives in the namespace (made by a thread that
        entered it; the socket stays there)."""
        out = {}

        def make():
            fd = os.open(self.path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    out["error"] = OSError(ctypes.get_errno(), "setns")
                else:
                    out["sock"] = socket.socket(family, type)
            finally:
                os.close(fd)

        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["sock"]

    def close(self):
        self.proc.kill()
        self.proc.wait()
