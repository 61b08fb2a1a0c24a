"""The Internet checksum (RFC 1071) of IPv4 headers and ICMP messages, for
the test peers that write their own packets."""

import struct


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF
