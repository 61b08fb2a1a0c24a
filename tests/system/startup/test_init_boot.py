"""init as process 1: the start-up order, the log lines, respawn and
askfirst, the table's syntax and the built-in table."""

import re

import pytest

from conftest import BANNER
from init_box import box, poll  # noqa: F401
from preload import preload_env


def started(box, path):
    """Pids of the "Starting" lines for PATH, in order."""
    out = []
    for m in box.messages():
        g = re.fullmatch(r"Starting pid (\d+), console (\S+): '(.*)'", m)
        if g and g.group(3) == path:
            out.append((int(g.group(1)), g.group(2)))
    return out


def test_start_up_order_log_lines_and_respawn(box):
    box.script("init.d/rcS", box.mark("sysinit1") + "\n")
    # The second start-up command is slow: the next kinds must wait for it.
    box.script("init.d/rcS2", f"sleep 0.3; {box.mark('sysinit2')}\n")
    box.script("init.d/wait", box.mark("wait") + "\n")
    box.script("init.d/once", box.mark("once") + "\n")
    box.script("init.d/respawn", f"sleep 0.2; {box.mark('respawn')}\n")
    box.inittab("# a comment\n\n   \t\n"
                "::sysinit:/etc/init.d/rcS\n"
                "\t ::sysinit:/etc/init.d/rcS2\n"
                "::respawn:/etc/init.d/respawn\n"
                "::once:/etc/init.d/once\n"
                "::wait:/etc/init.d/wait\n")
    box.start()
    poll(lambda: box.order().count("respawn") >= 2, "two runs of the respawn entry")
    order = box.order()
    assert order[:3] == ["sysinit1", "sysinit2", "wait"]
    assert order.index("once") > order.index("wait")

    msgs = box.messages()
    assert msgs[0].startswith("init started:  ")
    assert BANNER.fullmatch(msgs[0].removeprefix("init started:  ").encode())
    console = box.slave_name
    names = [re.sub(r"pid \d+", "pid N", x) for x in msgs[1:6]]
    # The once command and the first respawn start side by side.
    assert names[:3] == [f"Starting pid N, console {console}: '/etc/init.d/rcS'",
                         f"Starting pid N, console {console}: '/etc/init.d/rcS2'",
                         f"Starting pid N, console {console}: '/etc/init.d/wait'"]
    assert f"Starting pid N, console {console}: '/etc/init.d/once'" in names[3:]
    # The respawn entry: started, exited, logged, started again.
    first, second = started(box, "/etc/init.d/respawn")[:2]
    box.wait_log(f"Process '/etc/init.d/respawn' (pid {first[0]}) exited.  "
                 "Scheduling it for restart.")
    assert second[0] != first[0]
    # The console copy of the first line: framed by a carriage return.
    box.wait_screen(b"\rinit started:  Varkit v1.00 (")


def test_askfirst_waits_for_enter(box):
    box.script("ask", "echo asked on $(tty)\n" + box.mark("asked") + "\nexec sleep 100\n")
    box.inittab("::askfirst:/etc/ask\n")
    box.start()
    box.wait_screen(b"\r\nPlease press Enter to activate this console. ")
    assert box.order() == []
    box.type(b"\n")
    poll(lambda: box.order() == ["asked"], "the askfirst command")
    box.wait_screen(f"asked on {box.slave_name}".encode())


def test_table_syntax(box):
    box.device("ttyS0")
    box.device("ttyS1")
    long_tty = box.device("abcdefghijklmnopqrstuvwxyz")
    box.script("init.d/dup", box.mark("dup") + "\n")
    box.script("init.d/o", box.mark("o") + "\n")
    box.script("init.d/evil", box.mark("evil") + "\n")
    box.script("init.d/pct", "exec sleep 100\n")
    # A line longer than 255 characters whose rest looks like an entry.
    long_line = "::once:/bin/true" + " " * 250 + "::once:/etc/init.d/evil"
    box.inittab("\n".join([
        "::bogus:/bin/sh",
        "::respawn:",
        "nocolons",
        "a:b",
        "id:runlevel:",
        "::Once:/bin/true",
        "::bad%n%s:x",
        # Control characters are shown, not sent to the console as they are.
        "::ctl\x1b[2J\x07\x7f:x",
        "ttyS0::once:/bin/echo one",
        "/dev/ttyS1::once:/bin/echo two",
        "/dev/abcdefghijklmnopqrstuvwxyz0123::once:/bin/echo three",
        "missing::once:/bin/echo never",
        "::sysinit:echo PATH=$PATH",
        "::once:/etc/init.d/dup",
        "::once:/etc/init.d/o",
        "::wait:/etc/init.d/dup",
        long_line,
        "::respawn:/etc/init.d/pct %s%n%s",
        "",
    ]))
    box.start()
    poll(lambda: "o" in box.order(), "the once entries")
    poll(lambda: (box.devices["ttyS0"].read_bytes(), box.devices["ttyS1"].read_bytes(),
                  long_tty.read_bytes()) == (b"one\n", b"two\n", b"three\n"),
         "the output on the named terminals")
    box.wait_screen(b"PATH=/usr/bin:/bin:/usr/sbin:/sbin")

    msgs = box.messages()
    bad = [x.removeprefix("Bad inittab entry: ") for x in msgs if x.startswith("Bad inittab")]
    assert bad == ["::bogus:/bin/sh", "::respawn:", "nocolons", "a:b", "id:runlevel:",
                   "::Once:/bin/true", "::bad%n%s:x", "::ctl^[[2J^G^?:x", long_line[:255]]
    # The same lines on the console.
    box.wait_screen(b"\rBad inittab entry: ::bad%n%s:x\r\n")
    box.wait_screen(b"\rBad inittab entry: ::ctl^[[2J^G^?:x\r\n")
    # Two lines with one command and terminal: one entry, the later kind.
    assert box.order() == ["dup", "o"]
    assert "evil" not in box.order()
    assert sorted(t for _, t in started(box, "/bin/echo")) == \
        ["/dev/abcdefghijklmnopqrstuvwxyz", "/dev/ttyS0", "/dev/ttyS1"]
    # A shell character sends the command to the shell.
    assert [t for _, t in started(box, "/bin/sh")] == [box.slave_name]
    # Text from the table is never a format.
    # (Its child logs its start on its own, maybe after the once entries ran.)
    pid = poll(lambda: started(box, "/etc/init.d/pct"), "the start of the respawn entry")[0][0]
    box.run_in(["kill", str(pid)])
    box.wait_log(f"Process '/etc/init.d/pct %s%n%s' (pid {pid}) exited.  Scheduling it for restart.")


