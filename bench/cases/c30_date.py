"""date: one formatted line from a file's time, and from a date text."""

import os

from lib import hyperfine, peak_kib


def run(ctx):
    print("date")
    ref = ctx.work / "date-ref"
    ref.touch()
    os.utime(ref, (2208988800, 2208988800))
    fmt = "+%a %b %e %H:%M:%S %Z %Y|%s|%G-W%V-%u"
    env = "env LC_ALL=C TZ=CET-1CEST,M3.5.0,M10.5.0/3"
    ours, theirs = hyperfine([f"{env} {ctx.link('date')} -r {ref} '{fmt}'",
                              f"{env} /bin/date -r {ref} '{fmt}'"], runs=500, warmup=20)
    ctx.ratio("date -r FILE +FORMAT (median s)", ours, theirs, "s")
    ours, theirs = hyperfine([f"{ctx.link('date')} -u -d 2040.01.01-00:00 -Is",
                              "/bin/date -u -d '2040-01-01 00:00' -Is"], runs=500, warmup=20)
    ctx.ratio("date -d TEXT -Is (median s)", ours, theirs, "s")
    ctx.ratio("date peak memory (KiB)", peak_kib([ctx.link("date"), "-r", str(ref)]),
              peak_kib(["/bin/date", "-r", str(ref)]), "KiB")
