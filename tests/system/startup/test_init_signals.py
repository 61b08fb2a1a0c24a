"""init's signals while it runs: reload, Ctrl-Alt-Del, stop and continue,
and the table reload asked for by name (init -q)."""

import re
import signal

import pytest

from init_box import box, poll  # noqa: F401


def starts(box, path):
    out = []
    for m in box.messages():
        g = re.fullmatch(r"Starting pid (\d+), console \S+: '(.*)'", m)
        if g and g.group(2) == path:
            out.append(int(g.group(1)))
    return out


def waiter(box, name):
    """A script that marks its start and runs until the file marks/stop-NAME exists."""
    return box.script(name, f"{box.mark(name)}\n"
                            f"while [ ! -e {box.marks}/stop-{name} ]; do sleep 0.02; done\n")


def stop(box, name):
    (box.marks / f"stop-{name}").touch()


@pytest.mark.parametrize("how", ["signal", "init -q"])
def test_reload_keeps_running_processes(box, vk, how):
    for name in ("a", "b", "c"):
        waiter(box, name)
    box.inittab("::respawn:/etc/a\n::respawn:/etc/b\n")
    box.start()
    poll(lambda: len(starts(box, "/etc/a")) == 1 and len(starts(box, "/etc/b")) == 1,
         "the respawn entries")
    (a_pid,), (b_pid,) = starts(box, "/etc/a"), starts(box, "/etc/b")
    # b leaves the table, c joins it, a stays.
    box.inittab("::respawn:/etc/a\n::respawn:/etc/c\n::once:/bin/true\n")
    if how == "signal":
        box.signal(signal.SIGHUP)
    else:
        r = box.run_in(box.applet_cmd("init", "-q"))
        assert (r.status, r.out, r.err) == (0, b"", b"")
    box.wait_log("Reloading /etc/inittab")
    poll(lambda: starts(box, "/etc/c"), "the new entry")
    assert starts(box, "/etc/a") == [a_pid]
    assert starts(box, "/bin/true") == []
    # b still runs; when it ends it is not started again, a is.
    stop(box, "b")
    box.wait_log(f"Process '/etc/b' (pid {b_pid}) exited.  Scheduling it for restart.")
    stop(box, "a")
    poll(lambda: len(starts(box, "/etc/a")) == 2, "a again")
    assert starts(box, "/etc/b") == [b_pid]
    assert box.order().count("b") == 1


def test_ctrlaltdel_runs_its_entries_once(box):
    box.script("cad", box.mark("cad") + "\n")
    waiter(box, "r")
    box.inittab("::ctrlaltdel:/etc/cad\n::respawn:/etc/r\n")
    box.start()
    poll(lambda: box.order() == ["r"], "the respawn entry")
    box.signal(signal.SIGINT)
    poll(lambda: box.order() == ["r", "cad"], "the ctrlaltdel entry")
    # Run once and removed; init goes on keeping r alive.
    box.signal(signal.SIGINT)
    stop(box, "r")
    poll(lambda: box.order().count("r") == 2, "r again")
    assert box.order().count("cad") == 1
    assert box.proc.poll() is None


def test_respawn_exit_during_ctrlaltdel_is_not_lost(box):
    """A respawn command that ends while init waits for a ctrlaltdel
    command is still started again."""
    box.script("cad", f"{box.mark('cad')}\ntouch {box.marks}/stop-r\n"
                      f"while [ ! -e {box.marks}/cad-go ]; do sleep 0.02; done\n")
    waiter(box, "r")
    box.inittab("::ctrlaltdel:/etc/cad\n::respawn:/etc/r\n")
    box.start()
    poll(lambda: box.order() == ["r"], "the respawn entry")
    box.signal(signal.SIGINT)
    first = starts(box, "/etc/r")[0]
    box.wait_log(f"Process '/etc/r' (pid {first}) exited.  Scheduling it for restart.")
    (box.marks / "stop-r").unlink()
    (box.marks / "cad-go").touch()
    poll(lambda: len(starts(box, "/etc/r")) == 2, "r again")


def test_stop_and_continue(box):
    box.script("r", box.mark("r") + "\nexec sleep 100\n")
    box.inittab("::respawn:/etc/r\n")
    box.start()
    poll(lambda: box.order() == ["r"], "the respawn entry")
    box.signal(signal.SIGTSTP)
    # While stopped, init restarts nothing and holds back other signals.
    box.signal(signal.SIGHUP)
    r_pid = starts(box, "/etc/r")[0]
    box.run_in(["kill", str(r_pid)])
    with pytest.raises(AssertionError):
        box.wait_log(f"(pid {r_pid}) exited", timeout=1.5)
    assert "Reloading /etc/inittab" not in box.messages()
    box.signal(signal.SIGCONT)
    box.wait_log("Reloading /etc/inittab")
    poll(lambda: box.order() == ["r", "r"], "r again")
