"""date: output formats, date texts, -r, and setting the clock.

The formats are checked against GNU date where the two are meant to agree.
Where ours differs on purpose, the test says so in its name or docstring:
the -d texts (ours: MMDDhhmm[[CC]YY][.ss] and the colon forms, GNU: free
form), two-digit years (ours: 19YY), -R -u (ours: GMT), -I above date level
(ours: %z or Z, GNU: %:z), %f, and the 200-character line.

This machine's clock is never set: every run that could set it goes through
`guarded`, which runs date in the sandbox's namespaces without the right to
set the clock (and checks that the right is really gone first).  The runs
that expect success preload a stand-in clock_settime that only records the
requested time.
"""

import errno
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import libc_strerror, run_command
from preload import preload_env, preload_path

GNU_DATE = shutil.which("date") or "/bin/date"

ZONES = [
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "NPT-5:45",
    "Asia/Tokyo",
    "America/St_Johns",
]

# (ours -d text, GNU -d text) for the same local time.
DATES = [
    ("2011.06.18-03:35:10", "2011-06-18 03:35:10"),
    ("2012.02.29-23:59:59", "2012-02-29 23:59:59"),
    ("2010.01.03-12:00:00", "2010-01-03 12:00:00"),
    ("2008.12.29-00:00:01", "2008-12-29 00:00:01"),
    ("1999.12.31-13:14:15", "1999-12-31 13:14:15"),
    ("2024.03.10-07:30:00", "2024-03-10 07:30:00"),
    ("2038.01.19-03:14:08", "2038-01-19 03:14:08"),
    ("2040.01.01-00:00", "2040-01-01 00:00:00"),
    ("2100.02.28-01:02:03", "2100-02-28 01:02:03"),
]

CONVERSIONS = ("%a %A %b %B %c %C %d %D %e %F %g %G %h %H %I %j %k %l %m %M %n %p %P %r %R "
               "%s %S %t %T %u %U %V %w %W %x %X %y %Y %z %Z %% %-d %_H %^a %#Z %010Y %-j "
               "%Ey %Od %5d %_5m %-I %^B %#b").split(" ")

# Modification times for -r (seconds since the epoch).
FILE_TIMES = [0, 951782400, 1308368110, 2147483647, 2147483648, 2208988800, 4102444800,
              -315619200]

CAP_SYS_TIME = 25

# Runs argv[2:] with the environment additions of argv[1] (JSON), but only
# when CAP_SYS_TIME is in none of this process's capability sets: a process
# it starts then cannot gain it either.
GUARD = f"""
import json, os, sys
for line in open("/proc/self/status"):
    if line.startswith("Cap") and int(line.split()[1], 16) >> {CAP_SYS_TIME} & 1:
        sys.exit(99)
env = dict(os.environ)
env.update(json.loads(sys.argv[1]))
os.execvpe(sys.argv[2], sys.argv[2:], env)
"""

DROP_SYS_TIME = ["setpriv", "--bounding-set", "-sys_time", "--inh-caps", "-all", "--"]


def ours(vk, *args, tz="UTC0", **kw):
    return vk.applet("date", *args, env={"TZ": tz}, **kw)


def gnu(*args, tz="UTC0"):
    r = run_command([GNU_DATE, *map(str, args)], env={"TZ": tz})
    assert r.status == 0, r.err
    return r.out


def gnu_epoch(text, tz="UTC0"):
    return int(gnu("-d", text, "+%s", tz=tz))


def usage_of(r):
    return r.status == 1 and b"Usage: date [OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]" in r.err


@pytest.fixture
def dated_file(tmp_path):
    def make(seconds, name="f"):
        p = tmp_path / name
        p.touch()
        os.utime(p, (seconds, seconds))
        return p
    return make


@pytest.fixture
def guarded(sandbox, vk, tmp_path):
    """guarded(*args, tz=, record_requests=False) runs `varkit date ARGS`
    without the right to set the clock; with record_requests=True the
    stand-in clock_settime is preloaded and guarded.requests() gives the
    times it was asked for.  watch=True records where a stand-in can be
    preloaded (the builds that load libraries); elsewhere the missing right
    is the witness:
    a request fails with "cannot set date"."""
    record = tmp_path / "clock-requests"
    if not vk.static:
        preload_path("clock_record")

    class Guarded:
        def __call__(self, *args, tz="UTC0", record_requests=False, watch=False, drop=True):
            extra = {}
            if record_requests or (watch and not vk.static):
                extra = preload_env(vk, "clock_record", VK_CLOCK_RECORD=str(record))
            cmd, _ = vk.command("date", *args)
            full = [*(DROP_SYS_TIME if drop else []), "/usr/bin/python3", "-c", GUARD,
                    json.dumps(extra), *cmd]
            r = sandbox.run(full, env={"TZ": tz})
            if drop:
                assert r.status != 99, "CAP_SYS_TIME was not dropped: date not run"
            return r

        def requests(self):
            if not record.exists():
                return []
            return [tuple(map(int, line.split())) for line in record.read_text().splitlines()]

    return Guarded()


# ---- formats against GNU date -------------------------------------------------

@pytest.mark.parametrize("tz", ZONES)
@pytest.mark.parametrize("ours_text,gnu_text", DATES)
def test_conversions_match_gnu(vk, tz, ours_text, gnu_text):
    # A few conversions a run: our line ends at 200 characters.
    for i in range(0, len(CONVERSIONS), 8):
        fmt = "+" + "|".join(CONVERSIONS[i:i + 8])
        r = ours(vk, "-d", ours_text, fmt, tz=tz)
        assert (r.status, r.err) == (0, b"")
        assert r.out == gnu("-d", gnu_text, fmt, tz=tz), fmt


@pytest.mark.parametrize("tz", ZONES)
@pytest.mark.parametrize("seconds", FILE_TIMES)
def test_file_time_matches_gnu(vk, dated_file, tz, seconds):
    f = dated_file(seconds)
    for args in ([], ["-u"], ["-R"], ["-I"], ["-Idate", "-u"], ["+%s|%c|%z|%Z|%G-W%V-%u"]):
        r = ours(vk, "-r", f, *args, tz=tz)
        assert (r.status, r.err) == (0, b""), args
        assert r.out == gnu("-r", f, *args, tz=tz), args


def test_now_matches_gnu(vk):
    for args in ([], ["-u"], ["-R"], ["-I"]):
        before = gnu(*args, tz="CET-1CEST,M3.5.0,M10.5.0/3")
        r = ours(vk, *args, tz="CET-1CEST,M3.5.0,M10.5.0/3")
        after = gnu(*args, tz="CET-1CEST,M3.5.0,M10.5.0/3")
        assert r.status == 0
        assert r.out in (before, after), args


def test_utc_overrides_the_zone(vk, dated_file):
    f = dated_file(1308368110)
    r = ours(vk, "-u", "-r", f, tz="EST5EDT,M3.2.0,M11.1.0")
    assert r.out == b"Sat Jun 18 03:35:10 UTC 2011\n"


ISO_LEVELS = [
    # (option, format GNU is given for the same text)
    ("-I", "%Y-%m-%d"), ("-Id", "%Y-%m-%d"), ("-Ida", "%Y-%m-%d"), ("-Idate", "%Y-%m-%d"),
    ("-Ih", "%Y-%m-%dT%H%z"), ("-Ihour", "%Y-%m-%dT%H%z"), ("-Ihours", "%Y-%m-%dT%H%z"),
    ("-Im", "%Y-%m-%dT%H:%M%z"), ("-Iminutes", "%Y-%m-%dT%H:%M%z"),
    ("-Is", "%Y-%m-%dT%H:%M:%S%z"), ("-Isec", "%Y-%m-%dT%H:%M:%S%z"),
    ("-Iseconds", "%Y-%m-%dT%H:%M:%S%z"),
]


@pytest.mark.parametrize("tz", ["NPT-5:45", "America/St_Johns"])
@pytest.mark.parametrize("option,fmt", ISO_LEVELS)
def test_iso_levels(vk, dated_file, tz, option, fmt):
    """Above date level ours writes the offset as %z (+0545) where GNU -I
    writes %:z (+05:45); the fields agree with GNU given our format."""
    f = dated_file(2208988800)
    r = ours(vk, "-r", f, option, tz=tz)
    assert (r.status, r.err) == (0, b"")
    assert r.out == gnu("-r", f, "+" + fmt, tz=tz)


@pytest.mark.parametrize("option,expected", [
    ("-I", b"2040-01-01\n"), ("-Ih", b"2040-01-01T00Z\n"), ("-Im", b"2040-01-01T00:00Z\n"),
    ("-Is", b"2040-01-01T00:00:00Z\n"),
])
def test_iso_levels_utc_end_in_z(vk, dated_file, option, expected):
    """GNU -I -u ends in +00:00; ours in Z."""
    r = ours(vk, "-u", "-r", dated_file(2208988800), option, tz="Asia/Tokyo")
    assert r.out == expected


def test_rfc2822_utc_says_gmt(vk, dated_file):
    """GNU -R -u ends in +0000; ours in GMT."""
    r = ours(vk, "-R", "-u", "-r", dated_file(1308368110), tz="Asia/Tokyo")
    assert r.out == b"Sat, 18 Jun 2011 03:35:10 GMT\n"


def test_format_beats_iso_and_rfc(vk, dated_file):
    r = ours(vk, "-R", "-Is", "-r", dated_file(1308368110), "+%H", tz="Asia/Tokyo")
    assert r.out == b"12\n"


def test_iso_beats_rfc(vk, dated_file):
    r = ours(vk, "-R", "-I", "-r", dated_file(1308368110))
    assert r.out == b"2011-06-18\n"


def test_empty_format_prints_an_empty_line(vk):
    r = ours(vk, "+")
    assert (r.status, r.out, r.err) == (0, b"\n", b"")


def test_percent_f_replaces_the_whole_format(vk, dated_file):
    """GNU has no %f."""
    r = ours(vk, "-r", dated_file(1308368110), "+%fXYZ %H")
    assert r.out == b"2011.06.18-03:35:10\n"
    r = ours(vk, "-r", dated_file(1308368110), "+X%f")
    assert r.out == b"X%f\n"


def test_gnu_only_conversions_stay_as_written(vk, dated_file):
    """%N, %q and %:z are GNU's own; the system library leaves them alone."""
    r = ours(vk, "-r", dated_file(1308368110), "+%N %q %:z")
    assert r.out == b"%N %q %:z\n"


@pytest.mark.parametrize("seconds,fmt,expected", [
    (2208988800, "%s", "2208988800"),
    (2208988800, "x%sy%-3sz", "x2208988800y2208988800z"),
    (2208988800, "%15s", "     2208988800"),
    (2208988800, "%015s", "000002208988800"),
    (2208988800, "%_015s", "000002208988800"),
    (2208988800, "%0_15s", "     2208988800"),
    (2208988800, "%15Es", "     2208988800"),
    (4102444800, "%s %Y", "4102444800 2100"),
    (-315619200, "%015s", "00000-315619200"),
    (2208988800, "%%s %E15s %O15s", "%s %E15s %O15s"),
    (2208988800, "%300s", ""),
])
def test_seconds_conversion(vk, dated_file, seconds, fmt, expected):
    """%s is the file's time, past 2038 too, padded as the system library
    pads it (GNU pads a plain %15s with zeros and puts the sign first)."""
    r = ours(vk, "-r", dated_file(seconds), "+" + fmt, tz="Asia/Tokyo")
    assert (r.status, r.out) == (0, expected.encode() + b"\n")


@pytest.mark.parametrize("fmt,expected", [
    ("x" * 200, b"x" * 200 + b"\n"),
    ("%Y" * 50, b"2011" * 50 + b"\n"),
    ("x" * 201, b"\n"),
    ("%Y" * 50 + "x", b"\n"),
    ("%c" * 100, b"\n"),
])
def test_line_limit(vk, dated_file, fmt, expected):
    """GNU has no limit; ours prints up to 200 characters, else an empty line."""
    r = ours(vk, "-r", dated_file(1308368110), "+" + fmt)
    assert (r.status, r.out) == (0, expected)


def test_write_error_is_a_failure(vk, full_device):
    cmd, exe = vk.command(argv0="date")
    with open(full_device, "wb") as full:
        r = subprocess.run(cmd, executable=exe, stdout=full, stderr=subprocess.PIPE,
                           env={"TZ": "UTC0", "LC_ALL": "C"})
    assert r.returncode == 1


# ---- date texts -----------------------------------------------------------------

BASE = 1308368110  # Sat 2011-06-18 03:35:10 UTC, the -r base of the cases below

