"""ls: order, long form, columns, indicators and colours.

Where the formats agree, runs are compared with GNU ls (LC_ALL=C, TZ=UTC0,
output not a terminal).  Where ours deliberately differs, the test checks
our behaviour and its name says so.
"""

import datetime
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import BASE_ENV, run_command

GNU_LS = "/bin/ls"
BASE = 1_600_000_000  # 2020-09-13 12:26:40 UTC


def ls(vk, *args, cwd=None, **kw):
    return vk.applet("ls", *args, cwd=cwd, **kw)


def gnu(*args, cwd=None):
    return run_command([GNU_LS, *[str(a) for a in args]], cwd=cwd)


def in_sandbox(sandbox, vk, setup, *args, **kw):
    """Runs the shell text `setup` in the sandbox, then our ls with args."""
    cmd, _ = vk.command("ls", *args)
    return sandbox.run(["/bin/sh", "-c", setup + '\nexec "$@"', "setup", *cmd], **kw)


def tokens(out, drop_total=True):
    """The lines of a long listing as lists of fields (the two programs pad
    their columns differently)."""
    lines = out.decode().splitlines()
    if drop_total:
        lines = [line for line in lines if not line.startswith("total ")]
    return [line.split() for line in lines]


def date_of(t, recent):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    tail = f"{d:%H:%M}" if recent else f" {d.year}"
    return f"{d:%b} {d.day:2d} {tail}"


# ---- order: a table of runs against GNU ls -----------------------------------

@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """Files with distinct and tied sizes and times, hidden files, a tree
    for -R and a link to a directory."""
    root = tmp_path_factory.mktemp("ls-tree")
    # name: size, modification and access time (thousands of seconds after BASE)
    files = {"alpha": (300, 5, 9), "beta": (10, 3, 1), "Gamma": (300, 7, 2),
             "delta.txt": (0, 1, 8), ".hidden": (50, 9, 3), "epsilon": (4096, 2, 5),
             "_x": (7, 3, 4), "zeta.a": (1, 8, 7)}
    for name, (size, m, a) in files.items():
        (root / name).write_bytes(b"x" * size)
    for sub in ("d1/sub/deeper", "d1/.hid", "d2"):
        (root / sub).mkdir(parents=True)
    for f in ("d1/f", "d1/sub/g", "d1/.h", "d1/sub/deeper/h", "d2/z"):
        (root / f).write_bytes(b"y" * len(f))
    os.symlink("d1", root / "linkdir")
    for name, (size, m, a) in files.items():
        os.utime(root / name, (BASE + a * 1000, BASE + m * 1000))
    # Change times in an order of their own (not the names' order).
    for name in ("epsilon", "alpha", ".hidden", "zeta.a", "beta", "_x", "Gamma", "delta.txt"):
        os.chmod(root / name, 0o644)
        time.sleep(0.02)
    return root


# (our arguments, GNU's arguments)
SAME_ORDER = [
    ([], []),
    (["-S"], ["-S"]),
    (["-Sr"], ["-Sr"]),
    (["-t"], ["-t"]),
    (["-tr"], ["-tr"]),
    (["-u"], ["-u"]),
    (["-ur"], ["-ur"]),
    (["-c"], ["-c"]),
    (["-cr"], ["-cr"]),
    (["-r"], ["-r"]),
    (["-a"], ["-a"]),
    (["-A"], ["-A"]),
    (["-ar"], ["-ar"]),
    (["-A", "-S", "-r"], ["-A", "-S", "-r"]),
    (["-a", "-t"], ["-a", "-t"]),
    (["-1"], ["-1"]),
    (["-k"], []),
    (["-R"], ["-R"]),
    (["-aR"], ["-aR"]),
    (["-R", "-r", "-S"], ["-R", "-r", "-S"]),
    (["-R", "d1"], ["-R", "d1"]),
    (["-L", "-R"], ["-L", "-R"]),
    (["-d"], ["-d"]),
    (["-d", "d1", "alpha", "d2"], ["-d", "d1", "alpha", "d2"]),
    (["-dR"], ["-d"]),
    (["d1", "alpha", "d2", "beta"], ["d1", "alpha", "d2", "beta"]),
    (["-r", "d1", "alpha", "d2", "beta"], ["-r", "d1", "alpha", "d2", "beta"]),
    (["-S", "epsilon", "beta", "alpha"], ["-S", "epsilon", "beta", "alpha"]),
    (["d2"], ["d2"]),
    (["-d", "linkdir", "d1"], ["-d", "linkdir", "d1"]),
]


