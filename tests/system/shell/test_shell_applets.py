"""Applets the shell runs without starting the binary again (inside the
shell, or in a forked child that enters the dispatcher) against the same
applets started through "varkit NAME", which always executes the binary:
output, messages and status must be the same, and an applet's exit or
fatal message never ends the shell."""

import pytest

from sh_helpers import ours

COMMANDS = [
    "[ a = a ]",
    "[ a = b",
    "[ ]",
    "test 1 -lt x",
    "test 2 -gt 1 -a x",
    "test",
    "test -f",
    "test \\( a",
    "true",
    "false",
    "echo -n a",
    "echo -e 'a\\tb\\c' c",
    "echo --help",
    "test --help",
    "expr 1 + x",
    "expr 3 \\* 4",
    "expr 0",
    "cat /nonexistent",
    "sleep x",
    "pwd",
    "tty",
    "date -d nonsense",
]


def _variants(command):
    started = "varkit " + command
    return [
        (f"{command}; echo status $?", f"{started}; echo status $?"),
        # messages and output in the order written, on one pipe
        (f"{{ echo a; {command}; echo b $?; }} 2>&1 | cat",
         f"{{ echo a; {started}; echo b $?; }} 2>&1 | cat"),
        (f"{command} | cat; echo status $?", f"{started} | cat; echo status $?"),
        (f"x=`{command} 2>&1`; echo \"[$x]\" $?", f"x=`{started} 2>&1`; echo \"[$x]\" $?"),
        (f"{command} >out 2>&1; cat out", f"{started} >out 2>&1; cat out"),
    ]


@pytest.mark.parametrize("command", COMMANDS, ids=range(len(COMMANDS)))
def test_same_as_the_started_applet(vk, tmp_path, command):
    for mine, started in _variants(command):
        a = ours(vk, mine + "; echo end", cwd=tmp_path, input=b"")
        b = ours(vk, started + "; echo end", cwd=tmp_path, input=b"")
        assert (a.out, a.err, a.status) == (b.out, b.err, b.status), mine
        assert a.out.endswith(b"end\n")


def test_message_into_a_closed_pipe_is_a_death_by_sigpipe(vk):
    # The started applet would die writing its message: nothing is
    # written, the status is that of a death by a signal, the shell goes on.
    script = ("exec 3>&1; { sleep 1; [ 1 -lt x ]; echo $? >&3; test 1 -lt x; echo $? >&3; }"
              " 2>&1 | true; wait; echo after")
    r = ours(vk, script)
    assert (r.out, r.err, r.status) == (b"4294967295\n4294967295\nafter\n", b"", 0)


def test_trap_on_sigpipe_still_runs(vk):
    r = ours(vk, "trap 'echo pipe >&3' 13; exec 3>&1; { sleep 1; [ 1 -lt x ]; } 2>&1 | true;"
             " echo after")
    assert r.out.endswith(b"after\n")
