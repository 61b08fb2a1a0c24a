"""The device in a box: the build under test boots as a whole (init, rcS,
the management stand-in, the log daemons, the TFTP and FTP servers, the
console's shell) and is reached from this side of its veth pair with real
clients.  The tests run in file order on one box; the last one powers it
off, and the fixture checks that nothing of it is left."""

import os
import time
from pathlib import Path

import pytest

from device_box import DEVICE, WAIT, DeviceBox, host_state, poll

# The account of etc/passwd and etc/shadow that the README documents.
FTP_USER, FTP_PASSWORD = "test", "test"


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    if not os.environ.get("VK_BUILD_DIR"):
        pytest.skip("VK_BUILD_DIR is not set")
    before = host_state()
    b = DeviceBox(tmp_path_factory.mktemp("box"))
    try:
        b.start()
        b.login()
        yield b
    finally:
        b.close()
        try:
            poll(lambda: not b.leftovers(), "the box to be gone", 10)
        except AssertionError:
            pytest.fail(f"left behind: {b.leftovers()}")
        assert host_state() == before


def files_in(folder: Path):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def test_the_daemons_run(box):
    # Under the emulator the command lines are qemu's, cut at the width.
    ps = box.sh("ps")
    for name in ("init", "mgmt-standin", "syslogd", "tftpd-launch", "quayd", "-sh"):
        assert name in ps, ps
    assert box.sh("cat /proc/sys/kernel/hostname").strip() == "box"


def test_console_script(box):
    out = box.sh("ls -l /var/log; df; ifconfig eth0; route -n")
    assert "srw" in out and " log\n" in out, out          # syslogd's socket
    assert "/var" in out and "tmpfs" in out, out           # df
    assert f"inet addr:{DEVICE}" in out and "Mask:255.255.255.252" in out, out
    assert "172.31.254.0" in out and "255.255.255.252" in out and "eth0" in out, out
    # The shell's children (on MIPS: MIPS programs started by MIPS programs).
    out = box.sh("echo `echo back`quoted; ls /etc | cat | cat; n=`expr 2 + 3`; echo n=$n")
    assert "backquoted\n" in out and "inittab\n" in out and "n=5\n" in out, out


def test_tftp_uploads_reach_the_flash(box, tmp_path):
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(bytes(range(256)) * 41 + b"tail")    # more than 20 blocks, a short last
    config = tmp_path / "cfg.xml"
    # tftpd takes a first block only when it is a full one.
    config.write_bytes(b"<?xml version=\"1.0\"?>\n<config>\n"
                       + b"".join(b"  <host name=\"h%d\" ip=\"172.31.254.%d\"/>\n" % (i, i % 4)
                                  for i in range(40)) + b"</config>\n")

    r = box.on_host("tftp", "-m", "binary", DEVICE, "-c", "put", firmware, "fw.bin")
    assert r.returncode == 0 and b"rror" not in r.stdout + r.stderr, r
    poll(lambda: (box.flash / "image.bin").exists(), "image.bin in the flash")
    assert (box.flash / "image.bin").read_bytes() == firmware.read_bytes()

    r = box.on_host("atftp", "-p", "-l", config, "-r", "cfg.xml", DEVICE)
    assert r.returncode == 0, r
    poll(lambda: (box.flash / "config.bin").exists(), "config.bin in the flash")
    assert (box.flash / "config.bin").read_bytes() == config.read_bytes()


def test_ftp_upload_and_download(box, tmp_path):
    data = os.urandom(100_000)
    up = tmp_path / "up.bin"
    up.write_bytes(data)
    url = f"ftp://{FTP_USER}:{FTP_PASSWORD}@{DEVICE}/"
    r = box.on_host("curl", "-sS", "--max-time", str(WAIT), "-T", up, url + "curl.bin")
    assert r.returncode == 0, r
    r = box.on_host("curl", "-sS", "--max-time", str(WAIT), url + "curl.bin")
    assert r.returncode == 0 and r.stdout == data, r.stderr

    down = tmp_path / "lftp.bin"
    script = (f"set net:max-retries 1; set net:timeout {WAIT}; set ftp:ssl-allow no; "
              f"put {up} -o lftp.bin; get lftp.bin -o {down}; cls -l; bye")
    r = box.on_host("lftp", "-u", f"{FTP_USER},{FTP_PASSWORD}", "-e", script, DEVICE)
    assert r.returncode == 0, r
    assert down.read_bytes() == data
    assert b"lftp.bin" in r.stdout and b"curl.bin" in r.stdout, r.stdout
    # The files are the account's, in its upload folder.
    listing = box.sh("ls -l /var/ftp/upload")
    assert "curl.bin" in listing and "test" in listing, listing

    r = box.on_host("curl", "-sS", "--max-time", str(WAIT), f"ftp://{FTP_USER}:wrong@{DEVICE}/")
    assert r.returncode != 0


def test_the_log_reaches_this_side(box):
    banners = ("QRX40210  started: Varkit", "klogd started: Varkit")
    log = box.sh("logread")
    for b in banners:
        assert b in log, log
    for b in banners:
        poll(lambda: any(b in line for line in box.syslog.lines), f"{b!r} over UDP")
    assert all(line.startswith("<") for line in box.syslog.lines), box.syslog.lines


def test_saved_log_survives_a_restart(box):
    mark = f"box-test-mark-{time.monotonic_ns()}"
    box.sh(f"logger {mark}")
    assert mark in box.sh("logread")
    out = box.sh("mgmt-standin --event save")
    assert "event" in out, out
    poll(lambda: (box.flash / "log.bin").exists(), "log.bin in the flash")

    box.type(b"reboot\r")
    box.wait_screen(b"The system is going down NOW !!")
    box.note_boot()
    box.login()
    assert mark in box.sh("logread")
    assert "/usr/sbin/quayd" in box.sh("ps")


def test_poweroff_ends_the_box(box):
    box.type(b"poweroff\r")
    box.wait_screen(b"The box is going down.")
    assert box.wait_end() == 0
    assert "box: powered off" in box.text()
    poll(lambda: not box.leftovers(), "the box to be gone", 10)


def test_escape_ends_a_box_at_once(tmp_path):
    """Ctrl-] on the console ends the box without going down: whatever ran
    in it is gone all the same."""
    if os.geteuid() != 0 or not os.environ.get("VK_BUILD_DIR"):
        pytest.skip("needs root and the build")
    b = DeviceBox(tmp_path)
    try:
        b.start()
        b.login()
        b.type(b"\x1d")
        assert b.wait_end() == 1
        assert "The system is going down" not in b.text()
        poll(lambda: not b.leftovers(), "the box to be gone", 10)
    finally:
        b.close()