@pytest.mark.parametrize("ours,theirs", SAME_ORDER, ids=lambda a: " ".join(a) or "plain")
def test_order_matches_gnu(vk, tree, ours, theirs):
    mine, peer = ls(vk, *ours, cwd=tree), gnu(*theirs, cwd=tree)
    assert (mine.status, mine.err) == (0, b"")
    assert mine.out == peer.out


@pytest.fixture(scope="module")
def awkward(tmp_path_factory):
    """Names that share long prefixes, end at or near 16 bytes, or hold
    bytes above 0x7f; times before 1970 and far after 2038."""
    root = tmp_path_factory.mktemp("ls-names")
    names = [b"a" * 20 + b"b", b"a" * 20 + b"a", b"a" * 20, b"a" * 16, b"a" * 15, b"a" * 17,
             b"abc", b"abcd", b"ab", b"\xc3\xa9t\xc3\xa9", b"\xff", b"\x7f", b"Z", b"-dash",
             b"0123456789abcdefX", b"0123456789abcdefW", b"0123456789abcdef"]
    times = [-86400 * 400, 4_102_444_800, 0, -1, 1, BASE, BASE + 1]
    for i, n in enumerate(names):
        p = os.path.join(os.fsencode(root), n)
        with open(p, "wb") as f:
            f.write(b"x" * (i * 37 % 11))
        t = times[i % len(times)]
        os.utime(p, ns=(t * 10**9 + i, t * 10**9 + (i % 3)))
    return root


@pytest.mark.parametrize("args", [[], ["-r"], ["-S"], ["-Sr"], ["-t"], ["-tr"], ["-u"]],
                         ids=lambda a: " ".join(a) or "plain")
def test_order_of_awkward_names_matches_gnu(vk, awkward, args):
    mine, peer = ls(vk, *args, cwd=awkward), gnu(*args, cwd=awkward)
    assert mine.status == 0
    assert mine.out == peer.out


# Our option handling differs from GNU's on purpose: options take effect in
# the order of the option letters "Cadil1gnsxAkcetuSXrvFpLR", not of the
# command line, -c and -u always choose the sort key, -X and -v sort by name,
# -x leaves the style alone and clears the dot-file bits given before it in
# that order, and a link to a directory on the command line is listed as a
# link.
DIFFERENT_ORDER = [
    ("extension sort is name sort", ["-X"], []),
    ("version sort is name sort", ["-v"], []),
    ("S comes after t in the option letters", ["-S", "-t"], ["-S"]),
    ("S comes after t, in either order", ["-t", "-S"], ["-S"]),
    ("u comes after c in the option letters", ["-u", "-c"], ["-u"]),
    ("c wins over a later S", ["-c", "-S"], ["-c"]),
    ("x keeps one per line off a terminal and drops -a", ["-a", "-x"], ["-1"]),
    ("A after x still shows hidden files", ["-x", "-A"], ["-1", "-A"]),
    ("a link operand is not followed", ["linkdir"], ["-d", "linkdir"]),
]


@pytest.mark.parametrize("why,ours,theirs", DIFFERENT_ORDER, ids=[c[0] for c in DIFFERENT_ORDER])
def test_order_where_we_differ_from_gnu(vk, tree, why, ours, theirs):
    mine, peer = ls(vk, *ours, cwd=tree), gnu(*theirs, cwd=tree)
    assert mine.status == 0
    assert mine.out == peer.out


