"""Scripts written for a POSIX shell, run by our shell and by dash: function
definitions and calls, $( ), $(( )), the : and pattern forms of ${ },
<<- here-documents, command -v, set -u and set -x, return and $LINENO.

Each row names how the two runs are compared:
  same   standard output and exit status are the same;
  trace  standard error is the same too (the traces of set -x);
  bash   as same, against bash --posix (for what this dash lacks);
  fails  standard output is the same, both shells fail (the status differs:
         dash's 2 is our 255) and ours says why on standard error: one of
         its lines is the message the row gives.

Rows of a feature the shell does not have yet are expected to fail, and
strictly: a row that starts to pass fails the run until its mark goes.
"""

import pytest

from sh_helpers import bash_posix, dash, ours

FUNCTIONS = [
    ("same", "f() { echo in f $1 $#; }; f a b; f"),
    ("same", "f() { return 3; }; f; echo $?"),
    ("same", "f() { return; }; false; f; echo $?"),
    ("same", "f() { echo a; return 0; echo b; }; f; echo $?"),
    ("same", "f() { echo $@; }; set x y; f 1 2 3; echo $@"),
    ("same", "set -- a b; f() { set -- c; echo $1 $#; }; f; echo $1 $#"),
    ("same", "f() { shift; echo $*; }; f a b c"),
    ("same", "f() { for i; do echo $i; done; }; f x y"),
    ("same", "f() { g=global; }; f; echo $g"),
    ("same", "f() ( g=sub; echo $g; exit 4 ); f; echo $? [$g]"),
    ("same", "f() for i in 1 2; do echo $i; done; f"),
    ("same", "f() if true; then echo if-body; fi; f"),
    ("same", "f () { echo spaced; }; f"),
    ("same", "f()\n{\n  echo on lines\n}\nf"),
    ("same", "f() { echo out $1; } > fo; f 1; f 2; cat fo"),
    ("same", "f() { echo $#; }; f '' ''"),
    ("same", "f() { while true; do return 5; done; echo no; }; f; echo $?"),
    ("same", "f() { g() { echo inner; }; }; f; g"),
    ("same", "f() { echo one; }; f() { echo two; }; f"),
    ("same", "echo() { printf 'mine %s\\n' \"$*\"; }; echo hi"),
    ("same", "ls() { printf 'not ls\\n'; }; ls /"),
    ("same", "f() { echo $1; }; f 'a b' | tr a-z A-Z"),
    ("same", "f() { read l; echo got $l; }; echo line | f"),
    ("same", "f() { echo bg; }; f & wait"),
    ("same", "f() { exit 6; }; f; echo no"),
    ("same", "f() { false; }; f && echo t || echo f"),
    ("same", "f() { echo $x; }; x=1 f"),
    ("same", "x=0; f() { echo in $x; x=2; }; x=1 f; echo \"after [$x]\""),
    ("same", "f() { :; }; y=5 f; echo \"[$y]\"; y=6 f >/dev/null; echo \"[$y]\""),
    ("same", "g() { sh -c 'echo child $z'; }; z=3 g; echo \"[$z]\""),
    ("same", "f() { echo $x; }; x=a x=b f; echo \"[$x]\""),
    ("same", "f() { x=3 return 4; }; f; echo $? $x"),
    ("same", "f() { echo $z; sh -c 'echo child $z'; }; z=3 f | cat; echo \"[$z]\""),
    ("same", "f() { for i in 1 2 3; do [ $i = 2 ] && return $i; done; }; f; echo $?"),
    ("same", "f() { eval 'return 9'; echo no; }; f; echo $?"),
    ("same", "f() { case $1 in a) echo A;; *) echo other;; esac; }; f a; f b"),
    ("same", "f() {\n  cat <<EOF\nbody $1\nEOF\n}\nf x"),
    ("same", "f() { break; }; g() { continue; }; for i in 1 2; do f; g; echo $i; done"),
    ("same", "f() { for i in 1 2; do for j in a; do break 5; done; echo $i; done; echo in; }; f"),
    ("fails", "f() { echo unclosed; ",
     "syntax error"),
]

