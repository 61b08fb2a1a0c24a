"""The `#!/bin/sh` scripts that this machine's packages ship (in /etc/init.d,
/usr/bin and /usr/sbin), read with `sh -n`: every one that dash accepts
must parse with ours too.  Whatever set the machine has is the set tried;
each script is copied into the test's own folder first and only the copy
is read.  The failures are listed by the constructs their scripts use."""

import re
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


from conftest import run_command
from sh_helpers import DASH

FOLDERS = ("/etc/init.d", "/usr/bin", "/usr/sbin")
SHEBANG = re.compile(rb"#! ?/bin/sh(\s|$)")

# What a failing script uses that the shell may lack, for the listing.
CONSTRUCTS = [
    ("function", re.compile(rb"^\s*[A-Za-z_][A-Za-z0-9_]*\s*\(\s*\)", re.M)),
    ("$(( ))", re.compile(rb"\$\(\(")),
    ("$( )", re.compile(rb"\$\((?!\()")),
    ("${x:-} and kin", re.compile(rb"\$\{[A-Za-z_0-9]+:[-=?+]")),
    ("${x#} and kin", re.compile(rb"\$\{[A-Za-z_0-9]+(#|%)")),
    ("${#x}", re.compile(rb"\$\{#[A-Za-z_0-9]")),
    ("<<-", re.compile(rb"<<-")),
]


def machine_scripts():
    found = []
    for folder in FOLDERS:
        d = Path(folder)
        if not d.is_dir():
            continue
        for p in sorted(d.iterdir()):
            try:
                if not p.is_file():
                    continue
                with open(p, "rb") as f:
                    head = f.read(64)
            except OSError:
                continue
            if SHEBANG.match(head):
                found.append(p)
    return found


def causes(text):
    return [name for name, rx in CONSTRUCTS if rx.search(text)] or ["none of the known"]


def test_scripts_dash_accepts_parse(vk, tmp_path):
    scripts = machine_scripts()
    assert scripts, "no #!/bin/sh scripts found in " + ", ".join(FOLDERS)
    copies = []
    for i, p in enumerate(scripts):
        q = tmp_path / f"{i:04d}-{p.name}"
        shutil.copyfile(p, q)
        copies.append((p, q))

    def check(pair):
        original, copy = pair
        if run_command([DASH, "-n", str(copy)], timeout=60).status != 0:
            return None
        r = vk.applet("sh", "-n", str(copy), timeout=60)
        if r.status == 0 and not r.err:
            return None
        first = r.err.decode(errors="replace").splitlines()[:1] or ["status %d" % r.status]
        return original, first[0], causes(copy.read_bytes())

    with ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(check, copies) if f]
    by_cause = {}
    for original, message, uses in failures:
        by_cause.setdefault(f"{message} [{', '.join(uses)}]", []).append(str(original))
    listing = "\n".join(f"{len(v):4d} {k}: {' '.join(v)}" for k, v in sorted(
        by_cause.items(), key=lambda kv: -len(kv[1])))
    assert not failures, f"{len(failures)} of {len(scripts)} scripts:\n{listing}"
