"""TFTP under faults: the management services die, stall or refuse at each
step of an exchange, and peers that send oversize packets, junk, or vanish.
Every row asserts the message, the status, that nothing half-written
reached the flash, and that the long-running side still serves."""

import errno
import os
import threading
import time

import pytest

from conftest import libc_strerror
from mgmt_standin import Standin
from tftp_peers import (CAPACITY, CONFIG_FLASH, IMAGE_FLASH, TAG, Client, Launcher, NetNs,
                        ack, data, error, kinds, rrq, vk_cmd, wrq,
                        ns)  # noqa: F401 (ns is a fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")

FLASH = {"TRAL_IMAGE_FLASH_SIZE": str(IMAGE_FLASH), "TRAL_IMAGE_TAG_SIZE": str(TAG),
         "TRAL_CONFIG_FLASH_SIZE": str(CONFIG_FLASH)}
# A stand-in whose tag is larger than the image the programs send: it
# refuses the image ("illegal") while the programs' own sizes let it pass.
REFUSING = dict(FLASH, TRAL_IMAGE_TAG_SIZE="4096")
# A flash the services cannot write: its folder lies below a plain file.
UNWRITABLE = dict(FLASH, TRAL_FLASH_DIR="/proc/version/flash")
FLASH_FAILED = "the flash could not be written"
LINK_LOST = "lost the link to the management services"
NO_ANSWER = "no answer from the management services"
NO_LINK = "no link to the management services"
# The binding's bound on every wait: short where the services stall, long
# enough elsewhere that a loaded machine's slow flash write is no stall.
LINK_MS, STALLED_LINK_MS = "8000", "700"


def standin_for(root, settings, faults):
    ms = STALLED_LINK_MS if "--stall-after" in faults else LINK_MS
    return Standin(root / "mgmt", settings=dict(settings, TRAL_TIMEOUT_MS=ms), faults=faults).start()


def program_env(standin):
    """The programs' settings: always the ordinary flash sizes, whatever
    the stand-in was told."""
    env = dict(standin.env)
    env.update(FLASH)
    return env


# ---- tftpd: one fault per row ------------------------------------------------------

def upload(c, payload, to=("127.0.0.1", 69)):
    """Plays a whole upload in lock-step; returns what the server sent,
    stopping at the first ERROR or silence."""
    c.send(wrq(), to)
    got = [c.recv_or_none(timeout=10)]
    k = 1
    while got[-1] == ack(k - 1):
        chunk = payload[(k - 1) * 512:k * 512]
        c.send(data(k, chunk))
        got.append(c.recv_or_none(timeout=10))
        if len(chunk) < 512:
            break
        k += 1
    return got


def acks(n):
    return [ack(k) for k in range(n)]


IMAGE = os.urandom(1300)            # blocks 1..3, the last one short
SHORT = b"s" * 300                  # under the first-block minimum
OVER = os.urandom(17 * 512 + 100)   # block 17 reaches the capacity (8448)

