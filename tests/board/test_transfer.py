"""Uploads from the namespace side: a firmware image over TFTP that stays
in flash across reboot, FTP up and down; then the board powers off."""

import os
import subprocess

import boardlib

DEVICE = boardlib.DEVICE_ADDR
FTP = f"ftp://test:test@{DEVICE}/"


def on_ns(board, *cmd, timeout=60):
    return subprocess.run(board.ns.wrap(cmd), capture_output=True, timeout=timeout)


def test_tftp_firmware_in_flash_after_reboot(board, tmp_path):
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(os.urandom(512 * 300) + b"tail")
    r = on_ns(board, "tftp", "-m", "binary", DEVICE, "-c", "put", firmware, "fw.bin")
    assert r.returncode == 0 and b"rror" not in r.stdout + r.stderr, r
    size = firmware.stat().st_size
    assert board.until("ls -l /flash/image.bin").split()[4] == str(size)

    board.send("reboot\n")
    board.expect(b"reboot: Restarting system", 60)
    board.login()
    assert "/dev/flash /flash ext2" in board.out("cat /proc/mounts")
    # Back on this side byte for byte, from the flash of the new start.
    board.out("cp /flash/image.bin /var/ftp/upload/back.bin")
    board.out("chmod 644 /var/ftp/upload/back.bin")
    r = on_ns(board, "curl", "-sS", "--max-time", "60", FTP + "back.bin")
    assert r.returncode == 0 and r.stdout == firmware.read_bytes(), r.stderr
    board.out("rm /var/ftp/upload/back.bin")


def test_ftp_upload_and_download(board, tmp_path):
    data = os.urandom(300_000)
    up = tmp_path / "up.bin"
    up.write_bytes(data)
    r = on_ns(board, "curl", "-sS", "--max-time", "60", "-T", up, FTP + "curl.bin")
    assert r.returncode == 0, r
    assert board.out("ls -l /var/ftp/upload/curl.bin").split()[4] == str(len(data))
    r = on_ns(board, "curl", "-sS", "--max-time", "60", FTP + "curl.bin")
    assert r.returncode == 0 and r.stdout == data, r.stderr
    r = on_ns(board, "curl", "-sS", "--max-time", "60", f"ftp://test:wrong@{DEVICE}/")
    assert r.returncode != 0


def test_poweroff_ends_the_board(board):
    board.send("poweroff\n")
    board.expect(b"reboot: Power down", 60)
    assert board.wait_off(30) == 0
