"""netstat: fixture sockets listed against net-tools netstat on the same
namespace, the selections and their headers, and fixture tables laid over
this process's /proc/net for what this kernel does not produce."""

import re

import pytest

from net_lab import HERE, run_lab, wait_for_file

SOCKETS = f"""
ip link set lo up
ip -6 addr add 2001:db8:1234:5678:9abc:def0:1234:5678/128 dev lo nodad
/usr/bin/python3 {HERE / 'sockets_fixture.py'} $LAB/ready $LAB &
{wait_for_file('$LAB/ready')}
"""


def inet_rows(text):
    """(proto without 6, recv-q, send-q, local, foreign, state) of each
    Internet line."""
    rows = set()
    for line in text.splitlines():
        if re.match(r"^(tcp|udp|raw)6? ", line):
            f = line.split()
            rows.add((f[0].rstrip("6"), *f[1:5], f[5] if len(f) > 5 else ""))
    return rows


def unix_rows(text):
    rows = set()
    for line in text.splitlines():
        if line.startswith("unix "):
            # The columns up to the state are fixed widths.
            head, rest = line[:50], line[50:].split(None, 1)
            rows.add((" ".join(head.split()), rest[0], rest[1] if len(rest) > 1 else ""))
    return rows


@pytest.fixture(scope="module")
def listed(tmp_path_factory, request, vk):
    if vk.emulated:
        pytest.skip("under qemu the kernel writes this machine's byte order, not the target's")
    sandbox = request.getfixturevalue("sandbox")
    tmp = tmp_path_factory.mktemp("netstat")
    return run_lab(sandbox, tmp, [
        ("ours_an", "vkrun netstat -an"),
        ("theirs_an", "netstat -an"),
        ("ours", "vkrun netstat"),
        ("ours_l", "vkrun netstat -l"),
        ("ours_lt", "vkrun netstat -lt"),
        ("ours_ux", "vkrun netstat -ax"),
        ("ours_bad", "vkrun netstat -z"),
    ], setup=SOCKETS)


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory):
    import os
    from conftest import Sandbox
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    return Sandbox(tmp_path_factory.mktemp("sandbox"))


def test_all_numeric_agrees_with_nettools(listed):
    ours, theirs = listed["ours_an"], listed["theirs_an"]
    assert ours.status == 0, ours.err
    assert ours.out.startswith(
        "Active Internet connections (servers and established)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n")
    assert "Active UNIX domain sockets (servers and established)\n"\
           "Proto RefCnt Flags       Type       State         I-Node Path\n" in ours.out
    rows = inet_rows(ours.out)
    assert rows == inet_rows(theirs.out)
    assert ("tcp", "0", "0", "0.0.0.0:2222", "0.0.0.0:*", "LISTEN") in rows
    assert ("tcp", "7", "0", "127.0.0.1:2222", rows and next(
        r[4] for r in rows if r[3] == "127.0.0.1:2222"), "ESTABLISHED") in rows
    assert ("udp", "0", "0", "0.0.0.0:5353", "0.0.0.0:*", "") in rows
    assert ("udp", "0", "0", "127.0.0.1:40000", "127.0.0.1:5353", "ESTABLISHED") in rows
    # address and port cut to fit 22 characters
    assert ("tcp", "0", "0", "2001:db8:1234:567:12345", ":::*", "LISTEN") in rows
    assert unix_rows(ours.out) == unix_rows(theirs.out)
    assert any(r[2].endswith("s" * 20) and "LISTENING" in r[0] for r in unix_rows(ours.out))
    assert any(r[2] == "@fixture-abstract" for r in unix_rows(ours.out))


