"""vconfig, smuxctl and sendarp.  This kernel has no VLAN support and no
overlay request: their error texts are tested for real, their requests
through a preloaded stand-in that records the bytes.  sendarp's frame is
captured in the peer namespace and read byte by byte, next to the frame
of arping -U."""

import os
import struct

import pytest

from net_lab import HERE, LAB_SETUP, PRELOAD_IOCTL, run_lab, wait_for_file
from preload import HOST_ONLY


@pytest.fixture
def recorded(sandbox, vk, tmp_path):
    """recorded(*commands) runs each applet command line with the stand-in
    preloaded; returns (steps, [(request, bytes)] per command)."""
    if vk.static:
        pytest.skip(HOST_ONLY)
    assert PRELOAD_IOCTL.is_file(), "the build makes the request stand-in"

    def run(*commands):
        asan = os.environ.get("ASAN_OPTIONS", "")
        steps = []
        for i, cmd in enumerate(commands):
            rec = tmp_path / f"rec{i}"
            env = (f"VK_IOCTL_RECORD={rec} LD_PRELOAD={PRELOAD_IOCTL} "
                   f"ASAN_OPTIONS={asan + ':' if asan else ''}verify_asan_link_order=0")
            steps.append((f"c{i}", f"env {env} bash -c 'vkrun \"$@\"' x {cmd}"))
        shell = "vkrun() { n=$1; shift; (exec -a \"$n\" \"$VARKIT\" \"$@\"); }; export -f vkrun"
        res = run_lab(sandbox, tmp_path, [("export", "true")] + steps,
                      setup=f"export VARKIT={vk.path}; {shell}\nip link set lo up\n")
        records = []
        for i in range(len(commands)):
            rec = tmp_path / f"rec{i}"
            lines = rec.read_text().split() if rec.exists() else []
            records.append([(int(lines[j], 16), bytes.fromhex(lines[j + 1]))
                            for j in range(0, len(lines), 2)])
        return [res[f"c{i}"] for i in range(len(commands))], records
    return run


def vlan_fields(b):
    cmd, = struct.unpack_from("=i", b, 0)
    dev1 = b[4:28].split(b"\0")[0].decode()
    value, = struct.unpack_from("=I", b, 28)
    dev2 = b[28:52].split(b"\0")[0]
    qos, = struct.unpack_from("=h", b, 52)
    return cmd, dev1, value, dev2, qos


def test_vconfig_requests(recorded):
    steps, recs = recorded(
        "vconfig add eth0 100",
        "vconfig rem eth0.100",
        "vconfig set_name_type dev_plus_vid_no_pad",
        "vconfig SET_FLAG eth0.100 1 1",
        "vconfig set_egress_map eth0.100 4294967295 7",
        "vconfig set_ingress_map eth0.100 3 5",
        "vconfig add_mcvlan eth0 4095",
        "vconfig del_mcvlan eth0 7",
        "vconfig nfmark_to_priority eth0 29",
        "vconfig set_flag eth0.100 4 0",
    )
    for s in steps:
        assert s.status == 0, s.err
    got = [vlan_fields(r[0][1]) for r in recs]
    assert all(r[0][0] == 0x8983 and len(r[0][1]) == 56 for r in recs)
    assert got[0][:3] == (0, "eth0", 100)
    assert got[1][:2] == (1, "eth0.100") and got[1][3] == b""
    assert got[2][0] == 6 and got[2][2] == 3
    # The flag's number in the value, on or off in the priority field.
    assert got[3][:3] == (7, "eth0.100", 1) and got[3][4] == 1
    assert got[4] [:3] == (3, "eth0.100", 4294967295) and got[4][4] == 7
    assert got[5][:3] == (2, "eth0.100", 3) and got[5][4] == 5
    assert got[6][:3] == (11, "eth0", 4095)
    assert got[7][:3] == (12, "eth0", 7)
    assert got[8][:3] == (10, "eth0", 29)
    assert got[9][:3] == (7, "eth0.100", 4) and got[9][4] == 0


def test_vconfig_refusals(recorded):
    steps, recs = recorded(
        "vconfig add eth0 4096",
        "vconfig add eth0",
        "vconfig set_flag eth0 2",
        "vconfig set_flag eth0 1 2",
        "vconfig set_egress_map eth0 1 8",
        "vconfig set_name_type other",
        "vconfig nfmark_to_priority eth0 30",
        "vconfig frobnicate eth0",
        "vconfig rem averyveryverylongname0",
    )
    for s in steps[:8]:
        assert s.status == 1 and "Usage: vconfig" in s.err
    assert steps[8].status == 1
    assert steps[8].err == "vconfig: if_name >= 16 chars\n\n"
    assert all(r == [] for r in recs)