def test_time_options_sort_even_in_long_form(vk, tree):
    """GNU sorts ls -lc and ls -lu by name; ours by the time shown, like
    ls -lct and ls -lut.  ls -lcu uses the access time."""
    for ours, theirs in ((["-lc"], ["-lct"]), (["-lu"], ["-lut"]), (["-lcu"], ["-lut"]),
                         (["-lur"], ["-lutr"])):
        mine = [line[-1] for line in tokens(ls(vk, *ours, cwd=tree).out)]
        peer = [line[-1] for line in tokens(gnu(*theirs, cwd=tree).out)]
        assert mine == peer, ours
        assert mine != sorted(mine)


# ---- long form ------------------------------------------------------------------

@pytest.mark.parametrize("ours,theirs", [
    (["-l"], ["-l"]),
    (["-ln"], ["-ln"]),
    (["-li"], ["-li"]),
    (["-ls"], ["-ls"]),
    (["-lS", "-r"], ["-lS", "-r"]),
    (["-i"], ["-i"]),
    (["-s"], ["-s"]),
    (["-le"], ["-l", "--time-style=+%a %b %e %H:%M:%S %Y"]),
    (["-lue"], ["-lut", "--time-style=+%a %b %e %H:%M:%S %Y"]),
    (["-lL"], ["-lL"]),
    (["-l", "d1", "alpha"], ["-l", "d1", "alpha"]),
])
def test_long_fields_match_gnu(vk, tree, ours, theirs):
    """Field by field: GNU pads its columns to the widest entry, and adds a
    total line; the fields themselves agree."""
    mine, peer = ls(vk, *ours, cwd=tree), gnu(*theirs, cwd=tree)
    assert (mine.status, mine.err) == (0, b"")
    assert tokens(mine.out) == tokens(peer.out)


@pytest.mark.parametrize("zone, winter, summer", [
    ("EST5EDT,M3.2.0,M11.1.0", "16:20:00", "21:46:40"),
    ("<+0530>-5:30", "02:50:00", "07:16:40"),
    ("UTC0", "21:20:00", "01:46:40"),
])
def test_times_follow_tz_among_other_variables(vk, tmp_path, zone, winter, summer):
    """Times in winter and in summer are shown in the zone TZ names, with
    TZ between many other variables (one of them with TZ= in its value)."""
    for name, t in {"winter": 1_578_000_000, "summer": 1_594_000_000}.items():
        (tmp_path / name).write_bytes(b"")
        os.utime(tmp_path / name, (t, t))
    env = {f"V{i:02d}": "v" * 60 for i in range(40)}
    env.update({"TZ": zone, "ZONE_TOO": "TZ=UTC0", "V99": "last"})
    mine = ls(vk, "-le", tmp_path, env=env)
    peer = run_command([GNU_LS, "-l", "--time-style=+%a %b %e %H:%M:%S %Y", str(tmp_path)],
                       env=env)
    assert (mine.status, mine.err) == (0, b"")
    assert tokens(mine.out) == tokens(peer.out)
    shown = {line[-1]: line[8] for line in tokens(mine.out)}
    assert shown == {"winter": winter, "summer": summer}


PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
          "alice:x:1234:1234::/:/bin/sh\n"
          "averyverylongname:x:1235:1236::/:/bin/sh\n")
GROUP = ("root:x:0:\n"
         "staff:x:1234:\n"
         "averyverylonggroup:x:1236:\n")


def own_accounts(sandbox):
    """The sandbox's names for ids come from PASSWD and GROUP."""
    sandbox.etc("passwd", PASSWD)
    sandbox.etc("group", GROUP)


LONG_SETUP = f"""
mkdir /var/t && cd /var/t
printf 'twelve bytes' > f1 && chown 1234:1234 f1
printf 'x' > f2 && chown 1235:1236 f2 && chmod 4755 f2
: > f3 && chown 4242:4343 f3 && chmod 640 f3
ln -s f1 link
mknod -m 644 bdev b 8 1
mknod -m 666 cdev c 4 64
mkdir sub
for f in f1 f2 f3 link bdev cdev sub; do touch -h -d @{BASE} $f; done
"""


