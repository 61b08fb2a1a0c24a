"""tftpd behind its launcher in a network namespace: uploads from real
clients (tftp-hpa, atftp, curl) reach the management stand-in's flash with
the notices in order, and a table of hostile peers is answered with the
specified ERROR or end, nothing stored, the launcher still serving."""

import os
import socket
import subprocess
import time

import pytest

from mgmt_standin import Standin
from tftp_peers import (CAPACITY, CONFIG_FLASH, IMAGE_FLASH, TAG, Client, Launcher, NetNs,
                        children, ack, data, error, expect_kinds, kinds, rrq, vk_cmd, wrq,
                        ns)  # noqa: F401 (ns is a fixture)

# The server gives up after four such waits without a packet: long enough
# for a Python peer on a loaded machine.
TIMEOUT_MS = 300

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


def start_server(ns, root, image_flash=IMAGE_FLASH, address="127.0.0.1"):
    standin = Standin(root / "mgmt", settings={
        "TRAL_IMAGE_FLASH_SIZE": str(image_flash), "TRAL_IMAGE_TAG_SIZE": str(TAG),
        "TRAL_CONFIG_FLASH_SIZE": str(CONFIG_FLASH)}).start()
    env = dict(standin.env)
    env.update({"VK_TFTP_TIMEOUT_MS": str(TIMEOUT_MS), "VK_TFTPD_IDLE_MS": "3000"})
    return standin, Launcher(ns, root, env, address=address)


@pytest.fixture(scope="module")
def server(ns, tmp_path_factory):
    standin, launcher = start_server(ns, tmp_path_factory.mktemp("tftpd"))
    yield standin, launcher
    launcher.close()
    standin.stop()


@pytest.fixture
def fresh(server):
    """The server with an empty flash and a new stretch of record and
    output."""
    standin, launcher = server
    assert launcher.idle()
    for name in ("image.bin", "config.bin"):
        p = standin.flash / name
        if p.exists():
            p.unlink()
    before = len(standin.messages())
    launcher.mark()
    return standin, launcher, lambda: standin.messages()[before:]


def put_hpa(ns, path, remote="fw.bin", address="127.0.0.1"):
    # Commands on standard input: a short time-out for the cases where the
    # server ends without the last ACK.
    script = f"binary\nrexmt 1\ntimeout 1\nput {path} {remote}\nquit\n"
    return ns.run(["tftp", address], input=script.encode())


@pytest.mark.parametrize("size", [512, 513, 1024, 4000, CAPACITY - 1])
def test_firmware_from_tftp_hpa(ns, fresh, tmp_path, size):
    standin, launcher, new = fresh
    payload = os.urandom(size)
    (tmp_path / "fw.bin").write_bytes(payload)
    r = put_hpa(ns, tmp_path / "fw.bin")
    assert r.status == 0
    assert launcher.idle()
    assert standin.flash_file("image.bin") == payload
    expect_kinds(new, ["starting", "write", "done"])
    assert launcher.stdout() == (f"{CAPACITY} bytes allocated for image\n"
                                 f"Total upload size: {size} bytes\n").encode()


@pytest.mark.parametrize("size", [0, 300, 511])
def test_first_block_short_stores_nothing(ns, fresh, tmp_path, size):
    standin, launcher, new = fresh
    (tmp_path / "fw.bin").write_bytes(b"x" * size)
    put_hpa(ns, tmp_path / "fw.bin")
    assert launcher.idle()
    assert standin.flash_file("image.bin") is None
    expect_kinds(new, ["done"])
    assert launcher.stdout() == f"Total upload size: {size} bytes\n".encode()
    assert f"first packet too short, byteRd={size} default block size=512" in standin.log_text()


def test_file_of_the_capacity_is_refused(ns, fresh, tmp_path):
    standin, launcher, new = fresh
    (tmp_path / "fw.bin").write_bytes(os.urandom(CAPACITY))
    put_hpa(ns, tmp_path / "fw.bin")
    assert launcher.idle()
    assert standin.flash_file("image.bin") is None
    expect_kinds(new, ["starting"])
    assert launcher.stdout().endswith(f"Image could not fit into {CAPACITY} byte buffer.\n".encode())


def test_configuration_from_atftp(ns, fresh, tmp_path):
    standin, launcher, new = fresh
    config = b"<?xml version='1.0'?>\n<config>" + b"x" * 1500 + b"</config>\n"
    (tmp_path / "c.xml").write_bytes(config)
    r = ns.run(["atftp", "--put", "-l", str(tmp_path / "c.xml"), "-r", "c.xml", "127.0.0.1", "69"])
    assert r.status == 0, r.err
    assert launcher.idle()
    assert standin.flash_file("config.bin") == config
    assert standin.flash_file("image.bin") is None
    expect_kinds(new, ["write"])
    assert launcher.stdout().startswith(f"{CONFIG_FLASH} bytes allocated for image\n".encode())


def test_curl_falls_back_when_options_are_ignored(ns, fresh, tmp_path):
    standin, launcher, new = fresh
    payload = os.urandom(3000)
    (tmp_path / "fw.bin").write_bytes(payload)
    r = ns.run(["curl", "-sS", "-T", str(tmp_path / "fw.bin"), "tftp://127.0.0.1/fw.bin"])
    assert r.status == 0, r.err
    assert launcher.idle()
    assert standin.flash_file("image.bin") == payload
    expect_kinds(new, ["starting", "write", "done"])


def test_configuration_over_its_flash_is_refused(ns, fresh, tmp_path):
    standin, launcher, new = fresh
    config = b"<config>" + b"y" * (CONFIG_FLASH + 100)
    (tmp_path / "big.xml").write_bytes(config)
    put_hpa(ns, tmp_path / "big.xml")
    assert launcher.idle()
    # A configuration gets a block of the configuration flash size.
    assert launcher.stdout().endswith(f"Image could not fit into {CONFIG_FLASH} byte buffer.\n".encode())
    assert standin.flash_file("config.bin") is None and kinds(new()) == []


# ---- hostile peers ------------------------------------------------------------

def run_case(ns, case):
    """Plays one hostile dialogue; returns what the peer received."""
    c = Client(ns)
    try:
        return case(c)
    finally:
        c.close()


def to69(c, pkt):
    c.send(pkt, ("127.0.0.1", 69))


def case_rrq(c):
    to69(c, rrq())
    return [c.recv()]


def case_mode(mode):
    def play(c):
        to69(c, wrq(mode=mode))
        return [c.recv()]
    return play


def case_raw(pkt):
    def play(c):
        to69(c, pkt)
        return [c.recv_or_none()]
    return play


def first_block(c):
    """WRQ and a full block 1; the two ACKs the server sent."""
    to69(c, wrq())
    got = [c.recv()]
    c.send(data(1, b"a" * 512))
    got.append(c.recv())
    return got


def case_wrong_blocks(c):
    got = first_block(c)
    for _ in range(3):
        c.send(data(5, b"b" * 512))
    return got + [c.recv()]


def case_error_mid_transfer(c):
    got = first_block(c)
    c.send(error(0, b"client gives up"))
    return got + [c.recv_or_none()]


def case_silence(c):
    return first_block(c) + [c.recv_or_none(timeout=TIMEOUT_MS * 6 / 1000)]


def case_data_0_and_ack(c):
    to69(c, wrq())
    got = [c.recv()]
    c.send(data(0, b"z" * 512))  # the block before the first: a repeat
    got.append(c.recv())
    c.send(ack(1))  # not DATA but numbered as the block awaited: ignored
    for _ in range(3):  # numbered otherwise: out of step, three times
        c.send(ack(9))
    got.append(c.recv())
    return got


