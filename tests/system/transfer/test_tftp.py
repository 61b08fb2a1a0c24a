"""Our tftp client in a network namespace: fetches from tftpd-hpa into the
management stand-in's flash, backs the configuration up to tftpd-hpa
(byte-compared), and a scripted server for what tftpd-hpa does not send
(empty ERROR texts, repeats, strangers, silence)."""

import os
import threading
import time

import pytest

from mgmt_standin import Standin
from tftp_peers import (CAPACITY, CONFIG_FLASH, IMAGE_FLASH, TAG, NetNs,
                        ack, data, error, expect_kinds, vk_cmd,
                        ns)  # noqa: F401 (ns is a fixture)

# Long enough that a slow peer under load is not retransmitted to; the
# time-out test sets its own.
TIMEOUT_MS = 1000
FAILED = b"Tftp Image failed: tftp server OR file name not found."

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@pytest.fixture(scope="module")
def hpa(ns, tmp_path_factory):
    """tftpd-hpa on 127.0.0.1:69 of the namespace, serving (and taking
    uploads into) a folder."""
    root = tmp_path_factory.mktemp("tftpboot")
    os.chmod(root, 0o777)
    p = ns.popen(["/usr/sbin/in.tftpd", "-L", "-s", "-c", "-p", "-u", "root", "-a", "127.0.0.1:69",
                  str(root)])
    # The first fetch must not race the server's bind.
    deadline = time.monotonic() + 10
    while b":69 " not in ns.run(["ss", "-Hlun", "sport = :69"]).out:
        assert p.poll() is None and time.monotonic() < deadline, "in.tftpd did not start"
        time.sleep(0.02)
    yield root
    p.kill()
    p.wait()


@pytest.fixture(scope="module")
def module_standin(tmp_path_factory):
    s = Standin(tmp_path_factory.mktemp("mgmt"), settings={
        "TRAL_IMAGE_FLASH_SIZE": str(IMAGE_FLASH), "TRAL_IMAGE_TAG_SIZE": str(TAG),
        "TRAL_CONFIG_FLASH_SIZE": str(CONFIG_FLASH)}).start()
    yield s
    s.stop()


@pytest.fixture
def standin(module_standin):
    """The stand-in with an empty flash; `new()` gives the messages
    recorded from here on."""
    s = module_standin
    for name in ("image.bin", "config.bin"):
        if (s.flash / name).exists():
            (s.flash / name).unlink()
    before = len(s.messages())
    s.new = lambda: s.messages()[before:]
    return s


def tftp(ns, standin, *args, timeout_ms=TIMEOUT_MS):
    env = dict(standin.env)
    env["VK_TFTP_TIMEOUT_MS"] = str(timeout_ms)
    return ns.run(vk_cmd("tftp", *args), env=env, timeout=120)


@pytest.mark.parametrize("size", [512, 513, 1024, 5000, CAPACITY - 1])
def test_fetch_firmware_from_tftpd_hpa(ns, hpa, standin, size):
    payload = os.urandom(size)
    (hpa / "fw.img").write_bytes(payload)
    r = tftp(ns, standin, "-g", "-t", "i", "-f", "fw.img", "127.0.0.1")
    assert (r.status, r.err) == (0, b"")
    assert r.out == (f"Allocating {CAPACITY} bytes for flash image.\nMemory allocated\n"
                     f"Got image via tftp, total image size: {size}\n").encode()
    assert standin.flash_file("image.bin") == payload
    expect_kinds(standin.new, ["starting", "write", "done"])


def test_fetch_configuration(ns, hpa, standin):
    config = b"<?xml version='1.0'?>\n<config>" + b"c" * 900 + b"</config>\n"
    (hpa / "conf.xml").write_bytes(config)
    r = tftp(ns, standin, "-g", "-t", "c", "-f", "conf.xml", "127.0.0.1")
    assert r.status == 0, r.err
    # Sized from the image flash whatever the type.
    assert r.out.startswith(f"Allocating {CAPACITY} bytes for flash image.\n".encode())
    assert standin.flash_file("config.bin") == config
    expect_kinds(standin.new, ["write"])


def test_fetch_of_the_capacity_fails(ns, hpa, standin):
    (hpa / "big.img").write_bytes(os.urandom(CAPACITY))
    r = tftp(ns, standin, "-g", "-f", "big.img", "127.0.0.1")
    assert r.status == 1
    assert r.out.endswith(f"Image could not fit into {CAPACITY} byte buffer.\n".encode() + FAILED)
    assert r.err == b"tftp: write: File too large\n"
    assert standin.flash_file("image.bin") is None
    expect_kinds(standin.new, ["starting", "done"])


