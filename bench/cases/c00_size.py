"""Size of the stripped release binaries and what they hold, and the MIPS
root file system (all our programs and the C library they load) against
its goal."""

import os
import subprocess
import tempfile
from pathlib import Path

from lib import ROOT, size_of

MIPS_PREFIX = Path("/usr/mips-linux-gnu")
# The device's flash holds the kernel too.
MIPS_ROOT_GOAL = 1_000_000


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def loaded_objects(program):
    """The interpreter and the shared objects a MIPS program loads, as paths
    of this machine's cross C library, followed through their own needs."""
    found, todo = {}, [program]
    while todo:
        r = subprocess.run(["readelf", "-d", "-l", "-W", str(todo.pop())], capture_output=True,
                           text=True)
        for line in r.stdout.splitlines():
            name = None
            if "Requesting program interpreter:" in line:
                name = line.split(":", 1)[1].strip(" ]")
            elif "(NEEDED)" in line and "[" in line:
                name = "/lib/" + line.rsplit("[", 1)[1].rstrip("]")
            if not name:
                continue
            path = Path(os.path.realpath(MIPS_PREFIX / name.lstrip("/")))
            if path not in found.values() and path.exists():
                found[name] = path
                todo.append(path)
    return set(found.values())


def mips_root(build):
    """(ours, C library) bytes of the installed MIPS root file system."""
    with tempfile.TemporaryDirectory(prefix="vk-size.") as dest:
        subprocess.run(["cmake", "--install", str(build)], env=dict(os.environ, DESTDIR=dest),
                       check=True, stdout=subprocess.DEVNULL)
        ours, libc = 0, set()
        for dirpath, _, files in os.walk(dest):
            for f in files:
                p = Path(dirpath) / f
                if p.is_symlink():
                    continue
                ours += p.stat().st_size
                if is_elf(p):
                    libc |= loaded_objects(p)
        return ours, sum(p.stat().st_size for p in libc)


def run(ctx):
    print("size")
    ctx.note("varkit x86_64 (stripped, bytes)", size_of(ctx.release))
    if ctx.mips:
        ctx.note("varkit MIPS big-endian (stripped, bytes)", size_of(ctx.mips))
        ours, libc = mips_root(ROOT / "build" / "mips")
        total = ours + libc
        verdict = "met" if total <= MIPS_ROOT_GOAL else "not met"
        ctx.note("MIPS root file system (bytes)",
                 f"{total} ({total / 1e6:.2f} MB: ours {ours}, C library {libc}, "
                 f"{100 * libc / total:.0f} %); goal <= {MIPS_ROOT_GOAL / 1e6:.1f} MB: {verdict}")
    listing = subprocess.run([ctx.release], capture_output=True).stderr.decode()
    names = listing.split("Currently defined functions:\n", 1)[1]
    applets = [n.strip(",") for n in names.split() if n.strip(",")]
    ctx.note(f"applets ({len(applets)})", " ".join(applets))
