"""The emulated board: qemu's MIPS Malta with the board's kernel, the
device's root file system image as its initramfs and a disk as its flash.

The board's network card is a tap in a network namespace that the caller
names (never this machine's own); its console is a terminal the caller
holds the other side of.  Whatever starts here ends when its starter ends.
"""

import ctypes
import os
import signal
import subprocess
from pathlib import Path

HOST_ADDR = "172.31.254.1"
DEVICE_ADDR = "172.31.254.2"
PREFIX_LEN = 30
TAP = "tap0"

# The kernel's last line after halt: the Malta board then idles, so
# whoever holds the console ends the emulator.
HALTED = b"reboot: System halted"

MEMORY_MB = 16
FLASH_BYTES = 8 * 1024 * 1024
APPEND = "console=ttyS0 rdinit=/sbin/init"

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def make_flash(path, size=FLASH_BYTES):
    """An empty ext2 file system in the file path (made when missing)."""
    path = Path(path)
    if path.exists():
        return path
    tmp = path.with_suffix(".new")
    subprocess.run(["mkfs.ext2", "-q", "-F", "-m", "0", "-b", "1024", "-N", "128", "-L", "flash",
                    str(tmp), str(size // 1024)], check=True, stdout=subprocess.DEVNULL)
    tmp.rename(path)
    return path


def qemu_command(build, flash, append_extra=""):
    build = Path(build)
    append = APPEND + (" " + append_extra if append_extra else "")
    return ["qemu-system-mips", "-M", "malta", "-cpu", "24Kc", "-m", str(MEMORY_MB),
            "-nodefaults", "-display", "none", "-monitor", "none",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-kernel", str(build / "vmlinux"), "-initrd", str(build / "root.cpio.gz"),
            "-append", append,
            "-netdev", f"tap,id=n0,ifname={TAP},script=no,downscript=no",
            "-device", "pcnet,netdev=n0,romfile=",
            "-drive", f"file={flash},format=raw,if=none,id=flash",
            "-device", "virtio-blk-pci,drive=flash"]


def tap_setup(address=True):
    """Shell commands that make the board's tap in a fresh namespace."""
    cmds = ["ip link set lo up", f"ip tuntap add dev {TAP} mode tap"]
    if address:
        cmds.append(f"ip addr add {HOST_ADDR}/{PREFIX_LEN} dev {TAP}")
    cmds.append(f"ip link set {TAP} up")
    return " && ".join(cmds)


def start_qemu(build, flash, netns, console, append_extra="", stderr=None):
    """Starts qemu inside the network namespace netns (a /proc/PID/ns/net
    path) with its console on the terminal console (a file descriptor);
    the process gets SIGKILL when its starter ends."""

    def setup():
        die_with_parent()
        os.setsid()

    return subprocess.Popen(
        ["nsenter", f"--net={netns}", "--", *qemu_command(build, flash, append_extra)],
        stdin=console, stdout=console, stderr=stderr, preexec_fn=setup)