def test_long_form_owners_devices_and_links(vk, sandbox):
    own_accounts(sandbox)
    r = in_sandbox(sandbox, vk, LONG_SETUP, "-l", "/var/t")
    assert (r.status, r.err) == (0, b"")
    assert r.text == (
        "brw-r--r--    1 root     root       8,   1 Sep 13  2020 bdev\n"
        "crw-rw-rw-    1 root     root       4,  64 Sep 13  2020 cdev\n"
        "-rw-r--r--    1 alice    staff          12 Sep 13  2020 f1\n"
        "-rwsr-xr-x    1 averyver averyver        1 Sep 13  2020 f2\n"
        "-rw-r-----    1 4242     4343            0 Sep 13  2020 f3\n"
        "lrwxrwxrwx    1 root     root            2 Sep 13  2020 link -> f1\n"
        "drwxr-xr-x    2 root     root           40 Sep 13  2020 sub\n")


def test_long_form_numeric_ids_and_full_time(vk, sandbox):
    own_accounts(sandbox)
    r = in_sandbox(sandbox, vk, LONG_SETUP, "-lne", "/var/t/f2", "/var/t/f3", "/var/t/cdev")
    assert (r.status, r.err) == (0, b"")
    assert r.text == (
        "crw-rw-rw-    1 0        0          4,  64 Sun Sep 13 12:26:40 2020 /var/t/cdev\n"
        "-rwsr-xr-x    1 1235     1236            1 Sun Sep 13 12:26:40 2020 /var/t/f2\n"
        "-rw-r-----    1 4242     4343            0 Sun Sep 13 12:26:40 2020 /var/t/f3\n")


def test_long_then_one_per_line_drops_owner_and_group(vk, tree):
    """Unlike GNU: -1 comes after l in the option letters and ends the long
    style; the fields of -l stay, but owner and group go."""
    r = ls(vk, "-l", "-1", "alpha", "linkdir", cwd=tree)
    assert r.status == 0
    lines = r.text.splitlines()
    assert lines[0] == "-rw-r--r--    1       300 Sep 13  2020 alpha"
    assert lines[1].startswith("lrwxrwxrwx    1         2 ") and lines[1].endswith(" linkdir -> d1")


def test_long_name_and_unknown_id_are_cut_and_numeric_on_every_build(vk, sandbox):
    """Ids above 2^31 are shown as the system's unsigned values, also where
    a long has 32 bits."""
    own_accounts(sandbox)
    setup = "mkdir /var/t && : > /var/t/f && chown 3000000000:4000000000 /var/t/f"
    r = in_sandbox(sandbox, vk, setup, "-l", "/var/t/f")
    assert r.status == 0
    # A number is never cut: a cut one would read as another id.
    assert r.text.split()[2:4] == ["3000000000", "4000000000"]
    r = in_sandbox(sandbox, vk, setup, "-ln", "/var/t/f")
    assert r.text.split()[2:4] == ["3000000000", "4000000000"]


