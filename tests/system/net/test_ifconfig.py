"""ifconfig: the display against net-tools ifconfig on the same namespace,
the exact layout of one interface, the order of names, and configuration
checked through ip and /proc."""

import errno
import re

import pytest

from conftest import libc_strerror
from net_lab import run_lab

# A down interface whose every shown value is fixed.
FIXED = """
ip link add fx0 address 02:00:00:00:00:01 mtu 1400 type veth peer name fx1
ip addr add 192.168.5.1/24 brd + dev fx0
"""

FIXED_TEXT = (
    "fx0             Link encap:Ethernet  HWaddr 02:00:00:00:00:01  \n"
    "                inet addr:192.168.5.1  Bcast:192.168.5.255  Mask:255.255.255.0\n"
    "                BROADCAST MULTICAST  MTU:1400  Metric:1\n"
    "                RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
    "                TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
    "                collisions:0 txqueuelen:1000 \n"
    "                RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
    "\n")


def parse_ours(text):
    out = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"^(\S+)\s+Link encap:(.*?)  (?:HWaddr (\S+))?", line)
        if m:
            cur = out.setdefault(m.group(1), {"inet6": set()})
            cur["hw"] = (m.group(3) or "").lower()
            continue
        if cur is None or not line.strip():
            continue
        if m := re.search(r"inet addr:(\S+)", line):
            cur["inet"] = m.group(1)
            cur["mask"] = re.search(r"Mask:(\S+)", line).group(1)
            b = re.search(r"Bcast:(\S+)", line)
            cur["bcast"] = b.group(1) if b else None
        elif m := re.search(r"inet6 addr: (\S+)/(\d+) Scope:(\S+)", line):
            cur["inet6"].add((m.group(1), int(m.group(2)), m.group(3).lower()))
        elif m := re.search(r" MTU:(\d+)", line):
            cur["flags"] = set(line.split(" MTU:")[0].split())
            cur["mtu"] = int(m.group(1))
        elif m := re.search(r"RX packets:(\d+)", line):
            cur["rx_packets"] = int(m.group(1))
        elif m := re.search(r"TX packets:(\d+)", line):
            cur["tx_packets"] = int(m.group(1))
        elif m := re.search(r"RX bytes:(\d+).*TX bytes:(\d+)", line):
            cur["rx_bytes"], cur["tx_bytes"] = int(m.group(1)), int(m.group(2))
        if m := re.search(r"txqueuelen:(\d+)", line):
            cur["txqlen"] = int(m.group(1))
    return out


def parse_nettools(text):
    out = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"^(\S+): flags=\d+<([^>]*)>\s+mtu (\d+)", line)
        if m:
            cur = out.setdefault(m.group(1), {"inet6": set(), "hw": "", "bcast": None})
            cur["flags"] = set(f for f in m.group(2).split(",") if f)
            cur["mtu"] = int(m.group(3))
            continue
        if cur is None:
            continue
        if m := re.match(r"\s+inet (\S+)\s+netmask (\S+)(?:\s+broadcast (\S+))?", line):
            cur["inet"], cur["mask"], cur["bcast"] = m.group(1), m.group(2), m.group(3)
        elif m := re.match(r"\s+inet6 (\S+)\s+prefixlen (\d+)\s+scopeid \S+<(\w+)>", line):
            cur["inet6"].add((m.group(1), int(m.group(2)), m.group(3).lower()))
        elif m := re.match(r"\s+ether (\S+)\s+txqueuelen (\d+)", line):
            cur["hw"], cur["txqlen"] = m.group(1).lower(), int(m.group(2))
        elif m := re.match(r"\s+loop\s+txqueuelen (\d+)", line):
            cur["txqlen"] = int(m.group(1))
        elif m := re.match(r"\s+RX packets (\d+)\s+bytes (\d+)", line):
            cur["rx_packets"], cur["rx_bytes"] = int(m.group(1)), int(m.group(2))
        elif m := re.match(r"\s+TX packets (\d+)\s+bytes (\d+)", line):
            cur["tx_packets"], cur["tx_bytes"] = int(m.group(1)), int(m.group(2))
    return out


