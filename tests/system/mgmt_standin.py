"""The management stand-in for system tests, and an independent decoder of
its messages (Python struct, big-endian), so that a byte-order fault in the
binding cannot hide behind a shared codec.

    from mgmt_standin import Standin, HEADER, TYPE_PING_STATE_CHANGED

    def test_x(standin, sandbox):          # the fixture of conftest.py
        r = sandbox.run([...], env=standin.env)   # or background(sandbox.wrap(...), env=...)
        standin.send_event("save")         # to every syslogd connected
        msgs = standin.wait_for(lambda m: m.type == TYPE_LOAD_DONE)

The stand-in runs outside the sandbox with its run and flash folders under
the test's own temporary folder; `standin.env` points the binding there
(and shortens its waits), and a sandbox that mounts a tmpfs on /var still
reaches it, since the folders are not under /var.
"""

import os
import shlex
import socket
import struct
import subprocess
import time
from collections import namedtuple
from pathlib import Path

HEADER = struct.Struct(">IIIHHIII")
assert HEADER.size == 28

EID_PIVOTD, EID_WARDEN, EID_QUAYD, EID_TFTPD, EID_TFTP, EID_SYSLOGD, EID_PING = 20, 21, 25, 26, 27, 30, 40

TYPE_PING_STATE_CHANGED = 0x10000267
TYPE_REGISTER_EVENT_INTEREST = 0x10000802
TYPE_WRITE_SYSLOG_TO_FLASH = 0x10000862
TYPE_CLEAR_SYSLOG = 0x10000863
TYPE_GET_CONFIG_FILE = 0x10000872
TYPE_LOAD_STARTING = 0x10000880
TYPE_LOAD_DONE = 0x10000881
TYPE_WRITE_IMAGE = 0x10000882
TYPE_STANDIN_SEND_EVENT = 0x10000890
TYPE_HELLO = 0x10000891

FLAG_EVENT, FLAG_REQUEST, FLAG_RESPONSE = 0x8000, 0x4000, 0x2000

EVENTS = {"save": TYPE_WRITE_SYSLOG_TO_FLASH, "clear": TYPE_CLEAR_SYSLOG}

Message = namedtuple("Message", "type src dst flags seq link word length body")


def encode(type, src=0, dst=0, flags=0, seq=0, link=0, word=0, body=b""):
    return HEADER.pack(type, src, dst, flags, seq, link, word, len(body)) + body


def decode_record(data):
    """The stand-in's record: entries of (kept body length u32, header,
    kept body bytes), all big-endian."""
    out, pos = [], 0
    while pos + 4 + HEADER.size <= len(data):
        (kept,) = struct.unpack_from(">I", data, pos)
        fields = HEADER.unpack_from(data, pos + 4)
        body = data[pos + 4 + HEADER.size:pos + 4 + HEADER.size + kept]
        if len(body) < kept:
            break
        out.append(Message(*fields, body))
        pos += 4 + HEADER.size + kept
    return out


def standin_binary():
    path = os.environ.get("MGMT_STANDIN")
    if path:
        return path
    return str(Path(os.environ.get("VK_BUILD_DIR", "build/dev")) / "mgmt" / "mgmt-standin")


class Standin:
    def __init__(self, root, binary=None, emulator=None, settings=None, faults=()):
        self.root = Path(root)
        self.settings = dict(settings or {})
        # Serving options that inject a fault, e.g. ("--die-after", "2").
        self.faults = [str(f) for f in faults]
        self.run_dir = self.root / "run"
        self.flash = self.root / "flash"
        self.log_path = self.root / "mgmt.log"
        self.binary = binary or standin_binary()
        self.emulator = emulator if emulator is not None else shlex.split(os.environ.get("VK_EMULATOR", ""))
        self.proc = None
        self.root.mkdir(parents=True, exist_ok=True)

    @property
    def env(self):
        """Settings that point the binding and the stand-in here."""
        env = {"TRAL_RUN_DIR": str(self.run_dir), "TRAL_FLASH_DIR": str(self.flash),
               "TRAL_LOG": str(self.log_path), "TRAL_LOG_LEVEL": "7", "TRAL_TIMEOUT_MS": "3000"}
        env.update(self.settings)
        return env

    @property
    def bus(self):
        return self.run_dir / "bus"

    def command(self, *args):
        return [*self.emulator, self.binary, *args]

    def bus_inode(self):
        try:
            return self.bus.stat().st_ino
        except FileNotFoundError:
            return None

    def start(self, timeout=20, faults=None):
        """Starts it (again: in the same folders, with `faults` instead of
        the ones given before, if any); returns once its socket is the new
        one (a dead stand-in leaves its socket behind)."""
        if faults is not None:
            self.faults = [str(f) for f in faults]
        env = dict(os.environ)
        env.update(self.env)
        old = self.bus_inode()
        self.proc = subprocess.Popen(self.command(*self.faults), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while self.bus_inode() in (None, old):
            if self.proc.poll() is not None:
                raise RuntimeError("mgmt-standin ended: %r" % (self.proc.stderr.read(),))
            if time.monotonic() > deadline:
                raise TimeoutError("mgmt-standin did not come up")
            time.sleep(0.01)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    # What it received.
    def messages(self):
        path = self.run_dir / "record"
        return decode_record(path.read_bytes()) if path.exists() else []

    def wait_for(self, pred, timeout=20):
        """The recorded messages once one of them satisfies pred."""
        deadline = time.monotonic() + timeout
        while True:
            msgs = self.messages()
            if any(pred(m) for m in msgs):
                return msgs
            if time.monotonic() > deadline:
                raise TimeoutError("no such message; got %r" % (msgs,))
            time.sleep(0.02)

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    # The flash.
    def set_config(self, data):
        self.flash.mkdir(parents=True, exist_ok=True)
        (self.flash / "config.bin").write_bytes(data)

    def flash_file(self, name):
        path = self.flash / name
        return path.read_bytes() if path.exists() else None

    # Requests, spoken by this module's own encoder.
    def request(self, type, word=0, body=b"", timeout=10):
        """Sends a request over a fresh connection; returns the reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.bus))
            s.sendall(encode(TYPE_HELLO, src=os.getpid() << 16, flags=FLAG_EVENT))
            s.sendall(encode(type, src=os.getpid() << 16, dst=EID_PIVOTD, flags=FLAG_REQUEST,
                             seq=7, word=word, body=body))
            buf = b""
            while True:
                while len(buf) >= HEADER.size:
                    fields = HEADER.unpack_from(buf)
                    end = HEADER.size + fields[7]
                    if len(buf) < end:
                        break
                    msg = Message(*fields, buf[HEADER.size:end])
                    buf = buf[end:]
                    if msg.flags & FLAG_RESPONSE and msg.seq == 7 and msg.type == type:
                        return msg
                chunk = s.recv(65536)
                if not chunk:
                    raise ConnectionError("stand-in closed the connection")
                buf += chunk

    def send_event(self, event, to=EID_SYSLOGD):
        """Sends an event ("save", "clear" or a type) to every program of
        entity `to`; returns how many received it."""
        type = EVENTS.get(event, event)
        reply = self.request(TYPE_STANDIN_SEND_EVENT, word=type, body=struct.pack(">I", to))
        return struct.unpack(">I", reply.body)[0]

