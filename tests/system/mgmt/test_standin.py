"""The management stand-in and the binding, spoken to by an independent
encoder (mgmt_standin.py) and by the stand-in's own client commands, which
use the binding."""

import os
import socket
import struct
import subprocess
import time

import pytest

from mgmt_standin import (EID_PIVOTD, EID_SYSLOGD, FLAG_EVENT, FLAG_REQUEST, FLAG_RESPONSE, HEADER,
                          Message, TYPE_GET_CONFIG_FILE, TYPE_HELLO, TYPE_REGISTER_EVENT_INTEREST,
                          TYPE_WRITE_IMAGE, TYPE_WRITE_SYSLOG_TO_FLASH, Standin, encode)


def client(standin, *args):
    env = dict(os.environ)
    env.update(standin.env)
    return subprocess.run(standin.command(*args), env=env, capture_output=True, timeout=60)


def connect_as(standin, entity):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(str(standin.bus))
    s.sendall(encode(TYPE_HELLO, src=(os.getpid() << 16 & 0xFFFFFFFF) | entity, flags=FLAG_EVENT))
    return s


def read_message(s):
    buf = b""
    while len(buf) < HEADER.size:
        buf += s.recv(HEADER.size - len(buf))
    fields = HEADER.unpack(buf)
    body = b""
    while len(body) < fields[7]:
        body += s.recv(fields[7] - len(body))
    return Message(*fields, body)


def test_help_lists_the_settings(standin):
    r = client(standin, "--help")
    assert r.returncode == 0
    for name in (b"TRAL_RUN_DIR", b"TRAL_FLASH_DIR", b"TRAL_IMAGE_FLASH_SIZE", b"TRAL_CONFIG_FLASH_SIZE",
                 b"TRAL_IMAGE_TAG_SIZE", b"TRAL_TIMEOUT_MS"):
        assert name in r.stdout


def test_register_interest_is_answered_and_recorded(standin):
    s = connect_as(standin, EID_SYSLOGD)
    src = (1234 << 16) + EID_SYSLOGD
    s.sendall(encode(TYPE_REGISTER_EVENT_INTEREST, src=src, dst=EID_PIVOTD, flags=FLAG_REQUEST, seq=5,
                     word=TYPE_WRITE_SYSLOG_TO_FLASH))
    r = read_message(s)
    assert (r.type, r.src, r.dst, r.flags, r.seq, r.word, r.length) == (
        TYPE_REGISTER_EVENT_INTEREST, EID_PIVOTD, src, FLAG_RESPONSE, 5, 0, 0)
    msgs = standin.wait_for(lambda m: m.type == TYPE_REGISTER_EVENT_INTEREST)
    assert msgs[-1] == Message(TYPE_REGISTER_EVENT_INTEREST, src, EID_PIVOTD, FLAG_REQUEST, 5, 0,
                               TYPE_WRITE_SYSLOG_TO_FLASH, 0, b"")
    s.close()


def test_events_reach_every_program_of_the_entity(standin):
    a, b = connect_as(standin, EID_SYSLOGD), connect_as(standin, EID_SYSLOGD)
    other = connect_as(standin, 40)
    deadline = time.monotonic() + 10
    while standin.send_event("save") != 2:
        assert time.monotonic() < deadline
    for s in (a, b):
        m = read_message(s)
        assert (m.type, m.src, m.flags, m.length) == (TYPE_WRITE_SYSLOG_TO_FLASH, EID_PIVOTD, FLAG_EVENT, 0)
        assert m.dst & 0xFFFF == EID_SYSLOGD
    other.settimeout(0.2)
    with pytest.raises(socket.timeout):
        other.recv(1)
    assert standin.send_event("clear", to=99) == 0


def test_configuration_request(standin):
    reply = standin.request(TYPE_GET_CONFIG_FILE)
    assert (reply.word, reply.body) == (5, b"")          # nothing stored yet
    standin.set_config(b"<?xml version='1.0'?><c/>")
    reply = standin.request(TYPE_GET_CONFIG_FILE)
    assert (reply.word, reply.body) == (0, b"<?xml version='1.0'?><c/>")
    # The binding's side: the stand-in's own client.
    r = client(standin, "--get-config")
    assert (r.returncode, r.stdout) == (0, b"<?xml version='1.0'?><c/>")


@pytest.mark.parametrize("data, name, result", [
    (b"<?xml version='1.0'?>\n<config/>\n", "config.bin", 0),
    (b"\x27\x05\x19\x56" + bytes(range(256)) * 40, "image.bin", 0),
    (b"short image", None, 6),                             # no longer than its tag
])
def test_image_writes_travel_over_the_connection(standin, tmp_path, data, name, result):
    f = tmp_path / "upload"
    f.write_bytes(data)
    r = client(standin, "--write-image", str(f))
    assert r.stdout == b"write image: %d\n" % result
    assert r.returncode == (result != 0)
    stored = {n: standin.flash_file(n) for n in ("config.bin", "image.bin")}
    assert stored == {n: (data if n == name else None) for n in stored}
    m = [m for m in standin.messages() if m.type == TYPE_WRITE_IMAGE][-1]
    assert (m.dst, m.flags, m.length, m.body) == (EID_PIVOTD, FLAG_REQUEST, len(data), b"")
    # No temporary file is left beside the flash files.
    assert sorted(os.listdir(standin.flash)) == ([name] if name else [])


def test_config_larger_than_its_flash_is_refused(tmp_path):
    s = Standin(tmp_path / "m", settings={"TRAL_CONFIG_FLASH_SIZE": "64"}).start()
    try:
        f = tmp_path / "big"
        f.write_bytes(b"<?xml?>" + b"x" * 100)
        assert client(s, "--write-image", str(f)).stdout == b"write image: 4\n"
    finally:
        s.stop()
    assert s.flash_file("config.bin") is None


def test_messages_to_other_programs_are_routed(standin):
    ping = connect_as(standin, 40)
    tftp = connect_as(standin, 27)
    tftp.sendall(encode(0x12345678, src=27, dst=40, flags=FLAG_EVENT, body=b"hello"))
    m = read_message(ping)
    assert (m.type, m.src, m.dst, m.body) == (0x12345678, 27, 40, b"hello")


def test_defaults_agree_in_a_fresh_device(sandbox, vk):
    # No settings: the stand-in serves /var/run/mgmt and /var/flash, and the
    # binding finds it there.
    standin = Standin(sandbox.root / "unused")
    cmd = " ".join(standin.command())
    script = (f"{cmd} & pid=$!; i=0; while [ ! -S /var/run/mgmt/bus ] && [ $i -lt 2000 ]; do i=$((i+1)); "
              "sleep 0.01; done; printf '<?xml x?>' > /var/flash/config.bin; "
              f"{cmd} --get-config; echo; {cmd} --event save; kill $pid; wait $pid; "
              "ls /var/run/mgmt; ls /var/flash")
    r = sandbox.run(["/bin/sh", "-c", script], env={"TRAL_TIMEOUT_MS": "3000"})
    assert r.text.splitlines() == ["<?xml x?>", "event 0x10000862: 5", "record", "config.bin"], r.err
