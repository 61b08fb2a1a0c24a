"""Scripts run by our shell and by dash, on the ground where both shells
are meant to agree: quoting, lists, case, for, while, here-documents,
redirections, pipelines, backquotes and globbing.  Output and exit status
must be the same."""

import pytest

from sh_helpers import dash, ours

SCRIPTS = [
    # quoting
    "echo 'a  b' \"c  d\" e\\ f",
    "x='a  b'; echo $x; echo \"$x\"; echo '$x'",
    "echo a'b c'd \"e\"'f'g",
    "x=1; echo \"$x\" '$x' \\$x",
    "echo \"a\\\"b\" 'c\\d'",
    "echo '' \"\" | cat",
    "x=; set -- $x; echo $#",
    "x=\"\"; echo \"[$x]\" [$x]",
    "A=b; echo ${A} ${A}x ${A-no} ${B-no} ${A+yes} ${B+yes}x",
    "x=5; y=$x; x=6; echo $x $y",
    "A='x y'; B=$A; echo \"$B\"",
    "echo if then fi do done; echo \\if",
    "echo a\\\nb",
    "echo \"a\nb\"",
    "echo '#x' a#b # comment",
    # lists and status
    "true && echo a; false && echo b; false || echo c; true || echo d",
    "false; echo $?; true; echo $?",
    "true && false || echo fell",
    "echo a; echo b & wait; echo c",
    "{ echo a; echo b; }",
    "{ false; }; echo $?",
    "(echo sub; exit 3); echo $?",
    "(x=inner); echo \"[$x]\"",
    "exit 7",
    # case
    "case abc in a*) echo yes;; esac",
    "case abc in 'a*') echo quoted;; a*) echo glob;; esac",
    "case x in a|x) echo second;; esac",
    "case abc in [!a]bc) echo neg;; [a-c]bc) echo range;; esac",
    "case x in y) echo y;; esac; echo $?",
    "for w in a.c b.h c; do case $w in *.c) echo C $w;; *.h) echo H $w;; *) echo other $w;; esac; done",
    "case '' in '') echo empty;; esac",
    "x='*'; case abc in $x) echo star;; esac",
    "case a in a) echo one ; esac",
    # for
    "for i in a b c; do echo $i; done",
    "for i in; do echo never; done; echo done",
    "set x y z; for a; do echo $a; done",
    "for i in a b c; do if test $i = b; then break; fi; echo $i; done",
    "for i in 1 2; do for j in a b; do echo $i$j; continue 2; done; done",
    "for i in 1 2 3; do echo $i; done | cat",
    "x='1 2  3'; for i in $x; do echo \"<$i>\"; done",
    # while / until
    "i=; while test \"$i\" != xxx; do i=x$i; echo $i; done",
    "i=; until test \"$i\" = xx; do i=x$i; done; echo $i",
    "while false; do echo no; done; echo $?",
    "printf 'a\\nb\\n' | while read l; do echo got $l; done",
    "while true; do while true; do break 2; done; done; echo out",
    # if
    "if true; then echo t; else echo f; fi",
    "if false; then echo t; elif true; then echo e; else echo f; fi",
    "if false; then echo t; fi; echo $?",
    "if test -d /; then echo dir; fi",
    # here-documents
    "cat <<EOF\nhello $HOME\nEOF",
    "cat <<'EOF'\nraw $HOME `x`\nEOF",
    "cat <<\\EOF\nraw $HOME\nEOF",
    "x=val; cat <<EOF\n$x \\$x \\\\ a\\\nb\nEOF",
    "cat <<A; cat <<B\nfirst\nA\nsecond\nB",
    "cat <<EOF | tr a-z A-Z\nup\nEOF",
    "for i in 1 2; do cat <<EOF\nturn $i\nEOF\ndone",
    "cat <<EOF\nEOF \nEOF",
    "cat <<EOF\n`echo sub`\nEOF",
    "cat <<EOF\n\nEOF",
    # redirections
    "echo x > f; cat f; echo y >> f; cat f; cat < f",
    "> f; wc -c < f",
    "echo err 1>&2 2>/dev/null",
    "echo err 2>/dev/null 1>&2",
    "( echo out; echo err >&2 ) 2>&1 | sort",
    "echo a >&-; echo $? >/dev/null; echo b",
    "cat /nonexistent 2>/dev/null; echo $?",
    "while read l; do echo [$l]; done < f2",
    "{ echo one; echo two; } > f3; cat f3",
    "echo x 3>f4; ls f4",
    # redirections alone, in a subshell too
    "(>g1); (2>g2 3>g3); (x=1 >g4); ls g1 g2 g3 g4; (>g5) | cat; ls g5",
    "cat < /nonexistent 2>/dev/null; echo after",
    # pipelines
    "echo abc | cat | cat",
    "echo abc | tr b x",
    "true | false; echo $?",
    "false | true; echo $?",
    "printf '3\\n1\\n2\\n' | sort | head -2",
    "echo a | (read x; echo got $x)",
    "{ echo a; echo b; } | wc -l",
    "yes | head -3",
    # backquotes
    "echo `echo a b`",
    "echo \"`echo a; echo b`\"",
    "x=`echo a; echo; echo`; echo \"[$x]\"",
    "echo `echo`x",
    "x=`printf 'a  b'`; echo $x; echo \"$x\"",
    "echo `echo '$HOME'`",
    "A=1; echo `echo $A`",
    "set p q; echo `echo $1 $2 $#`",
    "echo `echo \"a  b\"`",
    "echo `false`; echo $?",
    # globbing
    "echo *.c",
    "echo *.nomatch",
    "echo '*' \"*\" \\*",
    "echo ?.c",
    "echo [ab].c",
    "echo [!a].c",
    "echo d/*",
    "echo */x",
    "echo .*",
    "x='*.c'; echo $x; echo \"$x\"",
    "echo *.[ch]",
    # variables and parameters
    "set a 'b c' d; echo $# $1 $2 $3",
    "set a b c; shift; echo $*; shift 2; echo $#",
    "set -- -x; echo $1",
    "x=1 y=2; echo $x$y",
    "echo ${x=default} $x",
    "export V=exported; sh -c 'echo $V'",
    "V=one env | grep '^V='",
    "readonly R=1; echo $R",
    "echo $$ | grep -q '^[0-9][0-9]*$' && echo pid",
    "sleep 0 & echo $! | grep -q '^[0-9][0-9]*$' && echo bg",
    "x=abc; echo ${x}def",
    # built-ins
    "cd /; pwd",
    "cd /tmp; cd; pwd",
    "eval echo a b",
    "x='echo evaled'; eval $x",
    "eval 'y=2'; echo $y",
    "echo 'x y z' | { read a b; echo \"$a|$b\"; }",
    "echo x | { read a b; echo \"$a|$b|\"; }",
    "trap 'echo bye' 0; echo main",
    "trap 'echo trapped' 0; exit 3",
    ": a b c; echo $?",
    "exec 3>f5; echo via3 >&3; cat f5",
    # bytes of 0x80-0xff are themselves
    "echo 3\u00becups \u00bbx caf\u00e9; ls",
    "x=na\u00efve; case $x in na?ve) echo one;; na*ve) echo more;; esac; echo \"$x\" ${x}",
    "for w in \u00e0 \u00e8; do echo \"<$w>\"; done | cat",
    "cat <<E\n\u00fcber $HOME\nE",
    "echo `echo \u00f1` \"`echo \u00f1`\"",
    # redirections alone, and applets the shell runs often
    "exec 3>&1; echo $?",
    "exec 4>f6; echo $?; echo x >&4; cat f6",
    "[ a = a ] && [ 1 -lt 2 ] && test x != y && echo ok; [ a = b ]; echo $?; test; echo $?",
    "echo [ [x ]x [a.c [ab].c",
    "i=0; while [ $i -lt 5 ]; do i=`expr $i + 1`; done; echo $i",
    "true | false | true; echo $?; echo a | { read x; echo got $x; }",
    # here-documents in a loop and in a pipeline
    "for i in 1 2 3; do cat <<E\n$i\nE\ndone | cat",
    "for i in 1 2; do cat <<E | cat\nin pipe $i\nE\ndone",
    # multi-line substitution, and its variables
    "x=`echo a\necho b`; echo \"$x\"; y=1; echo `echo $y; y=2; echo $y`; echo $y",
]


@pytest.fixture
def workdir(tmp_path):
    for name in ("a.c", "b.c", "x.h", "f2", ".hidden"):
        (tmp_path / name).write_text("l1\nl2\n" if name == "f2" else "")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "x").write_text("")
    (tmp_path / "d" / "y").write_text("")
    return tmp_path


@pytest.mark.parametrize("script", SCRIPTS, ids=range(len(SCRIPTS)))
def test_same_as_dash(vk, workdir, tmp_path_factory, script):
    theirs_dir = tmp_path_factory.mktemp("dash")
    for p in workdir.iterdir():
        if p.is_file():
            (theirs_dir / p.name).write_bytes(p.read_bytes())
        else:
            (theirs_dir / p.name).mkdir()
            for q in p.iterdir():
                (theirs_dir / p.name / q.name).write_bytes(q.read_bytes())
    mine = ours(vk, script, cwd=workdir)
    theirs = dash(script, cwd=theirs_dir)
    assert (mine.out, mine.status) == (theirs.out, theirs.status), mine.err
