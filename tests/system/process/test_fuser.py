"""fuser against psmisc fuser in a pid, mount and network namespace: files,
directories, file systems, ports, -k and the working-directory kill -x."""

import signal

from nsdriver import run_in_sandbox


def pids(text):
    return sorted(int(x) for x in text.split())


USERS = r'''
import subprocess
f = os.path.join(TMP, "held")
open(f, "w").close()
d = os.path.join(TMP, "dir")
os.mkdir(d)
m = os.path.join(TMP, "mnt")
os.mkdir(m)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", m], check=True)
open(m + "/file", "w").close()

reader = spawn("sh", "-c", "exec sleep 1000 < " + f)
inside = spawn("sleep", "1000", cwd=d)
on_mount = spawn("sh", "-c", "exec sleep 1000 < " + m + "/file")
cwd_mount = spawn("sleep", "1000", cwd=m)
listener = spawn("python3", "-c",
    "import socket,time\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 2121)); s.listen()\n"
    "t=socket.socket(socket.AF_INET6); t.bind(('::1', 2122)); t.listen()\n"
    "open('" + TMP + "/ready', 'w').close(); time.sleep(1000)")
for p in (reader, inside, on_mount, cwd_mount):
    wait_until(lambda: started(p, "/usr/bin/sleep"), "sleep")
wait_until(lambda: os.path.exists(TMP + "/ready"), "the listener")

RESULT["pids"] = {"reader": reader.pid, "inside": inside.pid, "on_mount": on_mount.pid,
                  "cwd_mount": cwd_mount.pid, "listener": listener.pid}
for key, args in {"file": [f], "dir": [d], "mount": ["-m", m], "port": ["2121/tcp"],
                  "two": [f, d], "port6": ["2122/tcp6"]}.items():
    RESULT["ours_" + key] = vk("fuser", *args)
    # psmisc names the IPv6 table by its -6 option.
    RESULT["psmisc_" + key] = run("fuser", *(["-6", "2122/tcp"] if key == "port6" else args))
RESULT["port6_skipped"] = vk("fuser", "-4", "2122/tcp6")
RESULT["port6_kept"] = vk("fuser", "-6", "2122/tcp6")
RESULT["silent"] = vk("fuser", "-s", f)
open(TMP + "/unused", "w").close()
RESULT["none"] = vk("fuser", TMP + "/unused")
RESULT["missing"] = vk("fuser", TMP + "/missing")
RESULT["bad"] = vk("fuser", "-HUP", f)
RESULT["no_target"] = vk("fuser", "-k")
RESULT["kill"] = vk("fuser", "-k", f, "2121/tcp")
wait_until(lambda: gone(reader) and gone(listener), "the users to end")
RESULT["codes"] = [reader.returncode, listener.returncode]
RESULT["inside_alive"] = not gone(inside)
'''


def test_fuser_agrees_with_psmisc(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, USERS)
    p = r["pids"]
    expected = {
        "file": [p["reader"]],
        "dir": [p["inside"]],
        "mount": sorted([p["on_mount"], p["cwd_mount"]]),
        "port": [p["listener"]],
        "two": sorted([p["reader"], p["inside"]]),
        "port6": [p["listener"]],
    }
    for key, want in expected.items():
        ours, theirs = r["ours_" + key], r["psmisc_" + key]
        assert ours["status"] == 0, (key, ours)
        assert ours["out"].endswith(" \n") and ours["err"] == "", (key, ours)
        assert pids(ours["out"]) == want, (key, ours)
        assert pids(theirs["out"]) == want, (key, theirs)
    assert (r["port6_skipped"]["status"], r["port6_skipped"]["out"]) == (1, "")
    assert pids(r["port6_kept"]["out"]) == [p["listener"]]
    assert (r["silent"]["status"], r["silent"]["out"]) == (0, "")
    assert (r["none"]["status"], r["none"]["out"], r["none"]["err"]) == (1, "", "")
    assert r["missing"]["status"] == 1
    assert r["missing"]["err"].startswith("fuser: Could not open '")
    assert r["missing"]["err"].endswith("/missing': No such file or directory\n")
    assert (r["bad"]["status"], r["bad"]["err"]) == (1, "fuser: Unsupported option 'H'\n")
    assert r["no_target"]["status"] == 1
    assert (r["kill"]["status"], r["kill"]["out"]) == (0, "")
    assert r["codes"] == [-signal.SIGKILL] * 2
    assert r["inside_alive"]


BY_CWD = r'''
import subprocess
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/mnt"], check=True)
for d in ("/mnt/usb1/sub", "/mnt/usb10", "/mnt/usb2"):
    os.makedirs(d)
procs = {d: spawn("sleep", "1000", cwd=d)
         for d in ("/mnt/usb1", "/mnt/usb1/sub", "/mnt/usb10", "/mnt", "/mnt/usb2")}
for p in procs.values():
    wait_until(lambda: started(p, "/usr/bin/sleep"), "sleep")
# fuser's caller works under the directory too: neither it nor fuser die.
cmd, exe = vk_cmd("fuser", "-x", "/mnt/usb1/")
if exe:
    cmd = ["bash", "-c", '(exec -a fuser "$0" "$@"); echo "alive $?"', exe, *cmd[1:]]
else:
    cmd = ["sh", "-c", '"$@"; echo "alive $?"', "sh", *cmd]
caller = subprocess.run(cmd, cwd="/mnt/usb1", capture_output=True)
RESULT["caller"] = {"out": caller.stdout.decode(), "err": caller.stderr.decode()}
for d in ("/mnt/usb1", "/mnt/usb1/sub"):
    wait_until(lambda: gone(procs[d]), d)
RESULT["after_usb1"] = {d: (procs[d].poll()) for d in procs}
RESULT["mnt"] = vk("fuser", "-x", "/mnt")
wait_until(lambda: gone(procs["/mnt"]), "/mnt")
RESULT["after_mnt"] = {d: procs[d].poll() for d in procs}
'''


def test_fuser_kills_by_working_directory(vk, sandbox):
    r = run_in_sandbox(sandbox, vk, BY_CWD)
    assert r["caller"]["out"] == "alive 0\n", r["caller"]
    kill = -signal.SIGKILL
    assert r["after_usb1"] == {"/mnt/usb1": kill, "/mnt/usb1/sub": kill, "/mnt/usb10": None,
                               "/mnt": None, "/mnt/usb2": None}
    assert (r["mnt"]["status"], r["mnt"]["out"]) == (0, "")
    assert r["after_mnt"] == {"/mnt/usb1": kill, "/mnt/usb1/sub": kill, "/mnt/usb10": None,
                              "/mnt": kill, "/mnt/usb2": None}