def test_names_are_looked_up_once_per_id(vk, tmp_path):
    """The account files are read as often for 300 files of one owner as
    for one file."""
    if vk.emulated:
        pytest.skip("strace sees the emulator's calls, not the program's")
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")

    def opens(d):
        cmd, exe = vk.command("ls", "-l", d)
        trace = tmp_path / "trace"
        env = dict(BASE_ENV, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", str(trace), *cmd],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        assert r.returncode == 0
        text = trace.read_text()
        return text.count('"/etc/passwd"'), text.count('"/etc/group"')

    many = make(tmp_path / "many", [f"f{i:03d}" for i in range(300)])
    one = make(tmp_path / "one", ["f"])
    assert opens(many) == opens(one)


def test_large_sparse_file_and_dates_after_2038(vk, tmp_path, sandbox):
    d = tmp_path / "d"
    d.mkdir()
    big = d / "big"
    with open(big, "wb") as f:
        f.truncate(5 << 30)
    late = d / "late"
    late.write_bytes(b"")
    t2100 = 4_102_444_800  # 2100-01-01 00:00:00 UTC
    os.utime(late, (t2100, t2100))
    os.utime(big, (BASE, BASE))
    own_accounts(sandbox)
    r = in_sandbox(sandbox, vk, ":", "-ls", big, late)
    assert (r.status, r.err) == (0, b"")
    assert r.text == (
        f"   0 -rw-r--r--    1 root     root    5368709120 Sep 13  2020 {big}\n"
        f"   0 -rw-r--r--    1 root     root            0 Jan  1  2100 {late}\n")
    r = ls(vk, "-le", late)
    assert "0 Fri Jan  1 00:00:00 2100 " in r.text
    r = ls(vk, "-S", "-1", d)
    assert r.text == "big\nlate\n"


def test_time_ctime_cannot_show_is_printed_as_a_number(vk, sandbox):
    """A year beyond what ctime can write: the seconds in its place, as GNU
    ls does, instead of a crash."""
    setup = "mkdir /var/t && : > /var/t/far && touch -d @4611686018427387904 /var/t/far"
    r = in_sandbox(sandbox, vk, setup, "-l", "/var/t/far")
    assert (r.status, r.err) == (0, b"")
    assert r.text.endswith(" 0 4611686018427387904 /var/t/far\n")
    r = in_sandbox(sandbox, vk, setup, "-le", "/var/t/far")
    assert r.text.endswith("0      4611686018427387904 /var/t/far\n")
    r = in_sandbox(sandbox, vk, setup, "-lt", "/var/t")
    assert r.text.endswith(" 4611686018427387904 far\n")


def test_years_of_other_lengths_are_shown_whole(vk, sandbox):
    """ctime writes the year with as many digits as it has: year 10000 is
    not cut to 1000, and a year before 1000 does not pull the newline into
    the line."""
    times = {"y10000": 253402300800, "y0": -62167219200, "y-1": -62198755200,
             "y999": -30641760000}
    setup = "mkdir /var/t && cd /var/t\n" + "".join(
        f": > {n} && touch -d @{t} {n}\n" for n, t in times.items())
    own_accounts(sandbox)
    r = in_sandbox(sandbox, vk, setup, "-l", "/var/t")
    assert (r.status, r.err) == (0, b"")
    prefix = "-rw-r--r--    1 root     root            0 "
    assert r.text.splitlines() == [prefix + tail for tail in (
        "Jan  1    -1 y-1", "Jan  1     0 y0", "Jan  1  10000 y10000", "Jan  1   999 y999")]
    r = in_sandbox(sandbox, vk, setup, "-le", "/var/t")
    assert r.text.splitlines() == [prefix + tail for tail in (
        "  Fri Jan  1 00:00:00 -1 y-1", "   Sat Jan  1 00:00:00 0 y0",
        "Sat Jan  1 00:00:00 10000 y10000", " Tue Jan  1 00:00:00 999 y999")]


def test_date_column_half_year_and_near_future(vk, tmp_path):
    """Ours shows the time of day for times less than 15768000 s old and
    less than 900 s ahead; GNU uses a longer half year (15778476 s) and
    shows the year for any time in the future."""
    now = int(time.time())
    cases = {
        "recent": (now - 100 * 86400, True),
        "old": (now - 200 * 86400, False),
        "between_half_years": (now - 15_772_000, False),
        "ahead_10_min": (now + 600, True),
        "ahead_16_min": (now + 960, False),
    }
    for name, (t, _) in cases.items():
        (tmp_path / name).write_bytes(b"")
        os.utime(tmp_path / name, (t, t))
    r = ls(vk, "-l", tmp_path)
    assert r.status == 0
    got = {line[-1]: " ".join(line[5:8]) for line in tokens(r.out)}
    for name, (t, recent) in cases.items():
        assert got[name] == " ".join(date_of(t, recent).split()), name
    peer = {line[-1]: " ".join(line[5:8]) for line in tokens(gnu("-l", tmp_path).out)}
    assert peer["between_half_years"] != got["between_half_years"]
    assert peer["ahead_10_min"] != got["ahead_10_min"]


# ---- columns ---------------------------------------------------------------------

def make(path, names):
    path.mkdir(exist_ok=True)
    for n in names:
        (path / n).write_bytes(b"")
    return path


def test_columns_fill_down_then_across(vk, tmp_path):
    d = make(tmp_path / "d", [f"name-{i:02d}-abcdefghijk" for i in range(10)])
    # Width 19 + 2 = 21: three columns of up to four rows.
    r = ls(vk, "-C", d)
    assert (r.status, r.err) == (0, b"")
    assert r.text == (
        "name-00-abcdefghijk  name-04-abcdefghijk  name-08-abcdefghijk\n"
        "name-01-abcdefghijk  name-05-abcdefghijk  name-09-abcdefghijk\n"
        "name-02-abcdefghijk  name-06-abcdefghijk\n"
        "name-03-abcdefghijk  name-07-abcdefghijk\n")
    r = ls(vk, "-C", "-x", d)
    assert r.text == (
        "name-00-abcdefghijk  name-01-abcdefghijk  name-02-abcdefghijk\n"
        "name-03-abcdefghijk  name-04-abcdefghijk  name-05-abcdefghijk\n"
        "name-06-abcdefghijk  name-07-abcdefghijk  name-08-abcdefghijk\n"
        "name-09-abcdefghijk\n")


def test_columns_short_names_one_row(vk, tmp_path):
    d = make(tmp_path / "d", ["one", "two", "three", "four", "five"])
    r = ls(vk, "-C", d)
    assert r.text == "five   four   one    three  two\n"
    # Names wider than 38 leave room for one column only.
    d2 = make(tmp_path / "d2", ["a" * 39, "b"])
    assert ls(vk, "-C", d2).text == "a" * 39 + "\nb\n"
    d3 = make(tmp_path / "d3", ["a" * 38, "b"])
    assert ls(vk, "-C", d3).text == "a" * 38 + "  b\n"


def test_columns_count_inode_and_block_fields(vk, tmp_path):
    d = make(tmp_path / "d", ["aa", "bb", "cc"])
    # Width 2 + 5 + 2 = 9.
    assert ls(vk, "-C", "-s", d).text == "   0 aa     0 bb     0 cc\n"
    # Width 2 + 8 + 2 = 12.
    fields = [f"{os.lstat(d / n).st_ino:7d} {n}" for n in ("aa", "bb", "cc")]
    assert all(len(f) <= 12 for f in fields)
    assert ls(vk, "-C", "-i", d).text == fields[0].ljust(12) + fields[1].ljust(12) + fields[2] + "\n"


def test_entry_wider_than_its_column_gets_no_padding(vk, tmp_path):
    """A block count of seven digits makes an entry wider than the width
    the column was given: the next one follows at once, and no negative
    count of blanks is ever written."""
    d = tmp_path / "d"
    d.mkdir()
    with open(d / "big", "wb") as f:
        try:
            os.posix_fallocate(f.fileno(), 0, 1 << 30)
        except OSError:
            pytest.skip("no preallocation on this file system")
    (d / "c").write_bytes(b"")
    blocks = os.stat(d / "big").st_blocks // 2
    assert blocks >= 1_000_000
    r = ls(vk, "-C", "-s", d)
    assert (r.status, r.err) == (0, b"")
    # Width 3 + 5 + 2 = 10; "NNNNNNN big" takes 11.
    assert r.text == f"{blocks} big   0 c\n"
    r = ls(vk, "-C", "-s", "-x", d)
    assert r.text == f"{blocks} big   0 c\n"


def test_one_per_line_off_a_terminal(vk, tmp_path):
    d = make(tmp_path / "d", ["b", "a", "c"])
    assert ls(vk, d).out == b"a\nb\nc\n"
    # -x alone leaves the style automatic: one per line off a terminal.
    assert ls(vk, "-x", d).out == b"a\nb\nc\n"


# ---- indicators and colours -----------------------------------------------------------

@pytest.fixture
def kinds(tmp_path):
    d = tmp_path / "k"
    d.mkdir()
    (d / "dir").mkdir()
    (d / "exe").write_bytes(b"")
    os.chmod(d / "exe", 0o755)
    (d / "file").write_bytes(b"")
    os.mkfifo(d / "fifo")
    os.symlink("file", d / "link")
    os.symlink("dir", d / "ldir")
    os.symlink("nowhere", d / "dang")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(d / "sock"))
    s.close()
    for p in d.iterdir():
        os.utime(p, (BASE, BASE), follow_symlinks=False)
    return d