# name: (stand-in settings, stand-in faults, what tftpd's environment lacks,
#        payload, replies, console text, exit status, stored image)
TFTPD_ROWS = {
    "taken": (FLASH, (), None, IMAGE, acks(4), "Total upload size: 1300 bytes\n", 0, IMAGE),
    "refused image": (REFUSING, (), None, IMAGE, acks(3) + [error(0, b"Illegal image")],
                      "Total upload size: 1300 bytes\nTftp Image failed: Illegal image.", 0, None),
    # Recorded messages: load-starting 1, the image write 2.
    "services die at the write": (FLASH, ("--die-after", 2), None, IMAGE,
                                  acks(3) + [error(0, LINK_LOST.encode())],
                                  f"Total upload size: 1300 bytes\nTftp Image failed: {LINK_LOST}.", 1, None),
    "services die after the load notice": (FLASH, ("--die-after", 1), None, IMAGE,
                                           acks(3) + [error(0, LINK_LOST.encode())],
                                           f"Total upload size: 1300 bytes\nTftp Image failed: {LINK_LOST}.", 1,
                                           None),
    "services stall at the write": (FLASH, ("--stall-after", 2), None, IMAGE,
                                    acks(3) + [error(0, NO_ANSWER.encode())],
                                    f"Total upload size: 1300 bytes\nTftp Image failed: {NO_ANSWER}.", 1, None),
    # Refused at the first block: nothing could be stored.
    "no services at all": (FLASH, (), "TRAL_RUN_DIR", IMAGE, acks(1) + [error(0, NO_LINK.encode())],
                           f"Tftp Image failed: {NO_LINK}.", 1, None),
    "flash cannot be written": (UNWRITABLE, (), None, IMAGE, acks(3) + [error(3, FLASH_FAILED.encode())],
                                f"Total upload size: 1300 bytes\nTftp Image failed: {FLASH_FAILED}.", 1, None),
    "first block short": (FLASH, (), None, SHORT, [ack(0), error(0, b"File too short")],
                          "Total upload size: 300 bytes\n", 0, None),
    "over the capacity": (FLASH, (), None, OVER, acks(17) + [error(3, b"Disk full or allocation exceeded")],
                          f"Image could not fit into {CAPACITY} byte buffer.\n", 0, None),
}


@pytest.mark.parametrize("name", list(TFTPD_ROWS))
def test_tftpd_upload_faults(tmp_path, name):
    settings, faults, lacks, payload, replies, console, status, stored = TFTPD_ROWS[name]
    own = NetNs()
    standin = standin_for(tmp_path, settings, faults)
    env = program_env(standin)
    env.update({"VK_TFTP_TIMEOUT_MS": "2000", "VK_TFTPD_IDLE_MS": "20000"})
    if lacks:
        env[lacks] = str(tmp_path / "nothing")
    launcher = Launcher(own, tmp_path, env)
    c = Client(own)
    try:
        got = upload(c, payload)
        assert got == replies
        assert launcher.idle()
        out = launcher.stdout().decode()
        assert out.endswith(console), out
        ended = launcher.stderr().decode()
        if status:
            # The launcher says it once it has reaped the server.
            deadline = time.monotonic() + 10
            while "ended with" not in ended and time.monotonic() < deadline:
                time.sleep(0.01)
                ended = launcher.stderr().decode()
            assert f"ended with status {status}\n" in ended
        else:
            assert "ended with" not in ended and "killed" not in ended, ended
        assert standin.flash_file("image.bin") == stored
        if standin.flash.exists():
            assert [p.name for p in standin.flash.iterdir()] == (["image.bin"] if stored else [])
        # The launcher still serves.
        c2 = Client(own)
        c2.send(rrq(), ("127.0.0.1", 69))
        assert c2.recv() == error(0, b"Get not supported")
        c2.close()
        assert launcher.idle()
    finally:
        c.close()
        launcher.close()
        standin.stop()
        own.close()


def test_tftpd_session_ends_when_the_client_port_is_closed(tmp_path):
    """ECONNREFUSED on the session socket ends it at once, instead of four
    waits that hold the launcher."""
    own = NetNs()
    standin = standin_for(tmp_path, FLASH, ())
    env = program_env(standin)
    env.update({"VK_TFTP_TIMEOUT_MS": "5000"})
    launcher = Launcher(own, tmp_path, env)
    try:
        c = Client(own)
        c.send(wrq(), ("127.0.0.1", 69))
        c.close()  # the ACK of block 0 meets a closed port
        start = time.monotonic()
        # The server may not have started yet: wait for its last word.
        while b"\n" not in launcher.stdout() and time.monotonic() - start < 30:
            time.sleep(0.01)
        assert launcher.idle(timeout=30)
        # Four waits of 5 s would be 20 s; a slow emulated start is far less.
        assert time.monotonic() - start < 10, "the session waited out its time-outs"
        assert launcher.stdout() == b"fatal: failed to read (data)\n"
        assert standin.flash_file("image.bin") is None
        assert "done" not in kinds(standin.messages())
        c = Client(own)
        assert upload(c, IMAGE) == acks(4)
        c.close()
        assert launcher.idle()
        assert standin.flash_file("image.bin") == IMAGE
    finally:
        launcher.close()
        standin.stop()
        own.close()


