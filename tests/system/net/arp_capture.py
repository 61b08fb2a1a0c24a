"""Captures ARP frames on one interface with a packet socket: writes
READY_FILE once listening, then one hexadecimal line per frame into
OUT_FILE until COUNT frames or the time limit."""

import select
import socket
import sys
import time

ifname, ready, out, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind((ifname, 0))
open(ready, "w").close()
deadline = time.monotonic() + 10
frames = []
while len(frames) < count and time.monotonic() < deadline:
    if select.select([s], [], [], 0.1)[0]:
        frames.append(s.recv(2048).hex())
with open(out + ".tmp", "w") as f:
    f.write("\n".join(frames) + "\n")
import os
os.rename(out + ".tmp", out)
