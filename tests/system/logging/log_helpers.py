"""A sandboxed device for the logging tests: private /var (so /var/log/log
and the log files are the test's own), an IPC namespace for the rings, a
network namespace for remote output, /dev/log pointing at the daemon's
socket, and the management stand-in reached through `standin.env`.

`LogBox.run(body)` runs a bash script in the sandbox with these functions:
  vk APPLET ARGS...    run an applet of the binary under test
  start_syslogd ARGS   start `syslogd -n ARGS` in the background ($SYSLOGD)
  stop_syslogd [SIG]   signal it (TERM) and wait; its status in $STATUS
  wait_for CMD...      poll CMD until it succeeds (bounded)
  send PYBYTES         send one datagram (a Python bytes literal) to /var/log/log
Files written to $OUT (a folder outside the sandbox) come back in `outputs`.
"""

import os
import shlex
import struct
import zlib
from pathlib import Path

PRELUDE = r'''
set -u
mkdir -p /var/.dev/u /var/.dev/w
mount -t overlay overlay -o lowerdir=/dev,upperdir=/var/.dev/u,workdir=/var/.dev/w /dev
ln -s /var/log/log /dev/log
mkdir -p /var/bin
cat > /var/bin/vk <<'EOS'
#!/bin/bash
a=$1; shift
if [ -n "$VK_EMU" ]; then exec $VK_EMU -0 "$a" "$VARKIT" "$@"; else exec -a "$a" "$VARKIT" "$@"; fi
EOS
chmod +x /var/bin/vk
export PATH=/var/bin:$PATH VARKIT VK_EMU
wait_for() { local i=0; until "$@"; do i=$((i+1)); [ $i -gt 600 ] && { echo "wait_for timed out: $*" >&2; exit 1; }; sleep 0.02; done; }
start_syslogd() {
  if [ -n "$VK_EMU" ]; then $VK_EMU -0 syslogd "$VARKIT" -n "$@" > "$OUT/daemon.out" 2> "$OUT/daemon.err" &
  else (exec -a syslogd "$VARKIT" -n "$@" > "$OUT/daemon.out" 2> "$OUT/daemon.err") & fi
  SYSLOGD=$!; wait_for test -S /var/log/log; }
stop_syslogd() { kill -"${1:-TERM}" $SYSLOGD; wait $SYSLOGD; STATUS=$?; }
send() { python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); s.sendto($1, '/var/log/log')"; }
'''


class LogBox:
    def __init__(self, sandbox, vk, standin, tmp_path):
        self.sandbox = sandbox
        self.vk = vk
        self.standin = standin
        self.out = tmp_path / "out"
        self.out.mkdir()

    def run(self, body, timeout=120, env=None):
        e = dict(self.standin.env)
        e.update({"VARKIT": self.vk.path, "VK_EMU": " ".join(self.vk.emulator), "OUT": str(self.out)})
        if env:
            e.update(env)
        r = self.sandbox.run(["/bin/bash", "-c", PRELUDE + body], env=e, timeout=timeout)
        return r

    def file(self, name):
        p = self.out / name
        return p.read_bytes() if p.exists() else None

    def text(self, name):
        data = self.file(name)
        return data.decode(errors="replace") if data is not None else None


# An independent reader of the ring segment, for dumps made with
#   python3 -c "$RING_DUMP" KEY > file
RING_DUMP = r'''
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
key = int(sys.argv[1], 0)
shmid = libc.shmget(key, 0, 0)
if shmid < 0:
    sys.exit(3)
class ShmidDs(ctypes.Structure):
    _fields_ = [("pad", ctypes.c_byte * 48), ("segsz", ctypes.c_size_t), ("rest", ctypes.c_byte * 64)]
ds = ShmidDs()
libc.shmctl(shmid, 2, ctypes.byref(ds))
addr = libc.shmat(shmid, None, 0o10000)
sys.stdout.buffer.write(ctypes.string_at(addr, ds.segsz))
'''


def ring_lines(seg, order="@"):
    """(size, head, tail, lines) of a dumped ring segment; the header is
    in the processor's order ("@": this machine; ">" for the MIPS build)."""
    size, head, tail = struct.unpack_from(order + "iii", seg, 0)
    data = seg[12:12 + size]
    lines, p = [], head
    while p != tail:
        end = data.index(b"\0", p)
        lines.append(data[p:end])
        p = end + 1
        if p >= size:
            p = 0
    return size, head, tail, b"".join(lines).decode().splitlines(keepends=True)


def decode_record(rec):
    """The stored log record: big-endian lengths, two zlib streams."""
    assert len(rec) == 32736
    flash_len, acs_len = struct.unpack_from(">II", rec, 0)

    def text(off, n):
        if n == 0:
            return ""
        raw = zlib.decompress(rec[off:off + n])
        assert raw.endswith(b"\0")
        return raw[:-1].decode()
    return text(8, flash_len), text(16388, acs_len)