def test_type_indicators(vk, kinds):
    r = ls(vk, "-F", kinds)
    assert r.text == "dang@\ndir/\nexe*\nfifo|\nfile\nldir@\nlink@\nsock=\n"
    # Unlike GNU, -p marks executables too: the mark is on from the start.
    assert ls(vk, "-p", kinds).text == r.text
    # -x clears the mark; -F, later in the option letters, sets it again.
    assert ls(vk, "-x", "-p", kinds).text == r.text.replace("exe*", "exe")
    assert ls(vk, "-x", "-F", kinds).text == r.text
    assert ls(vk, kinds).text == "dang\ndir\nexe\nfifo\nfile\nldir\nlink\nsock\n"


def test_long_form_indicators_follow_link_targets(vk, kinds):
    r = ls(vk, "-lF", kinds)
    names = [" ".join(line[8:]) for line in tokens(r.out)]
    # A link's indicator is its target's when the target exists.
    assert names == ["dang -> nowhere@", "dir/", "exe*", "fifo|", "file", "ldir -> dir/",
                     "link -> file", "sock="]


def test_follow_links_lists_their_targets(vk, kinds):
    r = ls(vk, "-lL", kinds / "ldir", kinds / "link")
    lines = r.text.splitlines()
    assert lines[0].startswith("-rw-r--r--") and lines[0].endswith(f" {kinds}/link")
    assert lines[1:3] == ["", f"{kinds}/ldir:"]
    r = ls(vk, "-L", kinds)
    assert r.status == 1
    assert r.err == f"ls: {kinds}/dang: No such file or directory\n".encode()
    assert "dang" not in r.text and "ldir\n" in r.text