def test_display_agrees_with_nettools(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        ("traffic", "ping -c 2 -i 0.2 -q 127.0.0.1"),
        ("ours", "vkrun ifconfig -a"),
        ("theirs", "ifconfig -a"),
        ("ours_up", "vkrun ifconfig"),
    ], setup=__import__("net_lab").LAB_SETUP + FIXED)
    assert r["ours"].status == 0, r["ours"].err
    ours, theirs = parse_ours(r["ours"].out), parse_nettools(r["theirs"].out)
    assert set(ours) == set(theirs) >= {"lo", "v0", "fx0", "fx1"}
    # qemu does not translate the queue length request.
    keys = ("flags", "mtu", "inet6", "hw") + (() if vk.emulated else ("txqlen",))
    for name in theirs:
        a, b = ours[name], theirs[name]
        for key in keys:
            assert a.get(key) == b.get(key), (name, key)
        for key in ("inet", "mask"):
            assert a.get(key) == b.get(key), (name, key)
        if b.get("bcast"):
            assert a["bcast"] == b["bcast"], name
    # lo is quiet apart from the pings above: the counters agree exactly.
    for key in ("rx_packets", "tx_packets", "rx_bytes", "tx_bytes"):
        assert ours["lo"][key] == theirs["lo"][key] > 0, key
    # Without -a only the interfaces that are up.
    assert set(parse_ours(r["ours_up"].out)) == {n for n in theirs if "UP" in theirs[n]["flags"]}


def test_one_interface_exactly_and_by_name_when_down(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        ("named", "vkrun ifconfig fx0"),
        ("all", "vkrun ifconfig"),
        ("missing", "vkrun ifconfig nosuch0"),
    ], setup="ip link set lo up\n" + FIXED)
    assert r["named"].status == 0
    named = r["named"].out
    if vk.emulated:  # qemu does not translate the queue length request
        named = re.sub(r"txqueuelen:\d+ ", "txqueuelen:1000 ", named)
    assert named == FIXED_TEXT
    assert "fx0" not in r["all"].out
    assert r["missing"].status == 1
    assert r["missing"].err == "ifconfig: nosuch0: error fetching interface information: Device not found\n\n"


def test_names_in_numeric_order(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [("list", "vkrun ifconfig -a")], setup="""
ip link add eth10 type veth peer name eth2
ip link add eth1 type veth peer name a0
""")
    names = re.findall(r"^(\S+)\s+Link encap", r["list"].out, re.M)
    assert names == ["a0", "eth1", "eth2", "eth10", "lo"]


def test_large_counters_scale(sandbox, vk, tmp_path):
    # The scaled value and unit agree with the byte total of real counters.
    r = run_lab(sandbox, tmp_path, [
        ("traffic", "ping -c 3 -i 0.2 -s 1400 -q 127.0.0.1"),
        ("ours", "vkrun ifconfig lo"),
    ])
    m = re.search(r"RX bytes:(\d+) \((\d+)\.(\d) (\w*)B\)", r["ours"].out)
    total, whole, tenth, unit = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)
    assert unit == "Ki" and total >= 1024
    assert whole == total // 1024 and tenth == (total % 1024) * 10 // 1024


@pytest.fixture
def configured(sandbox, vk, tmp_path):
    if vk.emulated:
        pytest.skip("qemu does not translate every interface request: configuration runs on the host")

    def run(*steps, setup=FIXED):
        return run_lab(sandbox, tmp_path, list(steps), setup="ip link set lo up\n" + setup)
    return run


def test_address_netmask_and_broadcast_plus(vk, configured):
    r = configured(
        ("set", "vkrun ifconfig fx0 192.168.1.1 netmask 255.255.255.0 broadcast +"),
        ("ip", "ip -4 addr show fx0; ip link show fx0"),
        ("plus_alone", "vkrun ifconfig fx1 broadcast +"),
    )
    assert r["set"].status == 0, r["set"].err
    assert "inet 192.168.1.1/24 brd 192.168.1.255" in r["ip"].out
    assert re.search(r"<[^>]*\bUP\b", r["ip"].out)
    assert r["plus_alone"].status == 1