HOSTILE = {
    "read request": (case_rrq, [error(0, b"Get not supported")], b""),
    "netascii": (case_mode(b"netascii"), [error(4, b"Illegal TFTP operation")],
                 b"Only support 'bin' mode. Type 'bin' at tftp client\n"),
    "unknown mode": (case_mode(b"binary"), [error(4, b"Illegal TFTP operation")],
                     b"Only support 'bin' mode. Type 'bin' at tftp client\n"),
    "name without NUL": (case_raw(b"\0\2fw.bin"), [error(4, b"Illegal TFTP operation")], b""),
    "mode without NUL": (case_raw(b"\0\2fw.bin\0octet"), [error(4, b"Illegal TFTP operation")], b""),
    "516 bytes of garbage WRQ": (case_raw(b"\0\2" + bytes(range(1, 256)) * 2 + b"\1" * 4),
                                 [error(4, b"Illegal TFTP operation")], b""),
    "516 bytes, unknown opcode": (case_raw(b"\x12\x34" + os.urandom(514)), [None], b""),
    "DATA before WRQ": (case_raw(data(1, b"a" * 512)), [None], b""),
    "ACK before WRQ": (case_raw(ack(0)), [None], b""),
    "wrong block numbers": (case_wrong_blocks, [ack(0), ack(1), error(4, b"Illegal TFTP operation")], None),
    "ERROR mid-transfer": (case_error_mid_transfer, [ack(0), ack(1), None], None),
    "silence": (case_silence, [ack(0), ack(1), None], None),
    "repeat of block 0, then ACKs": (case_data_0_and_ack, [ack(0), ack(0), error(4, b"Illegal TFTP operation")],
                                     b""),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_peer(ns, fresh, name):
    standin, launcher, new = fresh
    case, expected, console = HOSTILE[name]
    got = run_case(ns, case)
    assert got == expected
    assert launcher.idle(), "the launcher ended"
    assert standin.flash_file("image.bin") is None and standin.flash_file("config.bin") is None
    assert "write" not in kinds(new()) and "done" not in kinds(new())
    if console is not None:
        assert launcher.stdout() == console
    # Still serving.
    assert run_case(ns, case_rrq) == [error(0, b"Get not supported")]
    assert launcher.idle()


def test_hostile_texts_on_standard_error(ns, fresh):
    standin, launcher, new = fresh
    run_case(ns, case_error_mid_transfer)
    assert launcher.idle()
    assert launcher.stderr() == b"tftpd: client gives up\n"
    launcher.mark()
    run_case(ns, case_silence)
    assert launcher.idle()
    assert launcher.stderr() == b"tftpd: last timeout\n"


def test_repeated_block_is_acknowledged_again_and_stored_once(ns, fresh):
    standin, launcher, new = fresh

    def play(c):
        to69(c, wrq(mode=b"OCTET"))
        got = [c.recv()]
        c.send(data(1, b"a" * 512))
        got.append(c.recv())
        c.send(data(1, b"a" * 512))   # our ACK "was lost"
        got.append(c.recv())
        c.send(data(2, b"b" * 100))
        got.append(c.recv())
        return got

    assert run_case(ns, play) == [ack(0), ack(1), ack(1), ack(2)]
    assert launcher.idle()
    assert standin.flash_file("image.bin") == b"a" * 512 + b"b" * 100
    expect_kinds(new, ["starting", "write", "done"])


def test_second_client_on_the_session_port_is_not_heard(ns, fresh):
    standin, launcher, new = fresh
    a, b = Client(ns), Client(ns)
    try:
        to69(a, wrq())
        assert a.recv() == ack(0)
        session = a.peer
        b.send(data(1, b"B" * 512), session)
        a.send(data(1, b"A" * 512))
        assert a.recv() == ack(1)
        b.send(data(2, b"B" * 10), session)
        a.send(data(2, b"A" * 10))
        assert a.recv() == ack(2)
        assert b.recv_or_none() is None
    finally:
        a.close()
        b.close()
    assert launcher.idle()
    assert standin.flash_file("image.bin") == b"A" * 522


def test_empty_last_block_after_full_ones(ns, fresh, tmp_path):
    standin, launcher, new = fresh

    def play(c):
        to69(c, wrq())
        got = [c.recv()]
        for k in (1, 2):
            c.send(data(k, bytes([k]) * 512))
            got.append(c.recv())
        c.send(data(3, b""))
        got.append(c.recv())
        return got

    assert run_case(ns, play) == [ack(0), ack(1), ack(2), ack(3)]
    assert launcher.idle()
    assert standin.flash_file("image.bin") == b"\1" * 512 + b"\2" * 512
    assert launcher.stdout().endswith(b"Total upload size: 1024 bytes\n")


def test_launcher_binds_only_its_address(ns, server):
    # The module's server is bound to 127.0.0.1 only.
    c = Client(ns)
    try:
        c.send(rrq(), ("127.0.0.2", 69))
        assert c.recv_or_none() is None
        c.send(rrq(), ("127.0.0.1", 69))
        assert c.recv() == error(0, b"Get not supported")
    finally:
        c.close()


def test_dual_stack_launcher_serves_ipv6_and_ipv4(tmp_path):
    own = NetNs()
    standin, launcher = start_server(own, tmp_path, address="::")
    try:
        for family, addr in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
            c = Client(own, family)
            c.send(rrq(), (addr, 69))
            assert c.recv() == error(0, b"Get not supported")
            c.close()
            assert launcher.idle()
    finally:
        launcher.close()
        standin.stop()
        own.close()


def test_block_numbers_wrap_past_65535(tmp_path):
    size = (65536 + 100) * 512 + 77  # over 32 MiB
    ns = NetNs()
    standin, launcher = start_server(ns, tmp_path, image_flash=size + 4096)
    try:
        payload = os.urandom(1 << 20) * (size >> 20) + os.urandom(size % (1 << 20))
        (tmp_path / "big.bin").write_bytes(payload)
        r = put_hpa(ns, tmp_path / "big.bin")
        assert r.status == 0
        assert launcher.idle(timeout=120)
        assert standin.flash_file("image.bin") == payload
    finally:
        launcher.close()
        standin.stop()
        ns.close()


# ---- tftpd on its own ------------------------------------------------------------

def tftpd_alone(standin, **env):
    """tftpd started directly with a bound UDP socket as descriptor 3."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.bind(("::1", 0))
    fd = sock.fileno()
    full = dict(os.environ)
    full.update(standin.env)
    full.update(env)
    p = subprocess.Popen(["/bin/bash", "-c", f'exec 3<&{fd} {fd}<&-; exec "$@"', "sh",
                          *vk_cmd("tftpd", "-v", "2")],
                         env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(fd,), cwd="/")
    return p, sock


def test_no_request_within_the_wait(standin):
    p, sock = tftpd_alone(standin, VK_TFTPD_IDLE_MS="200")
    out, err = p.communicate(timeout=60)
    sock.close()
    assert (p.returncode, out) == (0, b"fatal: error during select, exit\n")


def connected_to_the_bus(pid):
    """True once the process holds a Unix socket besides descriptor 3 (the
    binding connected, and the SIGTERM handler follows at once)."""
    try:
        links = [os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")
                 if n not in ("0", "1", "2", "3")]
    except OSError:
        return False
    return any(link.startswith("socket:") for link in links)


def test_sigterm_is_logged_and_ends_the_process(standin):
    p, sock = tftpd_alone(standin)
    deadline = time.monotonic() + 30
    while not connected_to_the_bus(p.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # from the connection to the handler: a few calls
    p.terminate()
    out, err = p.communicate(timeout=30)
    sock.close()
    assert p.returncode == 0
    deadline = time.monotonic() + 5
    while "received signal 15" not in standin.log_text() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "handler_sigterm" in standin.log_text() and "received signal 15" in standin.log_text()


# ---- privileges ---------------------------------------------------------------

def test_packets_are_read_without_root(ns, fresh):
    import pwd
    standin, launcher, new = fresh
    # tftpd finds nobody in the account database it shares with this
    # test, or takes 65534 when there is none.
    try:
        nobody = pwd.getpwnam("nobody")
        uid, gid = nobody.pw_uid, nobody.pw_gid
    except KeyError:
        uid = gid = 65534
    c = Client(ns)
    try:
        to69(c, wrq())
        assert c.recv() == ack(0)
        # The server waits for block 1 now: seen from outside, it has its
        # root and nobody's ids, and no capabilities.
        (pid,) = [int(p) for p in children(launcher.proc.pid)]
        status = dict(line.split(":", 1) for line in
                      open(f"/proc/{pid}/status").read().splitlines())
        assert status["Uid"].split() == [str(uid)] * 4
        assert status["Gid"].split() == [str(gid)] * 4
        assert status["Groups"].split() == [str(gid)]
        assert int(status["CapEff"], 16) == 0 and int(status["CapPrm"], 16) == 0
        assert os.path.samefile(f"/proc/{pid}/root", launcher.workdir)
        # The management handle opened before the drop still carries the
        # image to the flash.
        payload = os.urandom(700)
        c.send(data(1, payload[:512]))
        assert c.recv() == ack(1)
        c.send(data(2, payload[512:]))
        assert c.recv() == ack(2)
    finally:
        c.close()
    assert launcher.idle()
    assert standin.flash_file("image.bin") == payload
    expect_kinds(new, ["starting", "write", "done"])