def esc(bold, colour, text):
    return f"\x1b[{bold};{colour}m{text}\x1b[0m"


def test_colours_on_a_terminal(vk, kinds):
    r = ls(vk, cwd=kinds, tty=True)
    assert r.status == 0
    # Columns by default on a terminal: width 4 + 2.
    names = [esc(1, 36, "dang"), esc(1, 34, "dir"), esc(1, 32, "exe"), esc(0, 35, "fifo"),
             esc(0, 0, "file"), esc(1, 36, "ldir"), esc(1, 36, "link"), esc(1, 35, "sock")]
    widths = [4, 3, 3, 4, 4, 4, 4, 4]
    line = ""
    for i, (n, w) in enumerate(zip(names, widths)):
        line += n + (" " * (6 - w) if i < len(names) - 1 else "")
    assert r.out.decode() == line + "\r\n"


def test_colours_of_link_targets(vk, kinds):
    r = ls(vk, "-l", "dang", "ldir", "link", cwd=kinds, tty=True)
    lines = r.out.decode().split("\r\n")
    # A dangling link's target takes the link's colour.
    assert lines[0].endswith(esc(1, 36, "dang") + " -> " + esc(1, 36, "nowhere"))
    assert lines[1].endswith(esc(1, 36, "ldir") + " -> " + esc(1, 34, "dir"))
    assert lines[2].endswith(esc(1, 36, "link") + " -> " + esc(0, 0, "file"))
    r = ls(vk, "-p", "-1", "dir", "exe", cwd=kinds, tty=True)
    assert r.out.decode() == esc(1, 32, "exe") + "*\r\n\r\ndir:\r\n"


