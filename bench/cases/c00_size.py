"""Size of the stripped release binaries and what they hold, and the MIPS
root file system against its goal: the product (varkit with the programs
that share it, the /etc files, the C library inside or beside them), and
apart from it the management stand-in, a test peer that a device does not
carry."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from lib import ROOT, size_of

sys.path.insert(0, str(ROOT / "tests" / "system"))
from elf_headers import PT_LOAD, program_headers  # noqa: E402

MIPS_PREFIX = Path("/usr/mips-linux-gnu")
# The device's flash holds the kernel too.
MIPS_ROOT_GOAL = 1_000_000
# Installed by the build, not a program of the device.
STAND_IN = "usr/sbin/mgmt-standin"

# Output sections that take no room in the file (or none in the memory
# image, for the notes and attributes the strip removes).
NO_FILE_BYTES = re.compile(r"^\.(bss|sbss|tbss|comment|debug|gnu\.attributes|mdebug|pdr)")
# An input section on one line, or its name alone with the rest on the next.
INPUT_SECTION = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\.\S+)$")
REST_ONLY = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT_SECTION = re.compile(r"^(\.\S+)")


def library_bytes(map_file):
    """{origin: bytes} of what a static program took from each library of
    the link (the archive's file name: libc.a, libgcc.a, ...), from its
    link map; "ours" for everything else given to the linker."""
    found = {}
    in_map = False
    counted = True
    name = None
    for line in map_file.read_text(errors="replace").splitlines():
        if line.startswith("Linker script and memory map"):
            in_map = True
            continue
        if not in_map:
            continue
        m = OUTPUT_SECTION.match(line)
        if m:
            counted = not NO_FILE_BYTES.match(m.group(1))
            continue
        m = INPUT_SECTION.match(line)
        if m:
            name, address, size, origin = m.groups()
        else:
            n = NAME_ONLY.match(line)
            r = REST_ONLY.match(line) if name else None
            if n:
                name = n.group(1)
                continue
            if not r:
                name = None
                continue
            address, size, origin = r.groups()
        name = None
        if not counted or int(address, 16) == 0 or int(size, 16) == 0:
            continue
        a = re.search(r"([^/]+\.a)\(", origin)
        key = a.group(1) if a else "ours"
        found[key] = found.get(key, 0) + int(size, 16)
    return found


def loaded_bytes(path):
    """The bytes the loader maps from the file: the sum of the file sizes
    of the PT_LOAD segments.  Unlike the file's size it holds no padding
    that the linker may put between the segments (up to a page, to save a
    page of memory), so it moves with the code and data alone."""
    return sum(size for kind, size in program_headers(path) if kind == PT_LOAD)


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def loaded_objects(program):
    """The interpreter and the shared objects a MIPS program loads, as paths
    of this machine's cross C library, followed through their own needs;
    empty for a static program."""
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


class Part:
    """Files of one part of the root: bytes in all, the C library's bytes
    (inside static programs, or the shared objects loaded), per program."""

    def __init__(self):
        self.files = 0
        self.shared = set()
        self.programs = []      # (path, bytes, C library bytes inside or None)

    @property
    def libc_shared(self):
        return sum(p.stat().st_size for p in self.shared)

    @property
    def total(self):
        return self.files + self.libc_shared

    @property
    def libc(self):
        return self.libc_shared + sum(c or 0 for _, _, c in self.programs)


def mips_root(build):
    """(product, stand-in) Parts of the installed MIPS root file system."""
    product, stand_in = Part(), Part()
    with tempfile.TemporaryDirectory(prefix="vk-size.") as dest:
        subprocess.run(["cmake", "--install", str(build)], env=dict(os.environ, DESTDIR=dest),
                       check=True, stdout=subprocess.DEVNULL)
        for dirpath, _, files in os.walk(dest):
            for f in files:
                p = Path(dirpath) / f
                if p.is_symlink():
                    continue
                rel = str(p.relative_to(dest))
                part = stand_in if rel == STAND_IN else product
                size = p.stat().st_size
                part.files += size
                if not is_elf(p):
                    continue
                libs = loaded_objects(p)
                part.shared |= libs
                libc = None
                link_map = build / "maps" / (p.name + ".map")
                if not libs and link_map.exists():
                    libc = library_bytes(link_map).get("libc.a", 0)
                part.programs.append((rel, size, libc))
    # What the product loads is on the device anyway.
    stand_in.shared -= product.shared
    return product, stand_in


def note_part(ctx, what, part, goal=None):
    total = part.total
    text = (f"{total} ({total / 1e6:.2f} MB; C library {part.libc}, "
            f"{100 * part.libc / total:.0f} %)")
    if goal:
        text += f"; goal <= {goal / 1e6:.1f} MB: {'met' if total <= goal else 'not met'}"
    ctx.note(what, text)
    for rel, size, libc in part.programs:
        inside = f" (C library inside: {libc}, {100 * libc / size:.0f} %)" if libc is not None else ""
        ctx.note(f"  /{rel}", f"{size}{inside}")
    others = part.files - sum(s for _, s, _ in part.programs)
    if others:
        ctx.note("  other files (/etc, scripts)", others)
    if part.shared:
        ctx.note("  shared C library loaded", part.libc_shared)


def run(ctx):
    print("size")
    ctx.note("varkit x86_64 (stripped, bytes)", size_of(ctx.release))
    if ctx.mips:
        ctx.note("varkit MIPS big-endian (stripped, bytes)", size_of(ctx.mips))
        ctx.note("  of them loaded (PT_LOAD file sizes)", loaded_bytes(ctx.mips))
        build = Path(ctx.mips).resolve().parents[1]
        product, stand_in = mips_root(build)
        note_part(ctx, "MIPS root file system, product (bytes)", product, MIPS_ROOT_GOAL)
        note_part(ctx, "and the management stand-in (bytes)", stand_in)
    listing = subprocess.run([ctx.release], capture_output=True).stderr.decode()
    names = listing.split("Currently defined functions:\n", 1)[1]
    applets = [n.strip(",") for n in names.split() if n.strip(",")]
    ctx.note(f"applets ({len(applets)})", " ".join(applets))
