"""route: the table against net-tools route -n on the same namespace, the
names of the resolving display, and adding and deleting routes checked
through ip route, with the checks that refuse a route."""

import re

import pytest

from net_lab import run_lab

ROUTES = """
ip route add default via 10.9.0.2
ip route add 10.20.0.0/16 via 10.9.0.2 metric 7
ip route add 10.30.0.5 dev v0
ip -6 route add 2001:db8:7::/48 via 2001:db8::2
"""


def test_table_agrees_with_nettools(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        ("ours_n", "vkrun route -n"),
        ("theirs_n", "route -n"),
        ("ours", "vkrun route"),
        ("ours_e", "vkrun route -n -e"),
        ("netstat_r", "vkrun netstat -rn"),
        ("netstat_re", "vkrun netstat -rne"),
    ], setup=__import__("net_lab").LAB_SETUP + ROUTES)
    assert r["ours_n"].status == 0
    assert r["ours_n"].out == r["theirs_n"].out
    lines = r["ours"].out.splitlines()
    assert lines[0] == "Kernel IP routing table"
    default = [l for l in lines if l.startswith("default")]
    assert default and default[0].split()[1:4] == ["10.9.0.2", "0.0.0.0", "UG"]
    host = [l for l in lines if l.startswith("10.30.0.5")]
    assert host[0].split()[1:4] == ["*", "255.255.255.255", "UH"]
    assert re.search(r"^10\.20\.0\.0 .* UG\s+7\s", r["ours_n"].out, re.M)
    ext = r["ours_e"].out.splitlines()
    assert ext[1] == "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface"
    # netstat -r shows the extended columns unless -e is given.
    assert r["netstat_r"].out == r["ours_e"].out
    assert r["netstat_re"].out == r["ours_n"].out


def test_ipv6_table(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        ("ours", "vkrun route -A inet6"),
        ("ip", "ip -6 route show table main"),
    ], setup=__import__("net_lab").LAB_SETUP + ROUTES)
    assert r["ours"].status == 0
    lines = r["ours"].out.splitlines()
    assert lines[0] == "Kernel IPv6 routing table"
    assert lines[1] == ("Destination                                 Next Hop"
                        "                                Flags Metric Ref    Use Iface")
    rows = {l.split()[0]: l.split() for l in lines[2:]}
    assert rows["2001:db8:7::/48"][1:3] == ["2001:db8::2", "UG"]
    assert rows["2001:db8::/64"][1:3] == ["::", "U"]
    assert rows["2001:db8:7::/48"][-1] == "v0"
    # Every route ip lists in the main table is there.
    for line in r["ip"].out.splitlines():
        dest = line.split()[0]
        if dest.startswith("2001:"):
            assert any(k.startswith(dest) for k in rows), dest


@pytest.fixture
def change(sandbox, vk, tmp_path):
    def run(*steps):
        return run_lab(sandbox, tmp_path, list(steps))
    return run


def test_add_and_delete(change):
    r = change(
        ("net", "vkrun route add -net 10.0.0.0 netmask 255.0.0.0 dev v0"),
        ("gw", "vkrun route add default gw 10.9.0.2"),
        ("metric", "vkrun route add -net 10.40.0.0 netmask 255.255.0.0 gw 10.9.0.2 metric 5"),
        ("host", "vkrun route add -host 10.50.0.1 v0"),
        ("reject", "vkrun route add -net 1.2.3.0 netmask 255.255.255.0 reject"),
        ("ip", "ip route show; ip route show type unreachable"),
        ("del", "vkrun route del -net 10.0.0.0 netmask 255.0.0.0 dev v0 && "
                "vkrun route delete default gw 10.9.0.2"),
        ("after", "ip route show"),
    )
    for step in ("net", "gw", "metric", "host", "reject", "del"):
        assert r[step].status == 0, (step, r[step].err)
    ip = r["ip"].out
    assert "10.0.0.0/8 dev v0" in ip
    assert "default via 10.9.0.2 dev v0" in ip
    assert "10.40.0.0/16 via 10.9.0.2 dev v0 metric 5" in ip
    assert "10.50.0.1 dev v0" in ip
    assert "unreachable 1.2.3.0/24" in ip
    assert "10.0.0.0/8" not in r["after"].out and "default" not in r["after"].out


