"""The shell's own behaviour where it differs from other shells on purpose,
its diagnostics, and its edge cases: each script with the exact output,
error text and status it must give."""

import errno
import os
import signal

import pytest

from conftest import libc_strerror
from sh_helpers import ours, run_args

# (script, standard output, standard error, exit status)
CASES = [
    # a program that cannot be found ends its child with 255
    ("nosuchcmd; echo $?", "255\n", "nosuchcmd: not found\n", 0),
    ("/nonexistent/x; echo $?", "255\n", "/nonexistent/x: not found\n", 0),
    # a child killed by a signal leaves -1, read as an unsigned number
    ("sh -c 'kill -15 $$'; echo $?", "4294967295\n", "Terminated\n", 0),
    ("sh -c 'trap 2; kill -2 $$'; echo $?", "4294967295\n", "", 0),
    # set -e ends the shell at the first diagnostic, not at a false command
    ("set -e; false; echo still", "still\n", "", 0),
    ("set -e; cd /nonexistent; echo notreached", "", "/nonexistent: bad directory\n", 255),
    ("cd /nonexistent; echo $?", "1\n", "/nonexistent: bad directory\n", 0),
    # "$@" is "$*"
    ("set a 'b c'; for i in \"$@\"; do echo \"[$i]\"; done", "[a b c]\n", "", 0),
    ("set a 'b c'; for i in $*; do echo \"[$i]\"; done", "[a]\n[b]\n[c]\n", "", 0),
    ("set one; for i in \"$@\"; do echo \"[$i]\"; done", "[one]\n", "", 0),
    # echo and test are applets, found without PATH
    ("PATH=/nonexistent; echo -n x; test 1 = 1 && echo y; [ a = a ] && echo z", "xy\nz\n", "", 0),
    # ^ is a pipe
    ("echo abc ^ cat", "abc\n", "", 0),
    # only a single digit right before < or > is a descriptor number
    ("echo 2 >/dev/null; echo 12>/dev/null; echo 2>/dev/null a", "a\n", "", 0),
    ("echo x 2 >&2", "", "x 2\n", 0),
    # traps are set by signal numbers
    ("trap 'echo caught' 15; kill -15 $$; echo after", "caught\nafter\n", "", 0),
    ("trap 'echo bye' 0; echo main", "main\nbye\n", "", 0),
    ("trap 'echo once' 0; trap; exit 2", "once\n", "0: echo once\n", 2),
    ("trap x TERM", "", "TERM: bad number\n", 255),
    ("trap x 200", "", "trap: bad signal number\n", 255),
    ("trap '' 15; kill -15 $$; echo alive", "alive\n", "", 0),
    # the separators of IFS split literal text too; the : forms test for null
    ("IFS=:; x=a:b; echo $x; echo c:d", "a b\nc d\n", "", 0),
    ("x=1; echo ${x:-y} ${u:-y}", "1 y\n", "", 0),
    # parameters and their diagnostics
    ("x=; echo ${x-unset}; echo ${y-unset}; echo ${x+set}", "\nunset\nset\n", "", 0),
    ("set -u; echo $undefined; echo no", "", "unset variable: undefined\n", 255),
    ("echo ${x?custom words}", "", "custom words\n", 255),
    ("echo ${x?}", "", "missing value for x\n", 255),
    ("echo ${1=x}", "", "cannot use ${...=...} with $n\n", 255),
    ("echo ${x", "", "no closing }\n", 255),
    ("set a b c d e f g h i j; echo $10 $#", "a0 10\n", "", 0),
    ("x=1; readonly x; x=2", "", "x is read-only\n", 255),
    ("A='a b'; B=$A; echo \"$B\"", "a b\n", "", 0),
    # lexer diagnostics
    ("echo 'abc", "", "no closing '\n", 255),
    ("echo `abc", "", "no closing `\n", 255),
    ("echo a <> b", "", "syntax error\n", 255),
    ("if true; then", "", "syntax error\n", 255),
    ("echo )", "", "syntax error\n", 255),
    ("'if'; \\if; echo $?", "255\n", "if: not found\nif: not found\n", 0),
    # redirections
    ("cd /tmp > /dev/null", "", "cd: cannot redirect shell command\n", 255),
    ("echo x >&12", "", "12: illegal >& argument\n", 255),
    ("cat < /nonexistent; echo $?", "255\n", "/nonexistent: cannot open\n", 0),
    ("echo x > /nonexistent/f; echo $?", "255\n", "/nonexistent/f: cannot create\n", 0),
    ("echo x >&-; echo $?", "1\n", f"echo: Write Error: {libc_strerror(errno.EBADF)}\n", 0),
    # loops
    ("for i in a b c; do if test $i = b; then break; fi; echo $i; done", "a\n", "", 0),
    ("for i in a; do break 5; done", "", "bad break/continue level\n", 255),
    ("for i in 1 2; do for j in a b; do continue 2; echo no; done; echo no; done; echo end",
     "end\n", "", 0),
    ("while false; done; if true; fi; echo ok", "ok\n", "", 0),
    ("case x in y) echo y;; esac; echo $?", "0\n", "", 0),
    # built-ins
    ("umask 027; umask", "", "0027\n", 0),
    ("shift -1", "", "-1: bad number\n", 255),
    ("set a; shift 2", "", "nothing to shift\n", 255),
    ("read", "", "Usage: read name ...\n", 255),
    ("exit 1x", "", "1x: bad number\n", 255),
    ("export 1a", "", "1a: bad identifier\n", 255),
    ("exec nosuchcmd; echo $?", "1\n", "nosuchcmd: not found\n", 0),
    ("sleep 0 & wait $!; echo $?; sh -c 'exit 3' & wait $!; echo $?", "0\n3\n", "", 0),
    ("set -x; echo a", "a\n", "+ echo a\n", 0),
    ("x=1; export x; export | grep '^export x$'", "export x\n", "", 0),
    ("readonly r; readonly | grep ' r$'", "readonly r\n", "", 0),
    ("set a b; set | grep '^PS2='", "PS2=\n", "", 0),
    (". /nonexistent", "", "/nonexistent: cannot open\n", 255),
    ("x=1 . /nonexistent", "", "/nonexistent: not found\n", 255),
    ("echo 'echo dotted $1' > d.sh; . ./d.sh; x=1 . ./d.sh", "dotted\ndotted\n", "", 0),
    ("eval", "", "", 0),
    ("x=`echo a; echo b`; echo \"$x\"; echo $x", "a\nb\na b\n", "", 0),
]