def test_builtin_table_without_inittab(box):
    box.script("init.d/rcS", box.mark("rcS") + "\n")
    (box.etc / "inittab").unlink(missing_ok=True)
    box.start()
    poll(lambda: box.order() == ["rcS"], "the built-in start-up script")
    # Only the console: /dev/tty2 to /dev/tty4 do not exist in the box.
    box.wait_screen(b"Please press Enter to activate this console. ")
    box.type(b"\n")
    box.type(b"echo shell:$0:$HOME:$SHELL:$USER:$TERM\n")
    box.wait_screen(b"shell:-sh:/:/bin/sh:root:")
    box.pump()
    assert box.screen.count(b"Please press Enter") == 1
    assert started(box, "/etc/init.d/rcS")
    assert [t for _, t in started(box, "/bin/sh")] == [box.slave_name]


def test_single_user_start(box):
    box.script("init.d/rcS", box.mark("rcS") + "\n")
    box.inittab("::sysinit:/etc/init.d/rcS\n")
    box.start("single")
    box.type(b"echo single:$0\n")
    box.wait_screen(b"single:-sh")
    assert box.order() == []


def test_process_listing_shows_init(box, vk):
    if vk.emulated:
        pytest.skip("the listing shows qemu's own command line")
    box.inittab("::respawn:/bin/sleep 100\n")
    box.start("single")
    box.wait_log("Starting pid")
    cmdline = (f"/proc/{box.init_host_pid()}/cmdline")
    text = open(cmdline, "rb").read()
    assert text.rstrip(b"\0") == b"init"


def test_init_not_process_1_shows_usage(box):
    box.inittab("::sysinit:/bin/true\n")
    box.start(under_shell=True)
    status = box.wait_exit()
    assert status == 1
    assert b"Usage: init \r\n\r\nInit is the parent of all processes." in box.screen
    assert box.messages() == []


def test_linuxrc_runs_with_any_pid(box):
    box.script("init.d/rcS", box.mark("rcS") + "\n")
    box.inittab("::sysinit:/etc/init.d/rcS\n")
    box.start(argv0="linuxrc", under_shell=True)
    poll(lambda: box.order() == ["rcS"], "the start-up script")
    box.wait_log("Starting pid")
    assert box.messages()[0].startswith("init started:  Varkit")
    assert LINE_NAME(box) == "linuxrc"


def LINE_NAME(box):
    from init_box import LINE
    return LINE.fullmatch(box.log_lines[0]).group(1)


# 500 KiB of memory and 400 of swap, in units of 1 KiB.
LOW_MEMORY = "60 1 500 100 0 0 400 0 1024 0 0 0"
SORRY = b"\rSorry, your computer does not have enough memory.\r\n"


@pytest.mark.parametrize("fstab", [False, True])
def test_not_enough_memory(box, vk, fstab):
    box.script("init.d/rcS", box.mark("rcS") + "\n")
    box.inittab("::sysinit:/etc/init.d/rcS\n")
    if fstab:
        (box.etc / "fstab").write_text("")
    box.start(env=preload_env(vk, "sysinfo_fake", VK_SYSINFO=LOW_MEMORY))
    box.wait_screen(SORRY)
    msgs = box.messages()
    # Only with a file system table is swap tried first.
    assert [m.split(": ", 1)[1] for m in msgs if m.startswith("Starting")] == \
        (["'/bin/mount'", "'/sbin/swapon'"] if fstab else [])
    assert not any("Sorry" in m for m in msgs)
    assert box.order() == []
    assert box.proc.poll() is None
