"""Shared by the network tool tests: a lab of two network namespaces joined
by a veth pair, inside the sandbox's fresh namespaces, and a way to run a
list of commands there and read each one's output.

The sandbox's own network namespace holds v0 (10.9.0.1/24, 2001:db8::1/64);
the namespace "peer" (private: /run/netns is a tmpfs of the sandbox's mount
namespace) holds v1 (10.9.0.2/24, 2001:db8::2/64).  Nothing touches the
machine's interfaces.
"""

import os
import shlex
from dataclasses import dataclass
from pathlib import Path

from conftest import EMULATOR, VARKIT

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("VK_BUILD_DIR", "."))
PRELOAD_IOCTL = BUILD_DIR / "tests" / "preload" / "ioctl_record.so"

LAB_SETUP = """
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add peer
ip link add v0 type veth peer name v1 netns peer
ip addr add 10.9.0.1/24 brd + dev v0
ip -6 addr add 2001:db8::1/64 dev v0 nodad
ip link set v0 up
ip -n peer link set lo up
ip -n peer addr add 10.9.0.2/24 brd + dev v1
ip -n peer -6 addr add 2001:db8::2/64 dev v1 nodad
ip -n peer link set v1 up
# Wait (bounded) until the link is up on both sides.
for i in $(seq 100); do
  ip link show v0 | grep -q LOWER_UP && break
  sleep 0.02
done
"""


@dataclass
class Step:
    status: int
    out: str
    err: str


def vk_shell_function():
    """A shell function `vkrun NAME ARGS...` that starts our applet NAME."""
    exe = shlex.quote(VARKIT)
    if EMULATOR:
        emu = " ".join(shlex.quote(e) for e in EMULATOR)
        return f'vkrun() {{ n=$1; shift; {emu} -0 "$n" {exe} "$@"; }}\n'
    return f'vkrun() {{ n=$1; shift; (exec -a "$n" {exe} "$@"); }}\n'


def run_lab(sandbox, tmp_path, steps, *, setup=LAB_SETUP, env=None, timeout=90):
    """Runs `setup`, then each (name, shell text) of `steps` in order, in one
    sandbox.  Returns {name: Step}.  A step's text may use `vkrun`, and $LAB
    (a folder for the test's files)."""
    # No name server is reachable from the lab: ask one that answers at once
    # with a refusal rather than wait for the machine's to time out.
    sandbox.etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    lab = tmp_path / "lab"
    lab.mkdir(exist_ok=True)
    parts = ["set +e", f"LAB={shlex.quote(str(lab))}", "export LAB", vk_shell_function(),
             "set -e", setup, "set +e"]
    for name, text in steps:
        base = shlex.quote(str(lab / name))
        parts.append(f"( {text}\n) >{base}.out 2>{base}.err </dev/null; echo $? >{base}.rc")
    script = "\n".join(parts)
    # timeout(1) is the namespace's first process: when it gives up, the
    # kernel ends everything the lab started.
    r = sandbox.run(["timeout", "-s", "KILL", str(timeout), "/bin/bash", "-c", script], env=env,
                    timeout=timeout + 30)
    assert r.status == 0, f"lab set-up failed: {r.err.decode(errors='replace')}"
    results = {}
    for name, _ in steps:
        rc = (lab / f"{name}.rc").read_text().strip()
        results[name] = Step(int(rc), (lab / f"{name}.out").read_text(errors="replace"),
                             (lab / f"{name}.err").read_text(errors="replace"))
    return results


def wait_for_file(path, seconds=10):
    """Shell text that waits (bounded) for a file to appear."""
    n = int(seconds * 50)
    return (f"for i in $(seq {n}); do [ -e {path} ] && break; sleep 0.02; done; "
            f"[ -e {path} ]")