def test_colours_with_follow_take_the_link_itself(vk, kinds):
    r = ls(vk, "-L", "-1", "-d", "ldir", cwd=kinds, tty=True)
    assert r.out.decode() == esc(1, 36, "ldir") + "\r\n"


# ---- operands, headers and failures ---------------------------------------------------------

def test_headers_for_several_operands(vk, tmp_path):
    make(tmp_path / "d1", ["x"])
    make(tmp_path / "d2", ["y"])
    (tmp_path / "f").write_bytes(b"")
    r = ls(vk, "d2", "d1", cwd=tmp_path)
    assert r.text == "d1:\nx\n\nd2:\ny\n"
    r = ls(vk, "d1", "f", cwd=tmp_path)
    assert r.text == "f\n\nd1:\nx\n"


def test_missing_operand_is_reported_and_the_rest_listed(vk, tmp_path):
    make(tmp_path / "d1", ["x"])
    r = ls(vk, "nosuch", "d1", cwd=tmp_path)
    assert r.status == 1
    assert r.err == b"ls: nosuch: No such file or directory\n"
    # The missing operand is dropped, so d1 is the first output.
    assert r.text == "d1:\nx\n"


def test_unreadable_directories_and_entries(vk, sandbox):
    """As an unprivileged user: a directory that cannot be opened, and one
    that can be read but not searched (its entries cannot be examined)."""
    setup = """
mkdir -p /var/t/closed /var/t/noexec /var/t/open
: > /var/t/noexec/a && : > /var/t/noexec/b && : > /var/t/open/c
chmod 000 /var/t/closed && chmod 444 /var/t/noexec
"""
    cmd, _ = vk.command("ls", "-R", "/var/t")
    r = sandbox.run(["/bin/sh", "-c", setup + 'exec "$@"', "setup", "setpriv", "--reuid=65534",
                     "--regid=65534", "--clear-groups", "--", *cmd])
    assert r.status == 1
    assert r.text == ("/var/t:\nclosed\nnoexec\nopen\n\n/var/t/closed:\n\n/var/t/noexec:\n"
                      "\n/var/t/open:\nc\n")
    assert sorted(r.err.decode().splitlines()) == [
        "ls: /var/t/closed: Permission denied",
        "ls: /var/t/noexec/a: Permission denied",
        "ls: /var/t/noexec/b: Permission denied",
    ]


def test_bad_option_prints_usage(vk):
    r = ls(vk, "-z")
    assert r.status == 1
    assert b"Usage: ls [-1AacCdeFilnpLRrSstuvxXk] [filenames...]\n\nList directory contents\n" in r.err


def test_write_failure_is_reported(vk, tmp_path, full_device):
    make(tmp_path / "d", [f"f{i}" for i in range(2000)])
    cmd, exe = vk.command(tmp_path / "d", argv0="ls")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1
    assert r.stderr == b"ls: standard output: No space left on device\n"


@pytest.mark.parametrize("args,examined", [
    ([], False), (["-1"], False), (["-R"], False), (["-r"], False),
    (["-l"], True), (["-F"], True), (["-t"], True), (["-S"], True), (["-L"], True),
])
def test_entries_are_examined_only_when_the_output_needs_it(vk, tmp_path, args, examined):
    """Names alone (and -R, which the entry type answers) need no stat per
    entry; the long form, marks, time and size orders and -L do."""
    if vk.emulated:
        pytest.skip("strace sees the emulator's calls, not the program's")
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    d = make(tmp_path / "d", [f"f{i:03d}" for i in range(200)])
    cmd, _ = vk.command("ls", *args, d)
    trace = tmp_path / "trace"
    env = dict(BASE_ENV, ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run(["strace", "-f", "-e", "trace=newfstatat,statx,lstat,stat", "-o", str(trace), *cmd],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert r.returncode == 0
    calls = trace.read_text().count('"f1')
    assert (calls >= 100) == examined, calls