def test_add_and_delete_inet6(change, vk):
    if vk.emulated:
        pytest.skip("qemu does not translate the IPv6 route request")
    r = change(
        ("inet6", "vkrun route -A inet6 add 2001:db8:9::/48 dev v0 && "
                  "vkrun route -A inet6 add 2001:db8:a::/48 gw 2001:db8::2 metric 9"),
        ("ip6", "ip -6 route show"),
        ("del6", "vkrun route -A inet6 del 2001:db8:9::/48 dev v0"),
        ("after6", "ip -6 route show"),
    )
    for step in ("inet6", "del6"):
        assert r[step].status == 0, (step, r[step].err)
    assert "2001:db8:9::/48 dev v0" in r["ip6"].out
    assert "2001:db8:a::/48 via 2001:db8::2 dev v0 metric 9" in r["ip6"].out
    assert "2001:db8:9::/48" not in r["after6"].out


REFUSED = [
    ("vkrun route add -net 10.0.0.1 netmask 255.0.0.0 v0",
     "route: netmask and route address conflict\n"),
    ("vkrun route add -host 10.1.2.3 netmask 255.255.255.0 v0",
     "route: netmask 000000ff and host route conflict\n"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.255.0 v0", "route: bogus netmask 255.0.255.0\n"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 gw default",
     "route: gateway default is a NETWORK\n"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 dev nosuch0",
     "route: SIOC[ADD|DEL]RT: No such device\n"),
    ("vkrun route del -net 10.99.0.0 netmask 255.255.0.0 dev v0",
     "route: SIOC[ADD|DEL]RT: No such process\n"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 metric 32767 v0", "Usage: route"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 metric x v0", "Usage: route"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 mss 20 v0", "Usage: route"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 gw 10.9.0.2 gw 10.9.0.3", "Usage: route"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 dev v0 dev v0", "Usage: route"),
    ("vkrun route add -net 10.0.0.0 netmask 255.0.0.0 v0 extra", "Usage: route"),
    ("vkrun route add", "Usage: route"),
    ("vkrun route flush", "Usage: route"),
    ("vkrun route -A ipx", "Usage: route"),
    ("vkrun route -A inet6 add 2001:db8::1 mss 500", "Usage: route"),
    ("vkrun route -A inet6 add 2001:db8::/129 v0", "Usage: route"),
    ("vkrun route -A inet6 add 2001:db8:b::/48 dev nosuch0", "route: SIOGIFINDEX: No such device\n"),
]


def test_refused_routes(change):
    r = change(*[(f"case{i}", cmd) for i, (cmd, _) in enumerate(REFUSED)],
               ("ip", "ip route show"))
    for i, (cmd, text) in enumerate(REFUSED):
        step = r[f"case{i}"]
        assert step.status == 1, cmd
        if text.startswith("Usage"):
            assert text in step.err, cmd
        else:
            assert step.err == text, cmd
    assert "10.0.0.0" not in r["ip"].out


def test_a_longer_device_name_is_no_other_interface(change):
    # Cut to 15 characters, the name would be that of fifteen0fifteen.
    r = change(("link", "ip link add fifteen0fifteen type veth peer name ff1 && "
                        "ip link set fifteen0fifteen up"),
               ("add", "vkrun route add -net 10.0.0.0 netmask 255.0.0.0 dev fifteen0fifteen99"),
               ("bare", "vkrun route add -host 10.0.0.9 fifteen0fifteen99"),
               ("add6", "vkrun route -A inet6 add 2001:db8:c::/48 dev fifteen0fifteen99"),
               ("ip", "ip route show; ip -6 route show"))
    assert r["link"].status == 0, r["link"].err
    assert (r["add"].status, r["add"].err) == (1, "route: SIOC[ADD|DEL]RT: No such device\n")
    assert (r["bare"].status, r["bare"].err) == (1, "route: SIOC[ADD|DEL]RT: No such device\n")
    assert (r["add6"].status, r["add6"].err) == (1, "route: SIOGIFINDEX: No such device\n")
    assert "fifteen0fifteen" not in r["ip"].out, r["ip"].out