# ---- tftp: the client ---------------------------------------------------------------

class Scripted:
    """A server socket on 127.0.0.1:69 of its own namespace; run(script)
    answers the client's request from a transfer port."""

    def __init__(self):
        self.ns = NetNs()
        self.listen = self.ns.socket()
        self.listen.bind(("127.0.0.1", 69))
        self.log = []
        self.thread = None
        self.failure = None

    def run(self, script, wait=10):
        def serve():
            try:
                self.listen.settimeout(wait)
                try:
                    req, client = self.listen.recvfrom(2048)
                except TimeoutError:
                    return
                self.log.append(req)
                t = self.ns.socket()
                t.bind(("127.0.0.1", 0))
                t.settimeout(3)
                script(t, client, self.log)
                t.close()
            except Exception as e:  # noqa: BLE001 - raised again in join()
                self.failure = e
        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def join(self):
        self.thread.join(30)
        if self.failure:
            raise self.failure

    def close(self):
        self.listen.close()
        self.ns.close()


def recv(t, log):
    pkt, _ = t.recvfrom(2048)
    log.append(pkt)
    return pkt


def serve_file(payload):
    def script(t, c, log):
        blocks = [payload[i:i + 512] for i in range(0, len(payload) + 1, 512)]
        for k, chunk in enumerate(blocks, 1):
            t.sendto(data(k, chunk), c)
            assert recv(t, log) == ack(k)
    return script


def oversized(t, c, log):
    t.sendto(data(1, b"o" * 1428), c)
    recv(t, log)


def junk_forever(t, c, log):
    """One good block, then the previous block again and again, faster than
    the client's time-out: no progress."""
    t.sendto(data(1, b"j" * 512), c)
    recv(t, log)
    t.settimeout(0.05)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        t.sendto(data(1, b"j" * 512), c)
        t.sendto(b"\0\3", c)  # too short to be a packet
        try:
            if recv(t, log)[:2] == b"\0\5":
                return
        except TimeoutError:
            pass


def backup_server(t, c, log):
    t.sendto(ack(0), c)
    while True:
        pkt = recv(t, log)
        t.sendto(ack(int.from_bytes(pkt[2:4], "big")), c)
        if len(pkt) < 516:
            return


def backup_server_goes_silent(t, c, log):
    """Takes the first block, then answers nothing: the client gives up
    and says so."""
    t.sendto(ack(0), c)
    recv(t, log)
    t.settimeout(10)
    while recv(t, log)[:2] != b"\0\5":
        pass


GOT = (f"Allocating {CAPACITY} bytes for flash image.\nMemory allocated\n"
       "Got image via tftp, total image size: {}\n")
FAILED = "Tftp Image failed: tftp server OR file name not found."
FETCHED = os.urandom(1400)
CONFIG = b"<config>" + b"c" * 900 + b"</config>"

