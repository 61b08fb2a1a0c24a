"""The program headers of an ELF file, of either class and byte order:
what the tests ask of a build (has it an interpreter?) and what the size
benchmark counts (the bytes the loader maps)."""

import struct

PT_LOAD = 1
PT_INTERP = 3


def program_headers(path):
    """[(type, file size)] of each program header of the ELF file at path."""
    with open(path, "rb") as f:
        head = f.read(64)
        assert head[:4] == b"\x7fELF", f"{path}: not an ELF file"
        wide, order = head[4] == 2, "<" if head[5] == 1 else ">"
        if wide:
            phoff, = struct.unpack_from(order + "Q", head, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 54)
        else:
            phoff, = struct.unpack_from(order + "I", head, 28)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 42)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    headers = []
    for i in range(phnum):
        at = i * phentsize
        kind, = struct.unpack_from(order + "I", table, at)
        filesz, = struct.unpack_from(order + "Q", table, at + 32) if wide else \
            struct.unpack_from(order + "I", table, at + 16)
        headers.append((kind, filesz))
    return headers