RETURN = [
    ("same", "return 3; echo never"),
    ("same", "false; return; echo never"),
    ("same", "echo a; return 300"),
    ("same", "(return 4); echo $?"),
    ("same", "echo x | return 3; echo $?"),
    ("same", "trap 'echo trap' 0; return 3"),
    ("same", "eval 'return 7'; echo never"),
    ("same", "printf 'echo a; return 4; echo b\\n' > r.sh; . ./r.sh; echo $?"),
    ("same", "printf 'echo a; return 4\\n' > r.sh; f() { . ./r.sh; echo f $?; }; f; echo $?"),
    ("same", "printf 'f() { return 5; }\\nf\\necho in $?\\n' > r.sh; . ./r.sh; echo $?"),
    ("same", "echo \"[$(return 6; echo no)]\"; x=`return 2`; echo \"[$x]\""),
    ("same", "f() { (return 5); echo $?; echo x | return 3; echo $?; }; f; echo end"),
    ("same", "f() { echo $(return 2; echo no) $?; (g() { return 6; }; g; echo in $?); }; f"),
    # a return out of a trap's text leaves the trap: the next trap runs
    ("same", "trap 'echo t2' 12; f() { trap 'return 6' 10; kill -10 $$; echo no; }; f; echo $?;"
             " kill -12 $$; echo end"),
]

SUBSTITUTION = [
    # Inside double quotes, $( ) and ${ } are texts of their own.
    ("same", "x=\"$(echo \"hi there\")\"; echo \"$x\"; echo \"a$(echo \")\")b\""),
    ("same", "echo \"$(printf 'a\\nb')\"; echo \"$(echo \\\"hi\\\")\""),
    ("same", "echo \"x$(echo \"$(echo \"deep\")\")y\" \"$(case a in a) echo A;; esac)\""),
    ("same", "x=5; echo \"${y:-\"q w\"}\" \"${x#\"5\"}[${y:-\"a b\"}]\" \"\\$(no)\" \"$\" \"a$\"b"),
    ("fails", "echo \"$(echo \"ok\"", "no closing )"),
    # so is a backquote, where \" stands for the quote
    ("same", "echo \"`echo \"a b\"`\"; x=\"`printf '%s' \"q r\"`\"; echo \"[$x]\""),
    ("same", "echo \"a `echo \\\"b\\\"` c\" `echo \\\"d\\\"` \"`echo \\`echo n\\``\""),
    ("same", "echo \"`echo \\\\\\\\`\" \"`echo '\"s\" q'`\" \"x`v=in; echo \\$v`y\""),
    ("same", "echo $(echo a b)"),
    ("same", "echo \"$(echo a; echo b)\""),
    ("same", "x=$(echo a; echo; echo); echo \"[$x]\""),
    ("same", "echo $(echo $(echo nested))"),
    ("same", "echo $(echo `echo mixed`)"),
    ("same", "echo `echo $(echo mixed2)`"),
    ("same", "echo $( echo ')' )"),
    ("same", "echo $(case a in a) echo casein;; esac)"),
    ("same", "echo $(echo a)$(echo b)c"),
    ("same", "x=$(printf 'a  b'); echo $x; echo \"$x\""),
    ("same", "echo $(echo '$HOME')"),
    ("same", "a='$(echo injected)'; echo $(echo \"$a\"); echo $a"),
    ("same", "a='`echo injected`'; echo $(echo $a)"),
    ("same", "set p q; echo $(echo $1 $2 $#)"),
    ("same", "echo $(false); echo $?"),
    ("same", "echo $(echo a | tr a b)"),
    ("same", "echo $(for i in 1 2; do echo $i; done)"),
    ("same", "echo \"$(echo '\"q\"')\""),
    ("same", "echo $(\n echo multi\n echo line\n)"),
    ("same", "echo $(cat <<EOF\nhere\nEOF\n)"),
    ("same", "echo $(echo a # comment )\n)"),
    ("fails", "echo $(echo a",
     "no closing )"),
    ("fails", "echo $(echo a) $(echo b",
     "no closing )"),
]

