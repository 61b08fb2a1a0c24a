"""Opens the sockets the netstat tests list, writes READY_FILE and waits
to be ended.  Run inside the lab's namespace: fixed ports are the test's
own."""

import os
import socket
import sys
import time

ready, folder = sys.argv[1], sys.argv[2]
keep = []


def tcp_listen(family, addr, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(4)
    keep.append(s)
    return s


listener = tcp_listen(socket.AF_INET, "0.0.0.0", 2222)
tcp_listen(socket.AF_INET6, "::", 2223)
tcp_listen(socket.AF_INET, "127.0.0.1", 22)
tcp_listen(socket.AF_INET6, "2001:db8:1234:5678:9abc:def0:1234:5678", 12345)
client = socket.create_connection(("127.0.0.1", 2222))
server, _ = listener.accept()
client.sendall(b"x" * 7)  # unread: a receive queue of 7 on the server side
keep += [client, server]

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("0.0.0.0", 5353))
udp2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp2.bind(("127.0.0.1", 40000))
udp2.connect(("127.0.0.1", 5353))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
keep += [udp, udp2, raw]

# A path near the limit of sun_path, and an abstract name.
long_path = os.path.join(folder, "s" * (100 - len(folder) - 1))
ux = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
ux.bind(long_path)
ux.listen(1)
uc = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
uc.connect(long_path)
us, _ = ux.accept()
ab = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
ab.bind("\0fixture-abstract")
keep += [ux, uc, us, ab, *socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)]

with open(ready, "w") as f:
    f.write(long_path)
while True:
    time.sleep(60)