def test_selections(listed):
    plain = listed["ours"].out
    assert "(w/o servers)" in plain
    assert "LISTEN " not in plain and "0.0.0.0:2222" not in plain
    assert "ESTABLISHED" in plain
    assert "LISTENING" not in plain.split("Active UNIX")[1]
    listening = listed["ours_l"].out
    assert "(only servers)" in listening
    assert "ESTABLISHED" not in listening and "CONNECTED" not in listening
    assert re.search(r"\*:(mdns|5353) ", listening) and "LISTENING" in listening
    # Names in place of numbers; the unspecified address reads "*".
    lt = listed["ours_lt"].out
    assert re.search(r"^tcp .* (localhost|127\.0\.0\.1):ssh +\*:\* +LISTEN", lt, re.M)
    assert re.search(r"^tcp .* \*:2222 +\*:\* +LISTEN", lt, re.M)
    assert "Active UNIX" not in listed["ours_lt"].out
    assert "Active Internet" not in listed["ours_ux"].out
    assert listed["ours_bad"].status == 1 and "Usage: netstat" in listed["ours_bad"].err


# Tables this kernel does not write: a missing tcp6, a bogus line, the old
# Unix layout without inodes, and a path far beyond sun_path.
def fake_tables(big_endian, stream, seqpacket):
    def addr(a, b, c, d):
        return "%02X%02X%02X%02X" % ((a, b, c, d) if big_endian else (d, c, b, a))
    return {
    "tcp": "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
           f"   0: {addr(127, 0, 0, 1)}:0050 {addr(127, 0, 0, 2)}:C000 01 00000005:00000006 00:00000000 00000000     0        0 11\n"
           "   1: garbage\n"
           "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000\n",
    "udp": "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
    "unix": "Num       RefCount Protocol Flags    Type St Path\n"
            f"c0000001: 00000002 00000000 00010000 {stream:04X} 01 /old/layout\n"
            f"c0000002: 00000003 00000000 00000000 {seqpacket:04X} 03 /" + "p" * 3000 + "\n"
            "c0000003: 00000001 00000001 00000000 0009 07 %s%n%s\n",
}


def test_fixture_tables(sandbox, vk, tmp_path):
    fake = tmp_path / "fakenet"
    fake.mkdir()
    # The target's own numbers: MIPS swaps stream and datagram.
    stream = 2 if vk.emulated else 1
    for name, text in fake_tables(vk.emulated, stream, 5).items():
        (fake / name).write_text(text)
    # The applet runs as the same process that laid the tables over its own
    # /proc/PID/net.
    over = f'exec unshare --mount /bin/sh -c \'mount --bind {fake} /proc/$$/net && exec "$@"\' sh'
    r = run_lab(sandbox, tmp_path, [
        ("an", f"{over} {vk_prefix(vk)} -an"),
    ], setup="")
    out, err = r["an"].out, r["an"].err
    assert r["an"].status == 0
    assert "tcp        6      5 127.0.0.1:80            127.0.0.2:49152         ESTABLISHED \n" in out
    assert "0.0.0.0:22" in out and "LISTEN" in out
    assert "netstat: warning, got bogus tcp line.\n" in err
    assert "netstat: no support for `AF INET6 (tcp)' on this system.\n" in err
    assert "netstat: no support for `AF INET (raw)' on this system.\n" in err
    lines = out.splitlines()
    old = [l for l in lines if l.endswith("/old/layout")][0]
    assert old == "unix  2      [ ACC ]     STREAM     LISTENING     -      /old/layout"
    long = [l for l in lines if "pppp" in l][0]
    assert long.endswith("/" + "p" * 3000)
    assert "SEQPACKET" in long and "CONNECTED" in long
    odd = [l for l in lines if "%s" in l][0]
    assert odd == "??    1      [ ]         UNKNOWN    UNKNOWN       -      %s%n%s"


def vk_prefix(vk):
    import shlex
    cmd, exe = vk.command("netstat", argv0="netstat")
    if exe:
        return f"/bin/bash -c 'exec -a netstat \"$0\" \"$@\"' {shlex.quote(exe)}"
    return " ".join(shlex.quote(c) for c in cmd)
