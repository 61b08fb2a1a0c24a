"""Reading a terminal's master side without waiting."""

import os
import select


def read_ready(fd):
    """What fd has to read now (b"" when nothing, at its end or on an error)."""
    out = b""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out
