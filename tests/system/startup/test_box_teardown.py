"""The init box never outlives its test: not when the test closes it, and
not when the test process itself is killed; and what runs in it can open
no terminal of this machine but its own console."""

import json
import os
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from init_box import WAIT, InitBox, box, poll  # noqa: F401

HERE = Path(__file__).resolve().parent

# A test process in miniature: starts a box whose init keeps a respawned
# shell on the console and a daemon of its own, says their pids, and waits
# to be killed.
DRIVER = """
import json, sys, time
from pathlib import Path
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from conftest import EMULATOR, VARKIT, Varkit
from init_box import InitBox, poll
box = InitBox(Varkit(VARKIT, EMULATOR), Path(sys.argv[3]))
box.script("daemon", "setsid sleep 1000 </dev/null >/dev/null 2>&1 &\\n" + box.mark("daemon") + "\\n")
box.inittab("::once:/etc/daemon\\n::respawn:-/bin/sh\\n")
box.start(strace=["-e", "trace=execve"] if sys.argv[4] == "strace" else None)
poll(lambda: box.order() == ["daemon"], "the daemon")
poll(lambda: len(box.pids_in_box()) >= 2, "the shell and the daemon")
pids = [box.init_host_pid()] + [int(p) for p, _ in box.pids_in_box()]
print(json.dumps(pids), flush=True)
time.sleep(1000)
"""


def pidfds(pids):
    out = []
    for pid in set(pids):
        try:
            out.append(os.pidfd_open(pid))
        except ProcessLookupError:
            pass
    return out


def all_end(fds, timeout=WAIT):
    try:
        for fd in fds:
            assert select.select([fd], [], [], timeout)[0], "a process of the box is still running"
    finally:
        for fd in fds:
            os.close(fd)


@pytest.mark.parametrize("strace", [False, True], ids=["plain", "strace"])
def test_box_dies_with_a_killed_test_process(tmp_path, strace):
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    driver = subprocess.Popen(
        [sys.executable, "-c", DRIVER, str(HERE.parent), str(HERE), str(tmp_path),
         "strace" if strace else "plain"],
        stdout=subprocess.PIPE, start_new_session=True)
    try:
        assert select.select([driver.stdout], [], [], 2 * WAIT)[0], "the driver started no box"
        pids = json.loads(driver.stdout.readline())
        # init, the shell and the daemon (a session of its own).
        assert len(pids) >= 3
        fds = pidfds(pids)
        assert len(fds) == len(set(pids))
    finally:
        driver.kill()
        driver.wait()
    all_end(fds)


def test_close_ends_every_process(box):
    box.script("daemon", "setsid sleep 1000 </dev/null >/dev/null 2>&1 &\n" + box.mark("daemon") + "\n")
    box.inittab("::once:/etc/daemon\n::respawn:/bin/sleep 1000\n")
    box.start()
    poll(lambda: box.order() == ["daemon"], "the daemon")
    seen = []

    def both():
        seen[:] = box.pids_in_box()
        return len(seen) >= 2
    try:
        poll(both, "the daemon and the respawn entry")
    except AssertionError as e:
        raise AssertionError(f"{e}: init {box.init_host_pid()} has {seen}; the chain is "
                             f"{box._chain()}") from None
    fds = pidfds([box.init_host_pid(), box.proc.pid] + [int(p) for p, _ in seen])
    box.close()
    all_end(fds, 1)


def test_only_its_own_console_is_a_terminal_in_the_box(box):
    box.inittab("::respawn:/bin/sleep 1000\n")
    box.start()
    box.wait_log("Starting pid")
    r = box.run_in(["ls", "/dev/pts"])
    assert (r.status, r.out.decode().split()) == (0, [os.path.basename(box.slave_name)])
