"""init as process 1 of fresh namespaces: time from its start to the first
respawned shell's prompt with a 20-entry table, and the peak memory of
process 1 over 1,000 respawns (it must not grow)."""

import os
import pty
import select
import shlex
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

PROMPT = b"ready> "


def box_command(root, inner):
    """unshare and a private /dev (the pty as console) and /etc."""
    q = shlex.quote
    script = "\n".join([
        "set -e",
        f"mount --rbind /dev {q(str(root / 'hostdev'))}",
        "mount -t tmpfs tmpfs /dev",
        "for n in null zero tty ptmx; do touch /dev/$n;"
        f" mount --bind {q(str(root / 'hostdev'))}/$n /dev/$n; done",
        "mkdir /dev/pts",
        f"mount --bind {q(str(root / 'hostdev'))}/pts /dev/pts",
        f"touch /dev/console; mount --bind {q(str(root / 'hostdev'))}$BOX_TTY /dev/console",
        f"umount -l {q(str(root / 'hostdev'))}",
        f"mount --bind {q(str(root / 'etc'))} /etc",
        'exec "$@"',
    ])
    return ["unshare", "--pid", "--fork", "--mount-proc", "--mount", "--ipc", "--uts", "--net",
            "--", "/bin/sh", "-c", script, "box", *inner]


def start(root, inner):
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    (root / "hostdev").mkdir(exist_ok=True)
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "CONSOLE": name, "BOX_TTY": name[4:],
           "PS1": PROMPT.decode(), "ENV": ""}
    p = subprocess.Popen(box_command(root, inner), stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=slave, env=env, start_new_session=True)
    os.close(slave)
    return p, master


def wait_for(master, data, timeout=30):
    seen = b""
    end = time.monotonic() + timeout
    while data not in seen:
        if time.monotonic() > end:
            raise RuntimeError(f"no {data!r} on the console: {seen[-200:]!r}")
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            try:
                seen += os.read(master, 65536)
            except OSError:
                pass


def init_pid(p):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True,
                         text=True).stdout.split()
    return int(out[0]) if out else None


def stop(p, master):
    pid = init_pid(p)
    if pid:
        os.kill(pid, 9)
    p.wait()
    os.close(master)


def make_root(tables):
    root = Path(tempfile.mkdtemp(prefix="c55-"))
    (root / "etc").mkdir()
    (root / "etc" / "inittab").write_text(tables)
    return root


def time_to_prompt(release, runs=10):
    lines = [f"::sysinit:/bin/true {i}" for i in range(10)]
    lines += [f"::once:/bin/true {i}" for i in range(9)]
    # The shell reads PS1 from init's environment, which it keeps.
    lines += ["::respawn:/bin/sh -i"]
    ours, theirs = [], []
    link_dir = Path(tempfile.mkdtemp(prefix="c55-links-"))
    (link_dir / "init").symlink_to(release)
    for _ in range(runs):
        for which in ("ours", "peer"):
            root = make_root("\n".join(lines) + "\n")
            inner = [str(link_dir / "init")] if which == "ours" else ["/bin/sh", "-i"]
            t0 = time.monotonic()
            p, master = start(root, inner)
            wait_for(master, PROMPT)
            (ours if which == "ours" else theirs).append(time.monotonic() - t0)
            stop(p, master)
    return statistics.median(ours), statistics.median(theirs)


def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def respawn_memory(release, entries=50, total=1000):
    root = make_root("".join(f"::respawn:/bin/true {i}\n" for i in range(entries)))
    link_dir = Path(tempfile.mkdtemp(prefix="c55-links-"))
    (link_dir / "init").symlink_to(release)
    p, master = start(root, [str(link_dir / "init")])
    pid = None
    while not pid:
        pid = init_pid(p)
    # Each round of the main loop restarts every entry once, about a second apart.
    rounds = total // entries
    time.sleep(2.5)
    early_hwm, early_rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    time.sleep(rounds - 1.5)
    late_hwm, late_rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                              text=True).stdout.split()
    stop(p, master)
    return early_hwm, late_hwm, early_rss, late_rss, len(children)


def run(ctx):
    print("init")
    if os.geteuid() != 0:
        ctx.note("init", "skipped: namespaces need root")
        return
    ours, theirs = time_to_prompt(ctx.release)
    ctx.ratio("init, 20 entries, start to shell prompt vs shell alone (median s)", ours, theirs, "s")
    early_hwm, late_hwm, early_rss, late_rss, live = respawn_memory(ctx.release)
    ctx.ratio("init peak memory after 1,000 respawns vs after 100 (KiB)", late_hwm, early_hwm, "KiB")
    ctx.ratio("init resident memory after 1,000 respawns vs after 100 (KiB)", late_rss, early_rss,
              "KiB")
    ctx.note("init peak memory after 1,000 respawns (KiB)", late_hwm)
