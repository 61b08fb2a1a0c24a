"""ping6 over ICMPv6 against the scripted responder in the peer namespace,
compared with iputils ping -6 on the same cases."""

import re

from net_lab import run_lab
from ping_lab import QUIET_PEER, responder, stop, summary

PEER = "2001:db8::2"


def test_replies_losses_duplicates_and_sizes(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        responder(6, "echo", name="a"),
        ("ok", f"vkrun ping6 -c 2 {PEER}"),
        ("theirs_ok", f"ping -6 -c 2 -W 1 {PEER}"),
        ("bound", f"vkrun ping6 -c 1 -I v0 {PEER}"),
        ("small", f"vkrun ping6 -c 1 -s 4 {PEER}"),
        ("big", f"vkrun ping6 -c 1 -s 70000 {PEER}"),
        ("quiet", f"vkrun ping6 -q -c 1 {PEER}"),
        stop("a"),
        responder(6, "dup", name="b"),
        ("dup", f"vkrun ping6 -c 2 {PEER}"),
        stop("b"),
        ("none", f"vkrun ping6 -c 1 {PEER}"),  # the summary 10 s after
        ("bad_if", f"vkrun ping6 -c 1 -I nosuch0 {PEER}"),
        ("usage", "vkrun ping6 -c"),
        ("v4", "vkrun ping6 -c 1 10.9.0.2"),
    ], setup=QUIET_PEER)
    ok = r["ok"]
    assert ok.status == 0, ok.err
    lines = ok.out.splitlines()
    assert lines[0] == f"PING {PEER} ({PEER}): 56 data bytes"
    for i in (0, 1):
        assert re.fullmatch(rf"64 bytes from {PEER}: icmp6_seq={i} ttl=64 time=\d+\.\d ms",
                            lines[1 + i])
    assert summary(ok.out) == summary(r["theirs_ok"].out) == (2, 2, 0, 0)
    assert r["bound"].status == 0 and "1 packets received" in r["bound"].out
    # Sizes are bounded as in the IPv4 ping.
    assert "8 data bytes" in r["small"].out and "16 bytes from" in r["small"].out
    assert "65300 data bytes" in r["big"].out and "65308 bytes from" in r["big"].out
    assert "bytes from" not in r["quiet"].out and r["quiet"].status == 0
    assert "(DUP!)" in r["dup"].out and "1 duplicates" in r["dup"].out
    none = r["none"]
    assert none.status == 1
    assert "1 packets transmitted, 0 packets received, 100% packet loss" in none.out
    assert r["bad_if"].status == 1
    assert r["bad_if"].err == "ping6: nosuch0: invalid interface name\n"
    assert r["usage"].status == 1 and "Usage: ping6" in r["usage"].err
    assert r["v4"].status == 1