DATE_TEXTS = [
    ("12:30", "2011-06-18 12:30:00"),
    ("12:30:45", "2011-06-18 12:30:45"),
    ("7.4-1:02", "2011-07-04 01:02:00"),
    ("7.4-1:02:03", "2011-07-04 01:02:03"),
    ("06.18-03:35:10", "2011-06-18 03:35:10"),
    ("2011.06.18-03:35", "2011-06-18 03:35:00"),
    ("2040.1.1-0:0", "2040-01-01 00:00:00"),
    ("2040.1.1-0:0:59", "2040-01-01 00:00:59"),
    ("07040102", "2011-07-04 01:02:00"),
    ("070401022040", "2040-07-04 01:02:00"),
    ("07040102.33", "2011-07-04 01:02:33"),
    ("07040102.3x", "2011-07-04 01:02:03"),
    ("070401022040.05", "2040-07-04 01:02:05"),
    ("06180335.7x", "2011-06-18 03:35:07"),
    ("061803352011", "2011-06-18 03:35:00"),
    ("0618033520110", "20110-06-18 03:35:00"),
    ("2147483647.12.31-23:59:59", "2147483647-12-31 23:59:59"),
    # Differences from GNU: two-digit years are 19YY; text after a form is
    # ignored; blanks may stand before each number.
    ("0704010299", "1999-07-04 01:02:00"),
    ("12:30junk", "2011-06-18 12:30:00"),
    ("12:30:", "2011-06-18 12:30:00"),
    (" 12: 30", "2011-06-18 12:30:00"),
    (" 7 4 1 2", "2011-07-04 01:02:00"),
]


@pytest.mark.parametrize("text,expected", DATE_TEXTS)
def test_date_texts(vk, dated_file, text, expected):
    r = ours(vk, "-r", dated_file(BASE), "-d", text, "+%Y-%m-%d %H:%M:%S")
    assert (r.status, r.err) == (0, b"")
    assert r.out == expected.encode() + b"\n"


@pytest.mark.parametrize("tz", ZONES)
def test_date_texts_are_local_time(vk, dated_file, tz):
    r = ours(vk, "-r", dated_file(BASE), "-d", "2011.06.18-03:35:10", "+%s", tz=tz)
    assert int(r.out) == gnu_epoch("2011-06-18 03:35:10", tz=tz)
    r = ours(vk, "-u", "-r", dated_file(BASE), "-d", "2011.06.18-03:35:10", "+%s", tz=tz)
    assert int(r.out) == BASE


INVALID_TEXTS = [
    "0618", "", "x", "061", "06180335.", "06180335.x", "1:x", ":", "2011.06.18-03",
    "2011-06-18 03:35", "0618033511", "11.06.18-03:35", "1969.12.31-23:59:59",
    # Fields out of range, which the conversion would roll over (as GNU
    # date, which refuses them too).
    "25:00", "24:00", "12:60", "23:59:60", "13.01-00:00", "0.10-00:00", "2011.02.29-00:00",
    "2011.2.29-0:0", "13010000", "2011.04.31-12:00", "06320000", "06182400", "06180335.60", "-1-2-3-4",
    # Numbers beyond an int.
    "99999999999:00", "0618033599999999999",
    "-2147483648.1-0:0", "-2147483000.1.1-0:0", "2011.06.18-03:35:4294967296",
]


@pytest.mark.parametrize("text", INVALID_TEXTS)
def test_invalid_date_texts(vk, dated_file, text):
    r = ours(vk, "-r", dated_file(BASE), "-d", text)
    assert (r.status, r.out) == (1, b"")
    assert r.err == f"date: invalid date `{text}'\n".encode()


# ---- errors ---------------------------------------------------------------------

def test_missing_reference_file(vk, tmp_path):
    r = ours(vk, "-r", tmp_path / "missing")
    assert (r.status, r.out) == (1, b"")
    assert r.err == f"date: File '{tmp_path}/missing' not found.\n: No such file or directory\n".encode()


@pytest.mark.parametrize("args", [
    ["-Ix"], ["-Idatex"], ["-Ihoursx"], ["-Iminutesx"], ["-Isecondsx"], ["-ID"], ["-I-"],
    ["-d", "12:30", "-d", "12:31"], ["-z"], ["-r"], ["-d"],
])
def test_usage_errors(vk, args):
    r = ours(vk, *args)
    assert usage_of(r), r.err
    assert r.out == b""


