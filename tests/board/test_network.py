"""The network tools on a real kernel, answered from the namespace side."""

import re
import select
import socket
import struct
import threading
import time

import boardlib
from net.inet_checksum import checksum

DEVICE = boardlib.DEVICE_ADDR
HOST = boardlib.HOST_ADDR
ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_AUXDATA = 8
TP_STATUS_VLAN_VALID = 0x10


class TaggedResponder:
    """Answers ARP and ping for ADDRESS on one VLAN of the tap, with a
    packet socket (this machine's kernel needs no VLAN support for it);
    records the tag of every frame of that VLAN it saw."""

    MAC = bytes.fromhex("020000000064")

    def __init__(self, ns, vid, address):
        self.vid, self.address = vid, socket.inet_aton(address)
        self.sock = ns.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.sock.bind((boardlib.TAP, ETH_P_ALL))
        self.sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
        self.tags = []      # (priority, vid) of each frame seen
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def frames(self):
        while self.running:
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            data, anc, _, _ = self.sock.recvmsg(2048, socket.CMSG_SPACE(20))
            tci = None
            for level, kind, body in anc:
                if level == SOL_PACKET and kind == PACKET_AUXDATA:
                    status, _, _, _, _, vlan_tci = struct.unpack_from("=IIIHHH", body)
                    if status & TP_STATUS_VLAN_VALID:
                        tci = vlan_tci
            if tci is None and data[12:14] == b"\x81\x00":
                tci = struct.unpack_from("!H", data, 14)[0]
                data = data[:12] + data[16:]
            if tci is not None:
                yield tci, data

    def serve(self):
        for tci, f in self.frames():
            if tci & 0xFFF != self.vid:
                continue
            self.tags.append((tci >> 13, tci & 0xFFF))
            dst, src, kind = f[:6], f[6:12], f[12:14]
            if kind == b"\x08\x06" and f[20:22] == b"\x00\x01" and f[38:42] == self.address:
                arp = (f[14:20] + b"\x00\x02" + self.MAC + self.address + f[22:28] + f[28:32])
                self.send(src, b"\x08\x06", arp)
            elif kind == b"\x08\x00" and f[30:34] == self.address and f[23] == 1 and f[34] == 8:
                ihl = (f[14] & 0x0F) * 4
                ip = bytearray(f[14:14 + ihl])
                ip[12:16], ip[16:20] = f[30:34], f[26:30]
                ip[10:12] = b"\0\0"
                ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
                icmp = bytearray(f[14 + ihl:14 + struct.unpack_from("!H", f, 16)[0]])
                icmp[0], icmp[2:4] = 0, b"\0\0"
                icmp[2:4] = struct.pack("!H", checksum(bytes(icmp)))
                self.send(src, b"\x08\x00", bytes(ip) + bytes(icmp))

    def send(self, dst, kind, payload):
        tag = b"\x81\x00" + struct.pack("!H", self.vid)
        self.sock.send(dst + self.MAC + tag + kind + payload)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def test_ping_and_ping6_to_the_namespace(board):
    out = board.out("ping -c 2 172.31.254.1", timeout=60)
    assert "2 packets transmitted, 2 packets received" in out, out
    board.ns.popen(["ip", "-6", "addr", "add", "fd00:254::1/64", "dev", boardlib.TAP,
                    "nodad"]).wait()
    board.out("ifconfig eth0 add fd00:254::2/64")
    time.sleep(2)
    out = board.out("ping6 -c 2 fd00:254::1", timeout=60)
    assert "2 packets transmitted, 2 packets received" in out, out


def test_route_and_netstat(board):
    board.out("route add default gw 172.31.254.1")
    out = board.out("route -n")
    assert re.search(r"^0\.0\.0\.0 +172\.31\.254\.1 +0\.0\.0\.0 +UG ", out, re.M), out
    assert re.search(r"^172\.31\.254\.0 +0\.0\.0\.0 +255\.255\.255\.252 +U ", out, re.M), out
    board.out("route del default gw 172.31.254.1")
    assert "UG" not in board.out("route -n")
    out = board.out("netstat -an")
    assert re.search(r"^tcp .* 0\.0\.0\.0:21 .* LISTEN", out, re.M) or \
        re.search(r"^tcp .* :::21 .* LISTEN", out, re.M), out
    assert re.search(r"^udp .*:69 ", out, re.M), out
    assert "/var/log/log" in out


def test_vlan_with_a_tagged_ping(board):
    responder = TaggedResponder(board.ns, 100, "10.0.100.1")
    try:
        board.out("vconfig add eth0 100")
        board.out("vconfig set_flag eth0.100 1 1")
        board.out("vconfig set_egress_map eth0.100 0 5")
        board.out("ifconfig eth0.100 10.0.100.2 netmask 255.255.255.0 up")
        out = board.out("ping -c 2 10.0.100.1", timeout=60)
        assert "2 packets transmitted, 2 packets received" in out, out
        assert (5, 100) in responder.tags, responder.tags
        config = board.out("cat /proc/net/vlan/eth0.100")
        assert re.search(r"REORDER_HDR: 1", config), config
        assert re.search(r"EGRESS priority mappings: 0:5", config), config
        board.out("vconfig set_flag eth0.100 1 0")
        assert "REORDER_HDR: 0" in board.out("cat /proc/net/vlan/eth0.100")
        board.out("vconfig rem eth0.100")
        assert "eth0.100" not in board.out("cat /proc/net/vlan/config")
    finally:
        responder.close()


def test_sendarp_is_seen_on_the_tap(board):
    sock = board.ns.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((boardlib.TAP, 0x0806))
    try:
        mac = re.search(r"HWaddr ([0-9A-Fa-f:]{17})", board.out("ifconfig eth0")).group(1)
        board.out("sendarp -s eth0 -d eth0")
        deadline = time.monotonic() + 10
        frame = None
        while time.monotonic() < deadline and frame is None:
            if select.select([sock], [], [], 0.5)[0]:
                f = sock.recv(2048)
                if f[20:22] == b"\x00\x01" and f[28:32] == f[38:42] == socket.inet_aton(DEVICE):
                    frame = f
        assert frame, "no gratuitous ARP from the board"
        assert frame[:6] == b"\xff" * 6
        assert frame[6:12] == frame[22:28] == bytes.fromhex(mac.replace(":", ""))
    finally:
        sock.close()


def test_syslog_reaches_the_namespace_side(board):
    sock = board.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((HOST, 514))
    try:
        board.out("logger -t remote a line for the other side")
        deadline = time.monotonic() + 15
        lines = []
        while time.monotonic() < deadline:
            if select.select([sock], [], [], 0.5)[0]:
                lines.append(sock.recv(4096).decode(errors="replace"))
                if any("a line for the other side" in line for line in lines):
                    break
        assert any(re.match(r"<\d+>.*remote: a line for the other side", line)
                   for line in lines), lines
    finally:
        sock.close()