def test_fetch_shorter_than_a_block_fails(ns, hpa, standin):
    (hpa / "small.img").write_bytes(b"s" * 300)
    r = tftp(ns, standin, "-g", "-f", "small.img", "127.0.0.1")
    assert (r.status, r.out) == (1, FAILED)
    assert r.err == b"tftp: write: Invalid argument\n"
    expect_kinds(standin.new, ["starting", "done"])


def test_fetch_of_a_missing_file(ns, hpa, standin):
    r = tftp(ns, standin, "-g", "-t", "c", "-f", "missing", "127.0.0.1")
    assert (r.status, r.out, r.err) == (1, FAILED, b"tftp: server says: File not found\n")
    expect_kinds(standin.new, [])


def test_backup_to_tftpd_hpa(ns, hpa, standin):
    config = os.urandom(1024)
    standin.set_config(config)
    r = tftp(ns, standin, "-p", "127.0.0.1")
    assert (r.status, r.err) == (0, b"")
    assert r.out == b"backed up config file to zeta.config (1024 bytes)\n"
    assert (hpa / "zeta.config").read_bytes() == config
    # 512, 512 and an empty block, from one request to pivotd.
    expect_kinds(standin.new, ["get-config"])
    config = b"<config>short</config>\n" * 30
    standin.set_config(config)
    r = tftp(ns, standin, "-p", "-f", "saved.xml", "-v", "2", "127.0.0.1")
    assert r.out == f"backed up config file to saved.xml ({len(config)} bytes)\n".encode()
    assert (hpa / "saved.xml").read_bytes() == config
    log = standin.log_text()
    assert "got config buffer len=%d" % len(config) in log
    assert "send out entire config buf, free msg" in log


def test_backup_without_a_configuration_fails(ns, hpa, standin):
    if (standin.flash / "config.bin").exists():
        (standin.flash / "config.bin").unlink()
    r = tftp(ns, standin, "-p", "-f", "none.cfg", "127.0.0.1")
    assert (r.status, r.out) == (1, b"Could not back up config file.")
    assert not (hpa / "none.cfg").exists() or (hpa / "none.cfg").read_bytes() == b""


@pytest.mark.parametrize("args", [(), ("127.0.0.1",), ("-g",), ("-g", "-t", "x", "127.0.0.1"),
                                  ("-p", "-t", "", "127.0.0.1")])
def test_bad_command_lines_show_the_usage(ns, standin, args):
    r = tftp(ns, standin, *args)
    assert r.status == 1 and b"Usage: tftp [-p|-g] [-t i|c] [-f filename] tftp_server_ip" in r.err


def test_remote_name_bound(ns, hpa, standin):
    r = tftp(ns, standin, "-g", "-t", "c", "-f", "n" * 507, "127.0.0.1")
    assert (r.status, r.err) == (1, b"tftp: too long remote-filename\n")
    r = tftp(ns, standin, "-g", "-t", "c", "-f", "n" * 506, "127.0.0.1")
    assert r.err.startswith(b"tftp: server says: ")


def test_no_management_link(ns, standin, tmp_path):
    env = dict(standin.env)
    env["TRAL_RUN_DIR"] = str(tmp_path)
    r = ns.run(vk_cmd("tftp", "-g", "127.0.0.1"), env=env)
    assert (r.status, r.out) == (1, b"failed to open comm link with pivotd, tftp failed.")


# ---- a scripted server ----------------------------------------------------------

@pytest.fixture
def scripted(tmp_path):
    """A namespace with a server socket on 127.0.0.1:69 and a way to play
    a script against the client's request."""
    own = NetNs()
    listen = own.socket()
    listen.bind(("127.0.0.1", 69))
    listen.settimeout(10)

    class Play:
        ns = own

        log = []

        def __init__(self):
            self.thread = None
            self.failure = None

        def run(self, script):
            def serve():
                try:
                    req, client = listen.recvfrom(1024)
                    self.log.append(req)
                    t = own.socket()
                    t.bind(("127.0.0.1", 0))
                    t.settimeout(2)
                    script(t, client, self.log)
                    t.close()
                except Exception as e:  # noqa: BLE001 - re-raised in join()
                    self.failure = e
            self.thread = threading.Thread(target=serve, daemon=True)
            self.thread.start()

        def join(self):
            self.thread.join(20)
            if self.failure:
                raise self.failure

    yield Play()
    listen.close()
    own.close()


def recv(sock, log):
    pkt, _ = sock.recvfrom(1024)
    log.append(pkt)
    return pkt