ARITHMETIC = [
    ("same", "echo $((1+2*3)) $(((1+2)*3)) $(( (1+2) * 3 ))"),
    ("same", "x=5; echo $((x*2)) $(($x*2)) $((x))"),
    ("same", "i=0; while [ $i -lt 3 ]; do i=$((i+1)); done; echo $i"),
    ("same", "echo $((x=4)) $x; echo $((x+=2)) $x; echo $((x<<=1)) $x"),
    ("same", "echo $(( 010 + 0x10 )) $((0X1f)) $((077))"),
    ("same", "echo $((-7/2)) $((7%-3)) $((-7%3))"),
    ("same", "echo $((1<<63)) $((9223372036854775807)) $((-9223372036854775807-1))"),
    ("same", "echo \"$((2+3))\" '$((2+3))'"),
    ("same", "x=3; echo $(( x > 2 ? x : 0 )) $(( x < 2 ? x : 0 ))"),
    ("same", "echo $(( $(echo 3) * 2 ))"),
    ("same", "echo $((1 +\n2))"),
    ("same", "echo $(( 1 < 2 && 2 < 3 )) $(( 0 || 0 )) $(( !0 )) $(( ~5 ))"),
    ("same", "echo $(( 6 & 3 ^ 1 | 8 )) $(( -2 >> 1 ))"),
    ("same", "echo $((0 && (z=1))) [$z] $((1 || (z=2))) [$z]"),
    ("same", "n=5; echo $((n-=1)) $n $((n*=3)) $n $((n/=2)) $n $((n%=4)) $n"),
    ("same", "y=010; echo $((y)) $(($y))"),
    ("same", "unset u; echo $((u)) $((u+1))"),
    ("same", "x=' 7 '; echo $((x+1))"),
    ("same", "set 4 5; echo $(($1*$2)) $(($#+1))"),
    ("same", "x=2; echo $((x==2)) $((x!=2)) $((x<=2)) $((x>=3))"),
    ("same", "a=1 b=2; echo $((a=b=7)) $a $b"),
    ("same", "x=3; y=x; echo $(($y+1))"),
    ("same", "echo $((1))$((2)) x$((3))y"),
    ("fails", "echo $((1/0)); echo after",
     'arithmetic expression: division by zero: "1/0"'),
    ("fails", "echo $((5%0)); echo after",
     'arithmetic expression: division by zero: "5%0"'),
    ("fails", "x=0; echo $((3/x)); echo after",
     'arithmetic expression: division by zero: "3/x"'),
    ("fails", "echo $((1 2)); echo after",
     'arithmetic expression: expecting EOF: "1 2"'),
    ("fails", "x=abc; echo $((x)); echo after",
     "Illegal number: abc"),
    ("fails", "echo $((1+)); echo after",
     'arithmetic expression: expecting primary: "1+"'),
    ("fails", "echo $((1+",
     "no closing ))"),
    ("fails", "echo $(( (1 ))",
     "no closing ))"),
    ("fails", "x=1; echo $((x++)); echo after",
     'arithmetic expression: expecting primary: "x++"'),
]

