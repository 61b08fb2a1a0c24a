"""ping -t: the state reports reach the stand-in service keeper, read back
with the stand-in module's own decoder and this file's decoding of the
report body."""

import struct

from mgmt_standin import EID_PING, EID_WARDEN, FLAG_EVENT, TYPE_PING_STATE_CHANGED
from net_lab import run_lab
from ping_lab import QUIET_PEER, responder

PEER = "10.9.0.2"


def body_fields(body):
    assert len(body) == 404
    text = body[:288].split(b"\0")[0].decode()
    host = body[288:332].split(b"\0")[0].decode()
    ints = struct.unpack(">10i", body[332:372])
    assert body[368:] == bytes(36) and ints[1] == 0
    d, _, received, failed, transmitted, avg, tmin, tmax, t = ints[:9]
    return dict(state=text, host=host, d=d, received=received, failed=failed,
                transmitted=transmitted, avg=avg, min=tmin, max=tmax, t=t)


def reports(standin, complete=False):
    """The state reports recorded; with `complete`, once the closing one is
    in (the stand-in records what ping sent after ping may have ended)."""
    msgs = standin.messages()
    if complete:
        msgs = standin.wait_for(lambda m: m.type == TYPE_PING_STATE_CHANGED
                                and m.body[:288].split(b"\0")[0] == b"Complete")
    out = []
    for m in msgs:
        if m.type != TYPE_PING_STATE_CHANGED:
            continue
        assert m.dst == EID_WARDEN and m.src & 0xFFFF == EID_PING and m.flags == FLAG_EVENT
        assert m.length == 404
        out.append(body_fields(m.body))
    return out


def test_reports_of_a_run(sandbox, vk, tmp_path, standin):
    r = run_lab(sandbox, tmp_path, [
        responder(4, "echo"),
        ("ping", f"vkrun ping -t 5 -c 2 {PEER}"),
    ], setup=QUIET_PEER, env=standin.env)
    p = r["ping"]
    assert p.status == 0, p.err
    assert p.out.startswith("PING wait 5 seconds for WAN up.\nPING 10.9.0.2")
    got = reports(standin, complete=True)
    states = [g["state"] for g in got]
    # sent, reply, sent, reply, then the summary
    assert states == ["Ping_InProgress"] * 4 + ["Complete"]
    assert [g["transmitted"] for g in got] == [1, 1, 2, 2, 2]
    assert [g["received"] for g in got] == [0, 1, 1, 2, 2]
    last = got[-1]
    assert last["host"] == PEER and last["t"] == 5 and last["d"] == 0
    assert last["failed"] == 0
    assert 0 <= last["min"] <= last["avg"] <= last["max"] < 1000
    assert got[0]["min"] == got[0]["max"] == got[0]["avg"] == 0


def test_reports_with_1001_and_pid_file_mode(sandbox, vk, tmp_path, standin):
    r = run_lab(sandbox, tmp_path, [
        responder(4, "drop=1"),
        ("ping", f"vkrun ping -t 1001 -d 3 -c 2 {PEER}"),
    ], setup=QUIET_PEER, env=standin.env)
    assert r["ping"].status == 0, r["ping"].err
    got = reports(standin, complete=True)
    # No report follows a reply under 1001, but the -d mode's own one does.
    assert [g["state"] for g in got] == ["Ping_InProgress"] * 3 + ["Complete"]
    assert [g["transmitted"] for g in got] == [1, 1, 2, 2]
    last = got[-1]
    assert (last["received"], last["failed"], last["transmitted"]) == (1, 1, 2)
    assert last["d"] == 3 and last["t"] == 1001


def test_no_reports_without_t(sandbox, vk, tmp_path, standin):
    r = run_lab(sandbox, tmp_path, [
        responder(4, "echo"),
        ("ping", f"vkrun ping -c 1 {PEER}"),
    ], setup=QUIET_PEER, env=standin.env)
    assert r["ping"].status == 0
    assert "WAN up" not in r["ping"].out
    assert reports(standin) == []


def test_unresolvable_host_sends_nothing(sandbox, vk, tmp_path, standin):
    r = run_lab(sandbox, tmp_path, [
        ("ping", "vkrun ping -t 5 -c 1 no.such.host.invalid"),
    ], setup="ip link set lo up", env=standin.env, timeout=30)
    assert r["ping"].status == 1
    assert reports(standin) == []


def test_reports_lost_when_the_services_go_away(sandbox, vk, tmp_path):
    # The services take two reports, then die: the rest cannot be sent.
    # ping still prints its statistics (no SIGPIPE), then says so and fails.
    from mgmt_standin import Standin
    s = Standin(tmp_path / "dying", faults=("--die-after", 2)).start()
    try:
        r = run_lab(sandbox, tmp_path, [
            responder(4, "echo"),
            ("ping", f"vkrun ping -t 5 -c 3 {PEER}"),
        ], setup=QUIET_PEER, env=s.env)
        p = r["ping"]
        assert "3 packets transmitted, 3 packets received" in p.out
        assert p.err == "ping: reports to the service keeper were lost\n"
        assert p.status == 1
        assert len(reports(s)) == 2
        assert "could not send out TRAL_MSG_PING_STATE_CHANGED to WARDEN, ret=2" in s.log_text()
    finally:
        s.stop()
