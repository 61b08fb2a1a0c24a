"""ping against a peer namespace whose replies come from a scripted
responder: normal, lost, late, duplicated and erroneous replies, with the
statistics and exit status compared with iputils ping on the same cases."""

import re

import pytest

from ping_lab import QUIET_PEER, responder, stop, summary
from net_lab import run_lab, wait_for_file

PEER = "10.9.0.2"


def lab(sandbox, tmp_path, *steps):
    return run_lab(sandbox, tmp_path, list(steps), setup=QUIET_PEER, timeout=120)


def test_replies_losses_and_duplicates_agree_with_iputils(sandbox, vk, tmp_path):
    r = lab(sandbox, tmp_path,
            responder(4, "echo", name="a"),
            ("ours_ok", f"vkrun ping -c 2 {PEER}"),
            ("theirs_ok", f"ping -c 2 -W 1 {PEER}"),
            stop("a"),
            # iputils counts from 1, we from 0: both lose one of two.
            responder(4, "drop=1", name="b"),
            ("ours_loss", f"vkrun ping -c 2 {PEER}"),
            ("theirs_loss", f"ping -c 2 -W 1 {PEER}"),
            stop("b"),
            responder(4, "dup", name="c"),
            ("ours_dup", f"vkrun ping -c 2 {PEER}"),
            ("theirs_dup", f"ping -c 2 -W 1 {PEER}"),
            stop("c"),
            ("ours_none", f"vkrun ping -c 1 {PEER}"),
            ("theirs_none", f"ping -c 1 -W 1 {PEER}"))
    ok = r["ours_ok"]
    assert ok.status == 0, ok.err
    lines = ok.out.splitlines()
    assert lines[0] == f"PING {PEER} ({PEER}): 56 data bytes"
    assert re.fullmatch(rf"56 bytes from {PEER}: icmp_seq=0 ttl=64 time=\d+\.\d ms", lines[1])
    assert re.fullmatch(rf"56 bytes from {PEER}: icmp_seq=1 ttl=64 time=\d+\.\d ms", lines[2])
    assert lines[3:6] == ["", f"--- {PEER} ping statistics ---",
                          "2 packets transmitted, 2 packets received, 0% packet loss"]
    assert re.fullmatch(r"round-trip min/avg/max = \d+\.\d/\d+\.\d/\d+\.\d ms", lines[6])

    for case in ("ok", "loss", "none"):
        ours, theirs = r[f"ours_{case}"], r[f"theirs_{case}"]
        assert summary(ours.out) == summary(theirs.out), case
        assert ours.status == theirs.status, case
    assert summary(r["ours_loss"].out) == (2, 1, 0, 50)
    assert "icmp_seq=1" not in r["ours_loss"].out
    assert summary(r["ours_none"].out) == (1, 0, 0, 100)
    assert r["ours_none"].status == 1
    assert "round-trip" not in r["ours_none"].out

    dup = r["ours_dup"]
    assert dup.status == 0
    assert re.search(r"icmp_seq=0 ttl=64 time=\d+\.\d ms \(DUP!\)$", dup.out, re.M)
    assert "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss" in dup.out
    theirs = summary(r["theirs_dup"].out)
    assert theirs[:2] == (2, 2) and theirs[2] >= 1


def test_late_replies(sandbox, vk, tmp_path):
    r = lab(sandbox, tmp_path,
            responder(4, "delay=60", name="a"),
            ("late", f"vkrun ping -c 2 -w 20 {PEER}"),
            ("in_time", f"vkrun ping -c 1 -w 0 {PEER}"),
            stop("a"),
            # A late copy of a reply that came in time: a duplicate, not a
            # second (late) reply of the same request.
            responder(4, "latedup=600", name="b"),
            ("late_dup", f"vkrun ping -c 2 -w 300 {PEER}"),
            stop("b"))
    late = r["late"]
    assert late.status == 1
    assert late.out.count("Request timed out.\n") == 2
    assert "2 packets transmitted, 0 packets received, 100% packet loss" in late.out
    assert "round-trip" not in late.out
    assert r["in_time"].status == 0  # -w 0 means 1000 ms
    assert "1 packets received" in r["in_time"].out
    ld = r["late_dup"]
    assert ld.status == 0
    assert "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss" in ld.out
    assert "Request timed out." in ld.out