PARAMETERS = [
    ("same", "x=abc; echo ${#x} ${#u}; x=; echo ${#x}"),
    ("same", "x='a b  c'; echo ${#x}"),
    ("same", "set a b c; echo ${#} ${#1}"),
    ("same", "echo ${u:-def} ${u-def}; x=; echo ${x:-def} [${x-def}]"),
    ("same", "x=; echo ${x:=new} $x; echo ${v:=w} $v"),
    ("same", "x=val; echo ${x:+alt} [${u:+alt}]; x=; echo [${x:+alt}] [${x+set}]"),
    ("same", "set -- ${u:-a b}; echo $#; set -- \"${u:-a b}\"; echo $#"),
    ("same", "x=5; echo ${u:-$((x+1))} ${u:-$(echo sub)} ${u:-`echo bq`}"),
    ("same", "x=set; echo ${x:-'q'} ${u:-'a  b'} \"${u:-a  b}\""),
    ("same", "f=/usr/lib/libc.so.6; echo ${f##*/} ${f%/*} ${f#*/} ${f%%.*} ${f%.*}"),
    ("same", "x=aaa; echo ${x#a} ${x##a*}. ${x%a} ${x%%a*}."),
    ("same", "x='a*b'; echo ${x#*\\*} ${x%\\**}"),
    ("same", "x='a*c'; echo ${x#\"a*\"} ${x#a*}."),
    ("same", "x=abc; p='b*'; echo ${x%$p}"),
    ("same", "x=a.b.c; echo \"${x%.*}\" \"${x#*.}\""),
    ("same", "x=abc; echo ${x#\"a\"} ${x%'c'}"),
    ("same", "x=abcabc; echo ${x#[ab]} ${x%[!a]} ${x%%b*} ${x##*b}"),
    ("same", "set -- /a/b/c; echo ${1##*/} ${1%/*}"),
    ("same", "x=file.tar.gz; for s in ${x%%.*} ${x#*.}; do echo $s; done"),
    ("same", "set a b c d e f g h i j k; echo ${10} ${11} $10"),
    ("same", "x='a b'; echo ${x%% *} ${x#* }"),
    ("same", "u=; echo ${u#x}. ${u%%*}."),
    ("fails", "x=1; echo ${x:?}; x=; echo ${x:?}; echo after",
     "missing value for x"),
    ("fails", "u=val; echo ${u:?no}; echo ${v:?custom msg}; echo after",
     "custom msg"),
    ("fails", "x=val; (echo ${x:?no}); y=; (echo ${y:?empty}) && echo ok",
     "empty"),
    ("fails", "echo ${x:-unclosed",
     "no closing }"),
    ("fails", "echo ${x:=y} $x; echo ${1:=x}; echo after",
     "cannot use ${...=...} with $n"),
]

HERE_DOCS = [
    ("same", "cat <<-EOF\n\tindented\n\t\tdouble\n  spaces stay\n\tEOF"),
    ("same", "cat <<-'EOF'\n\t$HOME `x`\n\tEOF"),
    ("same", "x=val; cat <<-EOF\n\t$x\n\tEOF\necho after"),
    ("same", "cat <<- EOF\n\ta\nEOF"),
    ("same", "if true; then\n\tcat <<-EOF\n\t\tin if\n\tEOF\nfi"),
    ("same", "cat <<-A; cat <<B\n\tfirst\n\tA\n\tsecond\nB"),
    ("same", "cat <<-EOF | tr a-z A-Z\n\tup\n\tEOF"),
    # a substitution in a body keeps its newlines; in the substitution's
    # own commands its output is split again
    ("same", "cat <<EOF\n$(printf 'a\\nb\\n\\n')\n`printf 'c\\nd'`\nEOF"),
    ("same", "cat <<EOF\n${u:-$(printf 'e\\nf')} \"$(printf 'g\\nh')\"\nEOF"),
    ("same", "cat <<EOF\n$(echo $(printf 'i\\nj'))\nEOF"),
]

COMMAND = [
    ("same", "command -v cd; command -v if; command -v ."),
    ("same", "command -v ls; command -v sh"),
    ("same", "command -v nonexistent_zz; echo $?"),
    ("same", "f() { :; }; command -v f"),
    ("same", "command -v ls >/dev/null && echo have"),
    ("same", "if command -v nonexistent_zz >/dev/null; then echo yes; else echo no; fi"),
    ("same", "command echo hi"),
    ("same", "echo() { printf 'function\\n'; }; command echo real"),
    ("same", "command -v /bin/sh; command -v ./nope"),
]

SET_U = [
    ("same", "set -u; x=1; echo $x ${u-default} ${u:-d2}"),
    ("same", "set -u; echo $# $@ $*; set a; echo $1"),
    ("same", "set -u; set +u; echo [$u]"),
    ("fails", "set -u; echo $u; echo not",
     "unset variable: u"),
    ("fails", "set -u; echo ${#u}; echo not",
     "unset variable: u"),
    ("fails", "set -u; echo $((u+1)) ${u}; echo not",
     "unset variable: u"),
    ("fails", "set -u; echo \"$u\"; echo not",
     "unset variable: u"),
]

