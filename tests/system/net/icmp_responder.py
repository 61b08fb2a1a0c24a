"""A scripted echo responder for the ping tests, run in the peer namespace
with the kernel's own echo replies switched off.

    icmp_responder.py FAMILY READY_FILE MODE...

FAMILY is 4 or 6.  Each MODE word applies to every request:
  echo          answer at once
  drop=S,S...   no answer to these sequence numbers
  delay=MS      answer after MS milliseconds
  dup           answer twice at once
  latedup=MS    answer at once and once more after MS milliseconds
  unreach       answer with a destination-unreachable error quoting the request
  stray         before each answer, send a reply with another identifier and one
                for a sequence not sent yet
"""

import heapq
import select
import socket
import struct
import sys
import time

from inet_checksum import checksum

family, ready, modes = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
opts = {}
for m in modes:
    k, _, v = m.partition("=")
    opts[k] = v


def icmp4(type_, code, rest):
    msg = struct.pack("!BBH", type_, code, 0) + rest
    c = checksum(msg)
    return msg[:2] + struct.pack("!H", c) + msg[4:]


if family == 4:
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    REQUEST, REPLY = 8, 0
else:
    sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    REQUEST, REPLY = 128, 129

drop = {int(x) for x in opts.get("drop", "").split(",") if x}
pending = []  # (due, counter, packet, address)
counter = 0


def later(delay_ms, packet, addr):
    global counter
    counter += 1
    heapq.heappush(pending, (time.monotonic() + delay_ms / 1000, counter, packet, addr))


def reply(icmp, type_=None, ident=None, seq=None):
    _, _, _, i, s = struct.unpack("!BBHHH", icmp[:8])
    i = i if ident is None else ident
    s = s if seq is None else seq
    body = struct.pack("!HH", i, s) + icmp[8:]
    if family == 4:
        return icmp4(REPLY if type_ is None else type_, 0, body)
    return struct.pack("!BBH", REPLY, 0, 0) + body  # the kernel sums ICMPv6


open(ready, "w").close()
while True:
    timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else 1.0
    if select.select([sock], [], [], timeout)[0]:
        data, addr = sock.recvfrom(70000)
        raw = data
        if family == 4:
            data = data[(data[0] & 0x0F) * 4:]
        if len(data) < 8 or data[0] != REQUEST:
            continue
        seq = struct.unpack("!H", data[6:8])[0]
        dest = (addr[0], 0)
        if seq in drop:
            continue
        if "stray" in opts:
            ident = struct.unpack("!H", data[4:6])[0]
            sock.sendto(reply(data, ident=ident ^ 0xFFFF), dest)
            sock.sendto(reply(data, seq=seq + 100), dest)
        if "unreach" in opts and family == 4:
            sock.sendto(icmp4(3, 1, b"\0\0\0\0" + raw), dest)
            continue
        delay = int(opts.get("delay", "0"))
        if delay:
            later(delay, reply(data), dest)
        else:
            sock.sendto(reply(data), dest)
        if "dup" in opts:
            sock.sendto(reply(data), dest)
        if "latedup" in opts:
            later(int(opts["latedup"]), reply(data), dest)
    now = time.monotonic()
    while pending and pending[0][0] <= now:
        _, _, packet, addr = heapq.heappop(pending)
        sock.sendto(packet, addr)