# name: (stand-in settings, faults, configuration, tftp arguments, script,
#        standard output, standard error, status, stored image, what the
#        server received after the request (None: no request at all))
TFTP_ROWS = {
    "taken": (FLASH, (), None, ("-g", "-f", "x"), serve_file(FETCHED), GOT.format(1400), "", 0, FETCHED,
              [ack(1), ack(2), ack(3)]),
    "refused image": (REFUSING, (), None, ("-g", "-f", "x"), serve_file(FETCHED),
                      GOT.format(1400) + "Tftp Image failed: Illegal image.", "", 0, None,
                      [ack(1), ack(2), ack(3)]),
    # Recorded: load-starting 1, the write 2.
    "services die mid-fetch": (FLASH, ("--die-after", 1), None, ("-g", "-f", "x"), serve_file(FETCHED),
                               GOT.format(1400) + f"Tftp Image failed: {LINK_LOST}.", "", 1, None,
                               [ack(1), ack(2), ack(3)]),
    "flash cannot be written": (UNWRITABLE, (), None, ("-g", "-f", "x"), serve_file(FETCHED),
                                GOT.format(1400) + f"Tftp Image failed: {FLASH_FAILED}.", "", 1, None,
                                [ack(1), ack(2), ack(3)]),
    "services stall at the write": (FLASH, ("--stall-after", 2), None, ("-g", "-f", "x"), serve_file(FETCHED),
                                    GOT.format(1400) + f"Tftp Image failed: {NO_ANSWER}.", "", 1, None,
                                    [ack(1), ack(2), ack(3)]),
    "oversized DATA": (FLASH, (), None, ("-g", "-f", "x"), oversized, FAILED,
                       "tftp: oversized packet (opcode 3, 1432 bytes)\n", 1, None,
                       [error(4, b"Illegal TFTP operation")]),
    "repeats and junk hold no budget": (FLASH, (), None, ("-g", "-f", "x"), junk_forever,
                                        f"Allocating {CAPACITY} bytes for flash image.\nMemory allocated\n" + FAILED,
                                        "tftp: timeout\n" * 5 + "tftp: last timeout\n", 1, None, None),
    "backup without a configuration": (FLASH, (), None, ("-p",), backup_server,
                                       "Could not back up config file.", "tftp: read: No such file or directory\n",
                                       1, None, None),
    # Recorded: the configuration request 1.
    "backup, services die": (FLASH, ("--die-after", 1), CONFIG, ("-p",), backup_server,
                             "Could not back up config file.", "tftp: read: Connection reset by peer\n", 1,
                             None, None),
    "backup, services stall": (FLASH, ("--stall-after", 1), CONFIG, ("-p",), backup_server,
                               "Could not back up config file.", f"tftp: read: {libc_strerror(errno.ETIMEDOUT)}\n", 1, None,
                               None),
    "backup, server goes silent": (FLASH, (), CONFIG, ("-p",), backup_server_goes_silent,
                                   "Could not back up config file.", "tftp: timeout\n" * 5 + "tftp: last timeout\n",
                                   1, None, [data(1, CONFIG[:512])] * 5 + [error(0, b"Undefined error")]),
    "backup taken": (FLASH, (), CONFIG, ("-p",), backup_server,
                     f"backed up config file to zeta.config ({len(CONFIG)} bytes)\n", "", 0, None,
                     [data(1, CONFIG[:512]), data(2, CONFIG[512:])]),
}


@pytest.mark.parametrize("name", list(TFTP_ROWS))
def test_tftp_faults(tmp_path, name):
    settings, faults, config, args, script, out, err, status, stored, received = TFTP_ROWS[name]
    server = Scripted()
    standin = standin_for(tmp_path, settings, faults)
    if config:
        standin.set_config(config)
    try:
        server.run(script, wait=3 if received is None and script is backup_server else 10)
        env = program_env(standin)
        # Short where the row is about the time-outs; elsewhere long enough
        # that a slow peer on a loaded machine is not retransmitted to.
        timed = err.endswith("last timeout\n")
        env["VK_TFTP_TIMEOUT_MS"] = "600" if timed else "3000"
        r = server.ns.run(vk_cmd("tftp", *args, "127.0.0.1"), env=env, timeout=120)
        server.join()
        if timed:
            # Five waits without progress, each said, then the last; a slow
            # first answer may add one before.
            got = r.err.decode()
            assert got.endswith(err) and set(got.splitlines()) == {"tftp: timeout", "tftp: last timeout"}, got
            err = got
        assert (r.out.decode(), r.err.decode(), r.status) == (out, err, status)
        assert standin.flash_file("image.bin") == stored
        if received is None and script is backup_server:
            assert server.log == [], "a write request went out without data"
        elif received is not None:
            got = server.log[1:]
            if timed:
                # Retransmissions of the last packet, then the ERROR.
                assert got[-1] == received[-1] and set(got[:-1]) == set(received[:-1]), got
            else:
                assert got == received
        if name == "repeats and junk hold no budget":
            # The repeats were acknowledged again, but the budget ran out
            # all the same, and the server was told.
            assert server.log.count(ack(1)) > 10
            assert server.log[-1] == error(0, b"Undefined error")
    finally:
        server.close()
        standin.stop()