SET_X = [
    ("trace", "set -x; echo a b; x=1; echo $x"),
    ("trace", "set -x; echo \"a b\" \"\" x"),
    ("trace", "set -x; y=1 true; for i in 1 2; do echo $i; done"),
    ("trace", "set -x; f() { echo in; }; f arg"),
    ("trace", "set -x; echo $(echo sub)"),
    ("trace", "set -x; [ 1 = 1 ]; cd /; echo ${x:-y} > /dev/null"),
    ("trace", "set -x; set +x; echo quiet"),
    ("trace", "PS4='> '; set -x; echo a"),
    ("trace", "set -x; case a in a) : ;; esac; if true; then :; fi"),
]

# $LINENO, which the dash of this machine lacks, against bash --posix.
LINENO = [
    ("bash", "echo $LINENO\necho $LINENO"),
    ("bash", "x=$LINENO\n\necho $x $LINENO"),
    ("bash", "f() {\n  echo in $LINENO\n}\necho top $LINENO\nf"),
    ("bash", "echo a \\\n$LINENO $LINENO"),
    ("bash", "cat <<EOF\n$LINENO\nEOF\necho $LINENO"),
    ("bash", "for i in 1 2; do\n echo $i $LINENO\ndone"),
    ("bash", "echo `echo $LINENO`\necho $LINENO"),
    ("bash", "echo $((LINENO + 10))\necho ${LINENO:-x} ${#LINENO}"),
    ("bash", "\n\neval 'echo $LINENO'\necho $LINENO"),
    ("bash", "printf 'echo $LINENO\\n\\necho $LINENO\\n' > d.sh\n. ./d.sh\necho $LINENO"),
    ("bash", "if true\nthen\n echo $LINENO\nfi"),
    ("bash", "case a in\n a) echo $LINENO;;\nesac"),
    ("bash", "i=0\nwhile [ $i -lt 2 ]\ndo\n  i=$((i+1))\n  echo $i $LINENO\ndone"),
    ("bash", "# comment\n\necho $LINENO # more\necho $LINENO"),
    ("bash", "f() { echo $LINENO; }\n\nf\n(echo $LINENO)\necho $LINENO | cat"),
    ("bash", "for w in $LINENO\ndo echo $w; done"),
]

# eval and traps run their text line after line, to its end.
EVAL_LINES = [
    ("same", "eval 'a=1\necho $a'"),
    ("same", "t=$(printf 'echo 1\\necho 2'); eval \"$t\"; echo $?"),
    ("same", "eval 'echo a; echo b\necho c &&\necho d'"),
    ("same", "eval 'f() {\n  echo in f $1\n}\nf x'; f y"),
    ("same", "eval 'false\n'; echo $?; eval 'true\n\nfalse'; echo $?; eval '\n'; echo $?"),
    ("same", "eval 'cat <<E\nbody\nE\necho after'"),
    ("same", "eval 'x=1\n' 'echo $x'"),
    ("same", "for i in 1 2 3; do eval 'echo $i\n[ $i = 2 ] && break'; done; echo out $i"),
    ("same", "f() { eval 'echo a\nreturn 3\necho b'; echo no; }; f; echo $?"),
    ("same", "eval 'echo a\nexit 3\necho b'; echo no"),
    ("same", "eval 'echo a\nnosuchcmd_x 2>/dev/null\necho b'"),
    ("same", "trap 'echo one\nfalse\necho two' 0; exit 4"),
    ("same", "trap 'echo got\necho it' 15; kill $$; echo after"),
    ("fails", "eval 'echo first\nif'; echo after", "syntax error"),
    ("fails", "trap 'echo one\nfi' 0; echo main", "syntax error"),
]