def test_keywords_and_their_failures(vk, configured):
    r = configured(
        ("minus_up", "vkrun ifconfig fx0 -up"),
        ("mtu_minus_up", "vkrun ifconfig fx0 mtu 1300 -up"),
        ("hw", "vkrun ifconfig fx0 hw ether 00:11:22:33:44:5"),
        ("hw_long", "vkrun ifconfig fx0 hw ether 00:11:22:33:44:55:66"),
        ("hw_no_ether", "vkrun ifconfig fx0 hw ax25 00:11"),
        ("two_masks", "vkrun ifconfig fx0 netmask 255.0.0.0 netmask 255.255.0.0"),
        ("txq", "vkrun ifconfig fx0 txqueuelen 500 promisc -arp allmulti"),
        ("metric", "vkrun ifconfig fx0 metric 3"),
        ("mtu_bad", "vkrun ifconfig fx0 mtu 12x"),
        ("link", "ip -d link show fx0"),
        ("no_device", "vkrun ifconfig nosuch0 up"),
        ("mtu_missing", "vkrun ifconfig fx0 mtu"),
    )
    assert r["minus_up"].status == 1
    assert r["mtu_minus_up"].status == 1
    assert r["hw"].status == 0, r["hw"].err
    assert r["hw_long"].status == 1
    assert r["hw_long"].err == "ifconfig: invalid hw-addr 00:11:22:33:44:55:66\n"
    for bad in ("hw_no_ether", "two_masks", "mtu_bad", "mtu_missing"):
        assert r[bad].status == 1 and "Usage: ifconfig" in r[bad].err, bad
    assert r["txq"].status == 0, r["txq"].err
    assert r["metric"].status == 1
    assert r["metric"].err == f"SIOCSIFMETRIC: {libc_strerror(errno.EOPNOTSUPP)}\n"
    link = r["link"].out
    assert "mtu 1300" in link
    assert "link/ether 00:11:22:33:44:05" in link
    assert "qlen 500" in link
    assert "PROMISC" in link and "NOARP" in link and "ALLMULTI" in link
    assert r["no_device"].status == 1
    assert r["no_device"].err == "SIOCGIFFLAGS: No such device\n"


def test_a_longer_name_changes_no_other_interface(vk, configured):
    # Cut to 15 characters, the name would be that of fifteen0fifteen.
    r = configured(
        ("up", "vkrun ifconfig fifteen0fifteen99 up"),
        ("addr", "vkrun ifconfig fifteen0fifteen99 10.7.7.7"),
        ("link", "ip -4 addr show fifteen0fifteen; ip link show fifteen0fifteen"),
        setup=FIXED + "ip link add fifteen0fifteen type veth peer name ff1\n")
    for step in ("up", "addr"):
        assert (r[step].status, r[step].err) == (
            1, "ifconfig: fifteen0fifteen99: No such device\n"), step
    assert "10.7.7.7" not in r["link"].out
    assert not re.search(r"<[^>]*\bUP\b", r["link"].out), r["link"].out


def test_flags_off_again_and_down(vk, configured):
    r = configured(
        ("on", "vkrun ifconfig fx0 up promisc -arp"),
        ("off", "vkrun ifconfig fx0 -promisc arp down"),
        ("link", "ip link show fx0"),
    )
    assert r["on"].status == r["off"].status == 0
    flags = re.search(r"<([^>]*)>", r["link"].out).group(1).split(",")
    assert "UP" not in flags and "PROMISC" not in flags and "NOARP" not in flags


def test_alias_with_dash_stays_down(vk, configured):
    r = configured(
        ("alias", "vkrun ifconfig fx0:1- 10.1.1.1"),
        ("ip", "ip -4 addr show fx0; ip link show fx0"),
    )
    assert r["alias"].status == 0, r["alias"].err
    assert "inet 10.1.1.1/8" in r["ip"].out
    assert not re.search(r"<[^>]*\bUP\b", r["ip"].out)


def test_ipv6_add_and_del(vk, configured):
    r = configured(
        ("add", "vkrun ifconfig fx0 add 2001:db8:5::1/64"),
        ("after_add", "ip -6 addr show fx0"),
        ("bad_prefix", "vkrun ifconfig fx0 add 2001:db8:5::2/129"),
        ("del", "vkrun ifconfig fx0 del 2001:db8:5::1/64"),
        ("after_del", "ip -6 addr show fx0"),
        ("del_v4", "vkrun ifconfig fx0 del 192.168.5.1"),
    )
    assert r["add"].status == 0, r["add"].err
    assert "inet6 2001:db8:5::1/64" in r["after_add"].out
    assert r["bad_prefix"].status == 1
    assert r["del"].status == 0, r["del"].err
    assert "2001:db8:5::1" not in r["after_del"].out
    # IPv4 addresses are not removed this way on Linux: the request's error.
    assert r["del_v4"].status == 1
    assert r["del_v4"].err.startswith("SIOCDIFADDR: ")