@pytest.mark.parametrize("script,out,err,status", CASES, ids=range(len(CASES)))
def test_case(vk, tmp_path, script, out, err, status):
    r = ours(vk, script, cwd=tmp_path)
    assert (r.text, r.err.decode(), r.status) == (out, err, status)


def test_signal_without_a_text(vk):
    # A signal from 16 up that ends a process: SIGUSR1 on the device's
    # processor, SIGVTALRM on this machine.
    n = 16 if vk.emulated else 26
    r = ours(vk, f"sh -c 'kill -{n} $$'; echo $?")
    assert (r.text, r.err.decode()) == ("4294967295\n", f"Signal {n} \n")


def test_c_names_the_parameters(vk):
    r = ours(vk, "echo $0 $1 $#", "a", "b")
    assert (r.text, r.status) == ("sh a 2\n", 0)


def test_options_belong_to_one_argument(vk, tmp_path):
    # -x -c: "-c" is the script's name
    r = run_args(vk, ["-x", "-c", "echo hi"], cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"-c: cannot open\n", 255)
    r = run_args(vk, ["-xc", "echo hi"], cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"hi\n", b"+ echo hi\n", 0)


def test_script_with_assignment_arguments(vk, tmp_path):
    script = tmp_path / "s"
    script.write_text("echo $0 $# $1 $X\n")
    r = run_args(vk, [script, "X=1", "a"], cwd=tmp_path)
    assert (r.text, r.status) == (f"{script} 1 a 1\n", 0)


def test_script_last_line_without_newline(vk, tmp_path):
    script = tmp_path / "s"
    script.write_text("echo one\necho two")
    r = run_args(vk, [script])
    assert (r.text, r.status) == ("one\ntwo\n", 0)


def test_script_run_by_the_shell_when_not_a_program(vk, tmp_path):
    # No #! line: the kernel refuses it and /bin/sh (ours, here) runs it.
    script = tmp_path / "plain"
    script.write_text("echo ran $0 $1\n")
    script.chmod(0o755)
    r = ours(vk, f"{script} arg")
    assert (r.text, r.status) == (f"ran {script} arg\n", 0)


def test_help_lists_builtins_then_applets(vk):
    r = ours(vk, "help")
    from conftest import applet_rows
    names = r.text.split()
    builtins = [".", ":", "break", "cd", "command", "continue", "eval", "exec", "exit", "export", "help",
                "login", "newgrp", "read", "readonly", "return", "set", "shift", "times", "trap",
                "umask", "wait"]
    assert r.text.startswith("\nBuilt-in commands:\n-------------------\n\t")
    assert names[3:] == builtins + applet_rows()
    for line in filter(None, r.text.splitlines()[3:]):
        assert line.startswith("\t")
        assert len(line) - 1 <= 60 + 12


def test_read_splits_at_separators(vk):
    r = ours(vk, "read a b; echo \"$a|$b\"; read a b; echo \"$a|$b|\"", input=b"x y z\nx\n")
    assert r.text == "x|y z\nx||\n"


def test_times_prints_four_values(vk):
    r = ours(vk, "times")
    lines = r.text.splitlines()
    assert len(lines) == 2 and all(len(l.split()) == 2 for l in lines)
    assert all(part.endswith("s") and "m" in part for l in lines for part in l.split())


def test_background_reads_dev_null(vk):
    r = ours(vk, "cat & wait", input=b"must not be read\n")
    assert (r.out, r.status) == (b"", 0)