# A backslash inside double quotes escapes only $ ` " \ and the newline, in
# a here-document only $ ` \ and the newline; before anything else it stays.
# (Our echo does not read escapes, dash's does: echo rows have none.)
BACKSLASH = [
    ("same", r'''printf "a\nb"; printf "%s\n" x "\$x" "\\" "\"" "a\\b" "\`" "\\n" "\\\n"'''),
    ("same", r'''echo "a\ b" "\$x" "\"" "\q" "\'" "\}" "\\" "\`" a\qb'''),
    ("same", 'x=" a "; printf "[%s]\\n" "\\ $x\\ " "a\\\tb" a\\ b "\\ "'),
    ("same", r'''x=; printf '%s\n' ${x:-"a\nb"} "${x:-a\nb}" ${x:-a\nb} ${x:-'a\nb'}'''),
    ("same", r'''x=; printf '%s\n' "${x:-\$y}" ${x:-\}} "${x:-a\"b}" "${x:-"\q"}"'''),
    ("same", r'''x='a\b'; printf '%s\n' "${x%\\b}" "${x#a\\}" "${x%"\b"}" ${x%\\b}'''),
    ("same", r'''printf '%s\n' "$\$" $\$ "$\q" "\$$"x "a$" "$"'''),
    ("same", r'''printf '%s\n' "$(printf 'a\nb')" "$(printf "c\nd")" "`printf 'e\\nf'`" "`printf 'g\nh'`"'''),
    ("same", r'''x="a\nb"; printf '%s\n' "$x" $x; y="\q\$"; echo "$y"'''),
    ("same", r'''case 'a\b' in "a\b") echo m;; *) echo n;; esac; case anb in "a\nb") echo m;; *) echo n;; esac'''),
    ("same", 'x=v; cat <<E\na\\nb \\$x $x\\$x \\\\ \\" \\` \\\' c\\\nd\nE'),
    ("same", "x=; cat <<E\n${x:-\"a\\nb\"} ${x:-a\\nb} '\\n' \\}\nE\ncat <<'E'\na\\nb \\$x\nE"),
    ("same", "cat <<-E\n\ta\\tb \\q\n\tE"),
]

TABLES = {
    "functions": FUNCTIONS,
    "return": RETURN,
    "lineno": LINENO,
    "substitution": SUBSTITUTION,
    "arithmetic": ARITHMETIC,
    "parameters": PARAMETERS,
    "here_docs": HERE_DOCS,
    "command": COMMAND,
    "set_u": SET_U,
    "set_x": SET_X,
    "eval_lines": EVAL_LINES,
    "backslash": BACKSLASH,
}

# Features the shell does not have yet.
PENDING = set()

# Rows of a pending feature that already pass: they use only what the
# shell has.
ALREADY = set()

# Rows of a feature that has landed, still failing for the reason given.
KNOWN = {}


def _params():
    out = []
    for feature, rows in TABLES.items():
        for i, (how, script, *message) in enumerate(rows):
            case = f"{feature}-{i}"
            marks = []
            if (feature in PENDING and case not in ALREADY) or case in KNOWN:
                marks.append(pytest.mark.xfail(strict=True,
                                               reason=KNOWN.get(case, f"{feature} not built yet")))
            out.append(pytest.param(how, script, message[0] if message else None, id=case,
                                    marks=marks))
    return out


@pytest.mark.parametrize("how,script,message", _params())
def test_same_as_dash(vk, tmp_path, how, script, message):
    mine_dir = tmp_path / "ours"
    theirs_dir = tmp_path / "dash"
    mine_dir.mkdir()
    theirs_dir.mkdir()
    mine = ours(vk, script, cwd=mine_dir)
    theirs = (bash_posix if how == "bash" else dash)(script, cwd=theirs_dir)
    if how == "fails":
        assert mine.out == theirs.out, mine.err
        assert theirs.status != 0
        assert mine.status != 0, mine.err
        assert message.encode() in mine.err.splitlines(), mine.err
        return
    assert (mine.out, mine.status) == (theirs.out, theirs.status), mine.err
    if how == "trace":
        assert mine.err == theirs.err