@pytest.mark.parametrize("code, err", [(1, b"tftp: server says: File not found\n"), (9, b"")])
def test_error_with_an_empty_text(scripted, standin, code, err):
    scripted.run(lambda t, c, log: t.sendto(error(code, b""), c))
    r = tftp(scripted.ns, standin, "-g", "-t", "c", "-f", "x", "127.0.0.1")
    scripted.join()
    assert (r.status, r.out, r.err) == (1, FAILED, err)
    assert scripted.log[0] == b"\0\1x\0octet\0"


def test_repeated_block_is_acknowledged_again(scripted, standin):
    def script(t, c, log):
        t.sendto(data(1, b"a" * 512), c)
        assert recv(t, log) == ack(1)
        t.sendto(data(1, b"a" * 512), c)
        assert recv(t, log) == ack(1)
        t.sendto(data(2, b"b" * 10), c)
        assert recv(t, log) == ack(2)

    scripted.run(script)
    r = tftp(scripted.ns, standin, "-g", "-f", "x", "127.0.0.1")
    scripted.join()
    assert r.status == 0, r.err
    assert standin.flash_file("image.bin") == b"a" * 512 + b"b" * 10


def test_stranger_gets_unknown_transfer_id(scripted, standin):
    got = {}

    def script(t, c, log):
        stranger = scripted.ns.socket()
        stranger.bind(("127.0.0.1", 0))
        stranger.settimeout(2)
        t.sendto(data(1, b"a" * 512), c)
        assert recv(t, log) == ack(1)
        stranger.sendto(data(2, b"evil"), c)
        got["stranger"] = stranger.recvfrom(1024)[0]
        stranger.close()
        t.sendto(data(2, b"good"), c)
        assert recv(t, log) == ack(2)

    scripted.run(script)
    r = tftp(scripted.ns, standin, "-g", "-f", "x", "127.0.0.1")
    scripted.join()
    assert r.status == 0, r.err
    assert got["stranger"] == error(5, b"Unknown transfer ID")
    assert standin.flash_file("image.bin") == b"a" * 512 + b"good"
    # Only the request, ACK 1 and ACK 2 went to the server: no resend.
    assert scripted.log == [scripted.log[0], ack(1), ack(2)]


def test_out_of_step_block_ends_the_transfer(scripted, standin):
    def script(t, c, log):
        t.sendto(data(7, b"a" * 512), c)
        recv(t, log)

    scripted.run(script)
    r = tftp(scripted.ns, standin, "-g", "-f", "x", "127.0.0.1")
    scripted.join()
    assert r.status == 1 and r.out == FAILED
    assert r.err == b"tftp: unexpected packet (opcode 3, block 7)\n"
    assert scripted.log[-1] == error(4, b"Illegal TFTP operation")
    assert standin.flash_file("image.bin") is None


def test_silent_server_times_out(scripted, standin):
    scripted.run(lambda t, c, log: None)
    r = tftp(scripted.ns, standin, "-g", "-f", "x", "127.0.0.1", timeout_ms=100)
    scripted.join()
    assert (r.status, r.out) == (1, FAILED)
    assert r.err == b"tftp: timeout\n" * 5 + b"tftp: last timeout\n"


def test_backup_waits_for_the_last_ack(scripted, standin):
    standin.set_config(b"k" * 700)

    def script(t, c, log):
        t.sendto(ack(0), c)
        assert recv(t, log) == data(1, b"k" * 512)
        t.sendto(ack(0), c)  # a repeat: the client only waits
        t.sendto(ack(1), c)
        assert recv(t, log) == data(2, b"k" * 188)
        t.sendto(error(3, b"disk full"), c)

    scripted.run(script)
    r = tftp(scripted.ns, standin, "-p", "127.0.0.1")
    scripted.join()
    assert scripted.log[0] == b"\0\2zeta.config\0octet\0"
    assert (r.status, r.out, r.err) == (1, b"Could not back up config file.",
                                        b"tftp: server says: disk full\n")


def test_fetch_past_block_65535(ns, hpa, tmp_path):
    size = (65536 + 50) * 512 + 33  # over 32 MiB: the block number wraps
    s = Standin(tmp_path / "mgmt", settings={"TRAL_IMAGE_FLASH_SIZE": str(size + 1024)}).start()
    try:
        payload = os.urandom(1 << 20) * (size >> 20) + os.urandom(size % (1 << 20))
        (hpa / "big.img").write_bytes(payload)
        r = tftp(ns, s, "-g", "-f", "big.img", "127.0.0.1", timeout_ms=2000)
        assert r.status == 0, r.err
        assert r.out.endswith(f"Got image via tftp, total image size: {size}\n".encode())
        assert s.flash_file("image.bin") == payload
    finally:
        s.stop()
        (hpa / "big.img").unlink()
