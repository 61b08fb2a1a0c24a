"""The shell's scripts that start programs, on the board, where vfork is
the kernel's own: each case's output and status against dash's on this
machine."""

import subprocess

import pytest

CASES = [
    "echo a b c | cat | cat",
    "false | true; echo $?",
    "true | false; echo $?",
    "ls /etc | cat > /var/tmp/out; cat /var/tmp/out | cat | cat > /dev/null; echo $?",
    "sleep 1 & p=$!; wait $p; echo waited $?",
    "(sleep 1; exit 3) & wait $!; echo $?",
    "x=`echo in``echo side`; echo $x",
    "(exit 7); echo $?",
    "cat <<END\nline one\n$HOME two\nEND",
    "cat <<'END' | cat\n$HOME stays\nEND",
    "i=0; while test $i -lt 20; do cat <<E\n$i\nE\ni=`expr $i + 1`; done | cat > /dev/null; echo $i",
    "trap 'echo trapped' 15; kill -TERM $$; echo after",
    "trap 'echo bye' 0; echo hi",
    "sh -c 'exit 5'; echo $?",
    "f() { sh -c 'echo child $z'; z=2; }; z=3 f | cat; z=4 f; echo \"[$z]\"",
    "f() { (return 5); echo $?; return 4; }; f; echo $?; echo x | return 3; echo $?",
]


@pytest.mark.parametrize("script", CASES)
def test_script_agrees_with_dash(board, script, tmp_path):
    case = tmp_path / "case.sh"
    case.write_text(script + "\n")
    theirs = subprocess.run(["dash", case], capture_output=True, text=True, timeout=60,
                            env={"PATH": "/usr/bin:/bin", "HOME": "/"})
    board.write_file("/var/tmp/case.sh", script)
    status, out = board.sh("sh /var/tmp/case.sh", timeout=60)
    assert (status, out) == (theirs.returncode, theirs.stdout)
