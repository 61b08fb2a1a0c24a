"""What a long-running process holds: its descriptors and resident memory,
to compare after many passes with after a few."""

import os
from pathlib import Path

# Resident memory may grow this much (KiB) between the two measures: the
# allocator's and the C library's caches settle in the first passes.
RSS_SLACK_KB = 256


def resources(pid):
    """(open descriptors, resident KiB) of process pid."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS"))
    return fds, rss