def test_errors_strays_and_sizes(sandbox, vk, tmp_path):
    r = lab(sandbox, tmp_path,
            responder(4, "unreach", name="a"),
            ("unreach", f"vkrun ping -c 1 {PEER}"),
            stop("a"),
            responder(4, "stray", name="b"),
            ("stray", f"vkrun ping -c 2 {PEER}"),
            ("small", f"vkrun ping -c 1 -s 20 {PEER}"),
            ("big", f"vkrun ping -c 1 -s 70000 {PEER}"),
            ("sized", f"vkrun ping -c 1 -q -s 1000 {PEER}"),
            stop("b"))
    u = r["unreach"]
    assert u.status == 1
    assert "ping: Warning: Got ICMP 3 (Destination Unreachable)\n" in u.err
    s = r["stray"]
    assert s.status == 0, s.err
    assert summary(s.out) == (2, 2, 0, 0)
    assert s.out.count("bytes from") == 2
    assert "56 data bytes" in r["small"].out and "56 bytes from" in r["small"].out
    assert "65300 data bytes" in r["big"].out and "65300 bytes from" in r["big"].out
    assert r["big"].status == 0
    q = r["sized"]
    assert "bytes from" not in q.out and "1 packets received" in q.out


USAGE_CASES = [
    "-i 0 10.9.0.2", "-i -1 10.9.0.2", "-i x 10.9.0.2", "-i 1", "-c", "-x 10.9.0.2", "-c 3", "",
]


def test_command_line(sandbox, vk, tmp_path):
    r = lab(sandbox, tmp_path,
            *[(f"u{i}", f"vkrun ping {args}") for i, args in enumerate(USAGE_CASES)],
            ("unknown", "vkrun ping no.such.host.invalid"),
            ("later_words", f"vkrun ping -c 1 {PEER} ignored words"))
    for i, args in enumerate(USAGE_CASES):
        assert r[f"u{i}"].status == 1, args
        assert "Usage: ping [OPTION]... host" in r[f"u{i}"].err, args
    assert r["unknown"].status == 1
    assert r["unknown"].err.startswith("ping: no.such.host.invalid")
    assert r["later_words"].status == 1  # no responder: nothing comes back
    assert "1 packets transmitted" in r["later_words"].out


def test_pid_file_and_interrupt(sandbox, vk, tmp_path):
    r = lab(sandbox, tmp_path,
            responder(4, "echo"),
            ("run", f"vkrun ping -l -c 0 {PEER} >$LAB/run.txt & wrapper=$!\n"
                    f"{wait_for_file('/var/pingPid')}\n"
                    "for i in $(seq 200); do grep -q 'bytes from' $LAB/run.txt && break; sleep 0.02; done\n"
                    "pid=$(cat /var/pingPid); tr '\\0' ' ' </proc/$pid/cmdline; echo\n"
                    "kill -INT $pid; wait $wrapper; echo rc=$?\n"
                    "test -e /var/pingPid && echo left || echo removed"),
            ("d_option", f"vkrun ping -d 7 -c 1 {PEER}; test -e /var/pingPid && echo left || echo removed"),
            ("default_count", f"vkrun ping -q {PEER}"))
    out = r["run"].out.splitlines()
    # The file names the running ping.
    assert "ping" in out[0] and "-l" in out[0]
    assert out[1:] == ["rc=0", "removed"]
    text = (tmp_path / "lab" / "run.txt").read_text()
    assert "--- 10.9.0.2 ping statistics ---" in text
    assert r["d_option"].out.endswith("removed\n")
    assert r["d_option"].status == 0
    # Four requests without -c.
    assert summary(r["default_count"].out) == (4, 4, 0, 0)


def test_set_uid_pid_file_is_opened_with_the_callers_rights(sandbox, vk, tmp_path):
    if vk.emulated:
        pytest.skip("a set-uid program under qemu is qemu's business")
    # A copy of the binary, set-uid root, run by nobody against a pid file
    # that points at a file only root may write.
    r = lab(sandbox, tmp_path,
            ("prepare", f"cp {vk.path} /var/vk && chmod 4755 /var/vk && "
                        "echo keep >/var/secret && chmod 600 /var/secret && "
                        "ln -s /var/secret /var/pingPid"),
            ("run", "setpriv --reuid=65534 --regid=65534 --clear-groups "
                    "bash -c 'exec -a ping /var/vk -l -c 1 127.0.0.1'"),
            ("after", "cat /var/secret"))
    assert "1 packets transmitted, 1 packets received" in r["run"].out, r["run"].err
    assert r["after"].out == "keep\n"