def test_vconfig_and_smuxctl_on_this_kernel(sandbox, vk, tmp_path):
    r = run_lab(sandbox, tmp_path, [
        ("vconfig", "vkrun vconfig add v0 100"),
        ("smux", "vkrun smuxctl add pppoe v0 ppp0_1"),
        ("smux_rem", "vkrun smuxctl rem ppp0_1"),
    ])
    assert r["vconfig"].status == 1
    assert r["vconfig"].err == "vconfig: open /proc/net/vlan/config: No such file or directory\n"
    assert r["smux"].status == 1
    assert r["smux"].err.startswith("smuxctl: socket or ioctl error for pppoe: ")
    assert r["smux_rem"].err.startswith("smuxctl: socket or ioctl error for rem: ")


def overlay_fields(b):
    cmd, value = struct.unpack_from("=ii", b, 0)
    return cmd, value, b[8:24].split(b"\0")[0].decode(), b[24:40].split(b"\0")[0].decode()


def test_smuxctl_requests(recorded):
    steps, recs = recorded(
        "smuxctl add pppoe eth0 ppp0_1",
        "smuxctl add IPOE eth0 ipoe0",
        "smuxctl add bridge eth0 br9",
        "smuxctl rem ppp0_1",
        "smuxctl setmirror wan0 eth1 out y",
        "smuxctl setmirror wan0 eth1 in n",
        "smuxctl getmirror",
        "smuxctl getmirror extra",
        "smuxctl add pptp eth0 x",
        "smuxctl",
    )
    for s in steps[:7]:
        assert s.status == 0, s.err
    for s in steps[7:]:
        assert s.status == 1 and "Usage: smuxctl" in s.err
    got = [overlay_fields(r[0][1]) for r in recs[:7]]
    assert all(r[0][0] == 0x89C2 and len(r[0][1]) == 40 for r in recs[:7])
    assert got[0] == (0, 0, "eth0", "ppp0_1")
    assert got[1] == (0, 1, "eth0", "ipoe0")
    assert got[2] == (0, 2, "eth0", "br9")
    assert got[3] == (1, 0, "", "ppp0_1")
    assert got[4] == (2, 0x11, "wan0", "eth1")
    assert got[5] == (2, 0x00, "wan0", "eth1")
    assert got[6] == (3, 0, "", "")


# A second interface that lends its addresses: w0 (10.7.0.1, fixed MAC).
SECOND = """
ip link add w0 address 02:00:00:00:00:07 type veth peer name w1
ip addr add 10.7.0.1/24 dev w0
ip link set w0 up
ip link set w1 up
"""


def test_sendarp_frame(sandbox, vk, tmp_path):
    cap = HERE / "arp_capture.py"
    r = run_lab(sandbox, tmp_path, [
        ("listen", f"ip netns exec peer /usr/bin/python3 {cap} v1 $LAB/ready $LAB/frames 2 &"
                   f"\n{wait_for_file('$LAB/ready')}"),
        ("ours", "vkrun sendarp -s w0 -d v0"),
        ("arping", "arping -q -U -c 1 -I v0 -s 10.9.0.1 10.9.0.1"),
        ("wait", wait_for_file("$LAB/frames")),
        ("mac", "ip -br link show v0 | awk '{print $3}'"),
        ("no_device", "vkrun sendarp -s nosuch0 -d v0"),
        ("no_dst", "vkrun sendarp -s w0 -d nosuch0"),
        ("no_d", "vkrun sendarp -s w0"),
    ], setup=LAB_SETUP + SECOND)
    assert r["ours"].status == 0, r["ours"].err
    frames = [bytes.fromhex(h) for h in (tmp_path / "lab" / "frames").read_text().split()]
    assert len(frames) == 2
    ours, theirs = frames
    mac = bytes([2, 0, 0, 0, 0, 7])
    assert len(ours) == 60
    assert ours[0:6] == b"\xff" * 6
    assert ours[6:12] == mac
    assert ours[12:14] == b"\x08\x06"
    assert ours[14:22] == bytes([0, 1, 8, 0, 6, 4, 0, 1])
    assert ours[22:28] == mac
    assert ours[28:32] == bytes([10, 7, 0, 1])
    assert ours[32:38] == bytes(6)
    assert ours[38:42] == bytes([10, 7, 0, 1])
    assert ours[42:] == bytes(18)
    # arping's announcement of v0 has the same shape: broadcast request,
    # sender and target the announced address.
    v0 = bytes.fromhex(r["mac"].out.strip().replace(":", ""))
    assert theirs[12:22] == ours[12:22]
    assert theirs[6:12] == theirs[22:28] == v0
    assert theirs[28:32] == theirs[38:42] == bytes([10, 9, 0, 1])
    # Failures are failures now.
    assert r["no_device"].status == 1
    assert r["no_device"].err == "sendarp: SIOCGIFADDR: nosuch0: No such device\n"
    assert r["no_dst"].status == 1
    assert r["no_dst"].err == "sendarp: SIOCGIFHWADDR: nosuch0: No such device\n"
    assert r["no_d"].status == 1 and "Usage: sendarp" in r["no_d"].err
