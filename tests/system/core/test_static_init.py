"""Nothing of ours runs before main: an object with a constructor or a
destructor at namespace scope would be made (and its destructor
registered) at every start of every applet and of the programs that share
the binary, whichever of them runs."""

import os
import re
import subprocess
from pathlib import Path

# Output sections of what runs before main; an input section of one on its
# own line or, with a long name, its name alone and the rest on the next.
START_SECTIONS = re.compile(r"^ (\.(?:preinit_array|init_array|ctors)\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))?$")
REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")


def start_up_entries(link_map):
    """(section, origin) of every non-empty input section of the link map
    that runs before main."""
    found, pending = [], None
    for line in link_map.read_text(errors="replace").splitlines():
        m = START_SECTIONS.match(line)
        if m:
            name, _, size, origin = m.groups()
            if origin is None:
                pending = name
                continue
        elif pending and REST.match(line):
            name = pending
            _, size, origin = REST.match(line).groups()
        else:
            pending = None
            continue
        pending = None
        if int(size, 16):
            found.append((name, origin))
    return found


def test_nothing_of_ours_runs_before_main(vk):
    build = Path(os.environ["VK_BUILD_DIR"])
    link_map = build / "maps" / "varkit.map"
    if link_map.exists():
        # The static builds write a link map: only the compiler's start
        # files may add to the start-up tables.
        entries = start_up_entries(link_map)
        assert entries, "no start-up table in the link map"
        ours = [e for e in entries if not re.search(r"/crt(begin|end)\w*\.o$", e[1])]
        assert ours == []
    else:
        # The host builds keep their symbols: the compiler names each
        # namespace-scope initialisation _GLOBAL__sub_I_<file>.
        out = subprocess.run(["nm", vk.path], capture_output=True, text=True, check=True).stdout
        assert [line for line in out.splitlines() if "_GLOBAL__sub_I_" in line] == []