def _end_tree(pid):
    """Ends a process and its children, by their ids."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                _end_tree(int(entry))
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def test_background_does_not_block_the_shell(vk):
    r = ours(vk, "{ sleep 30; echo late; } >/dev/null 2>&1 & echo first $!", timeout=20)
    words = r.text.split()
    assert words[0] == "first"
    _end_tree(int(words[1]))


def test_subshell_leaves_shell_variables(vk):
    r = ours(vk, "x=0; (x=1); { x=2; } | cat; echo $x")
    assert r.text == "0\n"


def test_compound_left_of_pipe_with_big_output(vk, tmp_path):
    big = tmp_path / "big"
    big.write_bytes(b"y" * 300000)
    r = ours(vk, f"{{ cat {big}; echo; }} | wc -c", timeout=20)
    assert r.text.strip() == "300001"


def test_assignments_before_a_program_are_its_own(vk):
    r = ours(vk, "X=1 sh -c 'echo $X'; echo \"[$X]\"")
    assert r.text == "1\n[]\n"


def test_environment_path_follows_shell_variable(vk, tmp_path):
    r = ours(vk, "PATH=/sbin:/bin; sh -c 'echo $PATH'", cwd=tmp_path)
    assert r.text == "/sbin:/bin\n"


def test_imported_ifs_is_reset(vk):
    r = ours(vk, "x='a:b c'; echo $x", env={"IFS": ":"})
    assert r.text == "a:b c\n"


# ---- mends: values are never parsed again, files and buffers are safe ----

INJECTIONS = [
    # parameters holding shell syntax come out as text
    ("set 'x;echo PWNED' '`echo PWNED`' '$HOME'; echo $*", "x;echo PWNED `echo PWNED` $HOME\n"),
    ("set 'a\"b' \"c'd\"; echo \"$@\"", "a\"b c'd\n"),
    ("set '$(echo PWNED)' 'b'; for i in $*; do echo \"[$i]\"; done", "[$(echo]\n[PWNED)]\n[b]\n"),
    # a command substitution gets the parameters as its own arguments
    ("set '; echo PWNED' two; echo `echo $1`", "; echo PWNED\n"),
    ("set 'a b' '`echo PWNED`'; echo `echo $2 $#`", "`echo PWNED` 2\n"),
    ("x='$(echo PWNED) `echo PWNED`'; echo `echo $x`", "$(echo PWNED) `echo PWNED`\n"),
    ("x='a\\b'; echo \"$x\" $x", "a\\b a\\b\n"),
]


@pytest.mark.parametrize("script,out", INJECTIONS, ids=range(len(INJECTIONS)))
def test_values_are_not_parsed_again(vk, script, out):
    r = ours(vk, script)
    assert (r.text, r.status) == (out, 0), r.err


def test_here_documents_leave_no_files(vk, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    script = ("cd " + str(ro) + "; for i in 1 2; do cat <<EOF\nturn $i\nEOF\ncat <<'E'\nq $i\nE\ndone;"
              " cat <<EOF &\nbg\nEOF\nwait; ls -a " + str(scratch) + " | grep msh")
    r = ours(vk, script, env={"TMPDIR": str(scratch)})
    assert r.text == "turn 1\nq $i\nturn 2\nq $i\nbg\n"
    assert list(scratch.iterdir()) == [] and list(ro.iterdir()) == []


def test_killed_shell_leaves_no_here_document_files(vk, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    r = ours(vk, "cat <<EOF\nx\nEOF\nkill -9 $$", env={"TMPDIR": str(scratch)})
    assert r.text == "x\n" and list(scratch.iterdir()) == []


def test_long_backquote_is_an_error_not_a_cut_command(vk):
    long = "x" * 2300
    r = ours(vk, f"echo `echo {long}; echo RAN`; echo after")
    assert b"RAN" not in r.out and r.status == 255


def test_long_here_document_line_is_kept(vk):
    line = "y" * 5000
    r = ours(vk, f"cat <<EOF | wc -c\n{line}\nEOF\n")
    assert r.text.strip() == "5001"


def test_nesting_sources_too_deeply(vk):
    r = ours(vk, "x='eval $x'; eval $x")
    assert b"Shell input nested too deeply" in r.err


def test_deep_nesting_is_a_syntax_error(vk):
    r = ours(vk, "(" * 3000 + "echo x" + ")" * 3000)
    assert (r.out, r.err, r.status) == (b"", b"syntax error\n", 255)


def test_failed_exec_in_child_runs_no_trap(vk):
    r = ours(vk, "trap 'echo trap ran' 0; nosuchcmd; nosuchcmd | cat; (nosuchcmd); echo end")
    assert r.text == "end\ntrap ran\n"
    assert r.err.count(b"nosuchcmd: not found\n") == 3


def test_abandoned_backquote_child_is_reaped(vk):
    # Endless output fills the arena or the word: the substitution is
    # abandoned, its child closed (it dies writing) and reaped, and the
    # line is dropped once, not run again; the shell goes on.
    for text in (b"echo `yes`\necho alive\n", b"echo \"`yes`\"\necho alive\n"):
        r = run_args(vk, ["-i"], input=text, timeout=20)
        assert r.out.endswith(b"alive\n") and r.status == 0
        assert r.err.count(b"\n") == 1
