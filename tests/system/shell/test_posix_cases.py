"""Where the POSIX additions have no peer to compare with: the limits that
keep them bounded and what they leave behind."""

import subprocess

import pytest

from sh_helpers import DASH, ours, run_args


def test_recursion_ends_with_a_message(vk):
    r = ours(vk, "n=0; f() { n=`expr $n + 1`; echo $n; f; }; f; echo never")
    assert r.out.split()[-1] == b"100"
    assert r.err == b"f: function calls nested too deeply\n"
    assert r.status != 0


def test_function_here_document_serves_every_call(vk):
    script = ("f() {\ncat <<EOF\nbody $1\nEOF\n}\n"
              "f 1; f 2\n"
              "i=0; while [ $i -lt 300 ]; do f x >/dev/null; i=`expr $i + 1`; done\n"
              "ls -l /proc/$$/fd | grep -c msh_\n"
              "f() { :; }; ls -l /proc/$$/fd | grep -c msh_\n")
    r = ours(vk, script)
    # One body file however often it is used; the redefinition closes it.
    assert r.text.split("\n") == ["body 1", "body 2", "1", "0", ""], r.err


def test_redefined_while_running(vk):
    r = ours(vk, "f() { echo old; f() { echo new; }; echo still; }; f; f")
    assert (r.text, r.status) == ("old\nstill\nnew\n", 0)


def test_redefinition_keeps_the_arena(vk):
    r = ours(vk, "i=0; while [ $i -lt 2000 ]; do f() { echo $i; }; i=`expr $i + 1`; done; f")
    assert (r.text, r.status) == ("2000\n", 0), r.err


def test_definitions_past_the_arena_fail_with_a_message(vk):
    r = ours(vk, "i=0; while :; do eval \"f$i() { echo $i; }\"; i=`expr $i + 1`; done")
    assert r.err.endswith(b"out of string space\n")
    assert r.status != 0


def test_redirections_hold_for_the_call_only(vk, tmp_path):
    r = ours(vk, "f() { echo in; echo err >&2; g=set; }; f >file 2>&1; echo out $g; cat file",
             cwd=tmp_path)
    assert (r.text, r.err, r.status) == ("out set\nin\nerr\n", b"", 0)


def test_return_outside_a_function_ends_the_shell(vk, tmp_path):
    # As dash does (and as exit would): also an interactive shell ends.
    script = b"echo a\nreturn 5\necho never\n"
    r = run_args(vk, ["-i"], input=script, cwd=tmp_path)
    theirs = subprocess.run([DASH, "-i"], input=script, capture_output=True, cwd=tmp_path)
    assert (r.out, r.status) == (theirs.stdout, theirs.returncode) == (b"a\n", 5), r.err


# A command's $LINENO is the line it starts on, also where one of its
# words runs over several lines (bash counts those from the line where the
# command ends).
LINE_OF_START = [
    ("echo 'a\nb' $LINENO\necho \"c\nd\" $LINENO", "a\nb 1\nc\nd 3\n"),
    ("echo $(echo $LINENO\necho $LINENO) $LINENO\necho $LINENO", "1 2 1\n3\n"),
    ("cat <<EOF; echo $LINENO\n$LINENO\nEOF\necho $LINENO", "1\n1\n4\n"),
]


@pytest.mark.parametrize("script,out", LINE_OF_START)
def test_lineno_is_the_line_a_command_starts_on(vk, script, out):
    r = ours(vk, script)
    assert (r.text, r.status) == (out, 0), r.err


def test_lineno_counts_a_long_script(vk, tmp_path):
    # Lines of a script file, and of a "." file, which count from 1 and
    # give the caller's count back.
    (tmp_path / "lib.sh").write_text(":\n" * 500 + "echo lib $LINENO\n")
    # The last line has no newline, and a single word.
    (tmp_path / "s.sh").write_text("trap 'echo last $x' 0\n" + ":\n" * 2998 +
                                   ". ./lib.sh\necho main $LINENO\nx=$LINENO")
    r = run_args(vk, ["s.sh"], cwd=tmp_path)
    assert (r.text, r.status) == ("lib 501\nmain 3001\nlast 3002\n", 0), r.err


def test_refused_redirection_of_a_call_leaves_nothing_open(vk, tmp_path):
    r = ours(vk, "f() { :; }; ls /proc/$$/fd >fds; wc -l <fds; i=0; while [ $i -lt 50 ]; do "
             "command -v ls >/nonexistent/x; f 2>/nonexistent/y; i=`expr $i + 1`; done; "
             "ls /proc/$$/fd >fds; wc -l <fds", cwd=tmp_path)
    before, after = r.text.split()
    assert before == after, r.err


def test_pipeline_ending_in_an_assignment_closes_its_pipe(vk, tmp_path):
    r = ours(vk, "ls /proc/$$/fd >fds; wc -l <fds; i=0; while [ $i -lt 50 ]; do true | c=; "
             "true | `:`; i=`expr $i + 1`; done; ls /proc/$$/fd >fds; wc -l <fds", cwd=tmp_path)
    before, after = r.text.split()
    assert before == after, r.err


def test_dot_file_of_many_functions_fits(vk, tmp_path):
    # A library of functions as start-up scripts source it: far more text
    # than one tree of it would take in the arena.
    body = "".join(f"f{i}() {{\n  if [ \"$1\" = {i} ]; then\n    echo \"f{i} $1\"\n"
                   f"  else\n    return {i % 7}\n  fi\n}}\n" for i in range(120))
    (tmp_path / "lib.sh").write_text(body)
    r = ours(vk, ". ./lib.sh; f119 119; f5 x; echo $?", cwd=tmp_path)
    assert (r.text, r.status) == ("f119 119\n5\n", 0), r.err


def test_call_interrupted_gives_its_descriptors_back(vk, tmp_path):
    # An interrupt in an interactive shell abandons the line; the call's
    # redirection must not outlive it.
    r = run_args(vk, ["-i"], input=b"f() { kill -2 $$; echo inside; }\nf >out\necho visible\n",
                 cwd=tmp_path)
    assert b"visible\n" in r.out, (r.out, r.err)
    assert (tmp_path / "out").read_bytes() == b""
