"""Going down: the shutdown entries, the signals to every process, and the
kernel request, which in a pid namespace ends its init with a signal."""

import re
import signal

import pytest

from init_box import box, poll  # noqa: F401

DOWN_LINES = [b"The system is going down NOW !!", b"Sending SIGTERM to all processes.",
              b"Sending SIGKILL to all processes."]
# No closing parenthesis: a call that another process's line interrupts is
# shown as "reboot(..., LINUX_REBOOT_CMD_X <unfinished ...>".
REQUEST = re.compile(r"reboot\(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_(\w+)")


def in_order(screen, lines):
    at = 0
    for line in lines:
        at = screen.find(b"\r" + line + b"\r\n", at)
        if at < 0:
            return False
    return True


def trace_events(box):
    """The shutdown script's start and the kernel requests, in order."""
    out = []
    for line in box.strace_out.read_text().splitlines():
        m = REQUEST.search(line)
        if m:
            out.append(m.group(1))
        elif 'execve("/etc/down"' in line:
            out.append("down")
    return out


def down_box(box):
    box.script("down", box.mark("down") + "\n")
    box.script("r", f"trap '{box.mark('term')}; exit' TERM\n{box.mark('r')}\n"
                    "while :; do sleep 0.05; done\n")
    box.inittab("::shutdown:/etc/down\n::respawn:/etc/r\n")
    box.start(strace=["-e", "trace=reboot,execve"])
    poll(lambda: box.order() == ["r"], "the respawn entry")


@pytest.mark.parametrize("sig, command, status, last", [
    (signal.SIGTERM, "RESTART", -signal.SIGHUP, b"Please stand by while rebooting the system."),
    (signal.SIGUSR1, "HALT", -signal.SIGINT, b"The system is halted. Press Reset or turn off power"),
    (signal.SIGUSR2, "POWER_OFF", -signal.SIGINT,
     b"The system is halted. Press Reset or turn off power"),
], ids=["reboot", "halt", "poweroff"])
def test_going_down(box, sig, command, status, last):
    down_box(box)
    box.signal(sig)
    assert box.wait_exit() == status
    assert in_order(bytes(box.screen), DOWN_LINES + [last])
    assert box.order() == ["r", "down", "term"]
    # Ctrl-Alt-Del goes to init at start-up and reboots at once from the
    # shutdown on; the namespace refuses both and init goes on.
    assert trace_events(box) == ["CAD_OFF", "down", "CAD_ON", command]
    msgs = box.messages()
    assert [m.encode() for m in msgs if m.encode() in DOWN_LINES + [last]] == DOWN_LINES + [last]


def test_reboot_reaches_init_by_name(box, vk):
    down_box(box)
    r = box.run_in(box.applet_cmd("reboot"), spare_term=True)
    assert (r.status, r.out, r.err) == (0, b"", b"")
    assert box.wait_exit() == -signal.SIGHUP
    assert trace_events(box)[-1] == "RESTART"


def test_restart_on_hangup_during_start_up(box):
    box.script("slow", f"{box.mark('slow')}\nwhile :; do sleep 0.05; done\n")
    box.script("again", f"{box.mark('again')} $$ $(tty)\n")
    box.inittab("::sysinit:/etc/slow\n::restart:/etc/again\n::respawn:/bin/sleep 100\n")
    box.start()
    poll(lambda: box.order() == ["slow"], "the start-up command")
    box.signal(signal.SIGHUP)
    # The restart command replaces init as process 1, on its terminal.
    assert box.wait_exit() == 0
    assert in_order(bytes(box.screen), DOWN_LINES)
    lines = (box.marks / "order").read_text().splitlines()
    assert lines == ["slow", f"again 1 {box.slave_name}"]


def test_reload_after_start_up_does_not_restart(box):
    box.script("again", box.mark("again") + "\n")
    box.inittab("::restart:/etc/again\n::respawn:/bin/sleep 100\n")
    box.start()
    box.wait_log("Starting pid")
    box.signal(signal.SIGHUP)
    box.wait_log("Reloading /etc/inittab")
    assert box.proc.poll() is None
    assert box.order() == []