def test_reference_time_beyond_the_calendar(vk, sandbox):
    """A file time past any year an int can count: an error, not a crash.
    The file lies on the sandbox's own tmpfs /var, which keeps such times."""
    f = "/var/t/far"
    setup = (f"mkdir /var/t && : > {f} && touch -d @{2 ** 60} {f} && "
             f'[ "$(stat -c %Y {f})" = {2 ** 60} ] || {{ echo clamped >&2; exit 98; }}')
    cmd, _ = vk.command("date", "-r", f)
    r = sandbox.run(["/bin/sh", "-c", setup + '\nexec "$@"', "setup", *cmd], env={"TZ": "UTC0"})
    assert (r.status, r.out) == (1, b""), r.err
    assert r.err == f"date: {f}: {libc_strerror(errno.EOVERFLOW)}\n".encode()


# ---- setting the clock ---------------------------------------------------------

def test_guard_sees_the_right_to_set_the_clock(guarded):
    """Without the drop the guard refuses to start date: its check is live."""
    r = guarded("-d", "12:00", drop=False)
    assert r.status == 99


def now_texts():
    t = int(time.time())
    tm = time.gmtime(t)
    return t, {
        "set": time.strftime("%Y.%m.%d-%H:%M:%S", tm),
        "digits": time.strftime("%m%d%H%M%Y.%S", tm),
        "colon": time.strftime("%H:%M:%S", tm),
    }


@pytest.mark.parametrize("form", ["set", "digits", "colon"])
def test_setting_refused(guarded, form):
    """The time asked for is this moment's, so even a guard that failed
    would not move the clock by more than the test's own run."""
    t, texts = now_texts()
    args = ["-s", texts["set"]] if form == "set" else [texts[form]]
    r = guarded("-u", *args)
    assert r.status == 1
    assert r.err == b"date: cannot set date: Operation not permitted\n"
    assert r.out == gnu("-u", "-d", f"@{t}")


SET_CASES = [
    # (arguments, zone, the time GNU reads from its -d text, expected output)
    (["-s", "2011.06.18-03:35:10", "+%s"], "UTC0", "2011-06-18 03:35:10", b"1308368110\n"),
    (["061803352011.10"], "EST5EDT,M3.2.0,M11.1.0", "2011-06-18 03:35:10",
     b"Sat Jun 18 03:35:10 EDT 2011\n"),
    (["-u", "061803352011"], "NPT-5:45", "2011-06-18 03:35:00 UTC",
     b"Sat Jun 18 03:35:00 UTC 2011\n"),
    (["-s", "2040.01.01-00:00", "-Is"], "Asia/Tokyo", "2040-01-01 00:00:00",
     b"2040-01-01T00:00:00+0900\n"),
    (["-u", "-s", "2100.01.01-00:00:00", "+"], "UTC0", "2100-01-01 00:00:00", b"\n"),
    (["2106.02.07-06:28:16"], "UTC0", "2106-02-07 06:28:16", b"Sun Feb  7 06:28:16 UTC 2106\n"),
    (["-r", "{file}", "12:30"], "UTC0", "2011-06-18 12:30:00", b"Sat Jun 18 12:30:00 UTC 2011\n"),
    (["-s", "7.4-1:02:03", "-r", "{file}", "+%F %T"], "UTC0", "2011-07-04 01:02:03",
     b"2011-07-04 01:02:03\n"),
]


@pytest.mark.parametrize("args,tz,gnu_text,expected", SET_CASES)
def test_setting_requests_the_time(guarded, dated_file, args, tz, gnu_text, expected):
    f = dated_file(BASE)
    args = [str(f) if a == "{file}" else a for a in args]
    r = guarded(*args, tz=tz, record_requests=True)
    assert (r.status, r.err, r.out) == (0, b"", expected)
    assert guarded.requests() == [(0, gnu_epoch(gnu_text, tz=tz), 0)]


@pytest.mark.parametrize("args", [
    ["0618"], ["-s", "x"], ["0618033511"], ["-s", "06180335."], ["99999999999:00"],
    ["-d", "12:30", "-s", "12:30"], ["-s", "12:30", "-s", "12:31"], ["-s", "12:30", "-Ix"],
])
def test_refused_texts_never_reach_the_clock(guarded, args):
    r = guarded(*args, watch=True)
    assert r.status == 1
    assert r.out == b""
    assert b"invalid date `" in r.err or b"Usage: date " in r.err
    assert b"cannot set date" not in r.err
    assert guarded.requests() == []


def test_operand_after_d_is_not_a_time_to_set(guarded):
    r = guarded("-d", "2011.06.18-03:35", "061803352040", watch=True)
    assert (r.status, r.out) == (0, b"Sat Jun 18 03:35:00 UTC 2011\n")
    assert guarded.requests() == []
