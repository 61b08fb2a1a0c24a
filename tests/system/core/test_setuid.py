"""varkit installed set-uid root and run by nobody: only the applets the
table marks for it keep root; every other one runs with the caller's ids
before its main starts, also when the shell starts it."""

import os
import subprocess
import time
from pathlib import Path

NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"

PREPARE = """
mkdir -m 755 /var/s /var/s/w
chmod 777 /var/s/w
cp "$VK" /var/s/varkit && chmod 4755 /var/s/varkit
for p in quayd quayd-listen tftpd-launch; do ln -s varkit /var/s/$p; done
echo secret >/var/s/secret && chmod 600 /var/s/secret
"""


# The MIPS build runs in a user namespace with the whole id range mapped
# and a binfmt_misc of its own whose entry takes the credentials from the
# binary (flag C), so a set-uid MIPS program starts set-uid under qemu.
QEMU_REGISTER = (":qemu-mips:M::\\x7fELF\\x01\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x02\\x00\\x08:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xfe\\xff\\xff"
                 "\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff:/usr/bin/qemu-mips-static:FPC")

EMULATED_SETUP = """
while ! grep -q 65536 /proc/self/uid_map; do sleep 0.02; done
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf '%s' "$REGISTER" > /proc/sys/fs/binfmt_misc/register
mount -t tmpfs -o mode=755 tmpfs /var
ip link set lo up
"""


def run_emulated(script, env):
    p = subprocess.Popen(["unshare", "--user", "--mount", "--pid", "--fork", "--mount-proc",
                          "--net", "--propagation", "private", "--", "/bin/bash", "-c",
                          "set -e\n" + EMULATED_SETUP + script],
                         env={**env, "REGISTER": QEMU_REGISTER}, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    # The namespace's ids: all of this machine's first 65536, nobody too.
    for name in ("uid_map", "gid_map"):
        deadline = time.monotonic() + 10
        while True:
            try:
                Path(f"/proc/{p.pid}/{name}").write_text("0 0 65536\n")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
    out, err = p.communicate(timeout=120)
    return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def run_as_nobody(sandbox, vk, body):
    script = PREPARE + "set +e\n" + "\n".join(
        "echo '== %s'; %s; echo \"== rc=$?\"" % (name, cmd) for name, cmd in body)
    env = {**os.environ, "VK": vk.path}
    if vk.emulated:
        status, text, err = run_emulated(script, env)
    else:
        r = sandbox.run(["/bin/bash", "-c", script], env=env)
        status, text, err = r.status, r.text, r.err.decode(errors="replace")
    assert status == 0, err
    out, name = {}, None
    for part in text.split("== ")[1:]:
        head, _, rest = part.partition("\n")
        if head.startswith("rc="):
            out[name] = (int(head[3:]), out[name])
        else:
            name, out[name] = head, rest
    return out, err


def test_applets_not_marked_set_uid_run_as_the_caller(sandbox, vk):
    out, err = run_as_nobody(sandbox, vk, [
        ("cat", f"{NOBODY} /var/s/varkit cat /var/s/secret"),
        ("status", f"{NOBODY} /var/s/varkit cat /proc/self/status | grep -E '^(Uid|Gid|CapEff):'"),
        ("sh", f"{NOBODY} /var/s/varkit sh -c 'echo > /var/s/w/f; cat /var/s/secret'"),
        ("owner", "stat -c %u:%g /var/s/w/f"),
        ("ping", f"{NOBODY} /var/s/varkit ping -c 1 127.0.0.1"),
        ("ping6", f"{NOBODY} /var/s/varkit ping6 -c 1 ::1"),
    ])
    rc, text = out["cat"]
    assert rc == 1 and text == ""
    assert "cat: /var/s/secret: Permission denied" in err
    rc, text = out["status"]
    assert text.split("\n")[:3] == ["Uid:\t65534\t65534\t65534\t65534",
                                    "Gid:\t65534\t65534\t65534\t65534",
                                    "CapEff:\t0000000000000000"]
    # The shell runs as nobody, and so does the cat it starts (through the
    # set-uid binary again).
    assert out["sh"][1] == ""
    assert out["owner"] == (0, "65534:65534\n")
    # ping is marked set-uid: it opens its raw socket as root, then drops.
    rc, text = out["ping"]
    assert rc == 0 and "1 packets transmitted, 1 packets received" in text, err
    # ping6 is not: without root it gets no raw socket.
    assert out["ping6"][0] == 1


def test_programs_of_their_own_run_as_the_caller(sandbox, vk):
    """quayd's listener and tftpd's parent, links to the set-uid binary,
    keep none of its privilege: run by nobody they cannot bind a privileged
    port, and what they start runs as nobody."""
    out, err = run_as_nobody(sandbox, vk, [
        ("listen 21", f"{NOBODY} /var/s/quayd-listen 127.0.0.1 21 /bin/true"),
        # Bound, it would wait for a request.
        ("launch 69", f"timeout 10 {NOBODY} /var/s/tftpd-launch -n 1 127.0.0.1 /bin/true"),
        ("started", f"{NOBODY} /var/s/quayd-listen 127.0.0.1 0 /bin/grep -E '^(Uid|Gid):' "
                    "/proc/self/status"),
        ("as root", "/var/s/quayd-listen 127.0.0.1 21 /bin/true"),
    ])
    assert out["listen 21"] == (1, "")
    assert "quayd-listen: bind: Permission denied" in err
    assert out["launch 69"] == (1, "")
    assert "tftpd-launch: bind: Permission denied" in err
    rc, text = out["started"]
    assert rc == 0 and text.split("\n")[1:3] == ["Uid:\t65534\t65534\t65534\t65534",
                                                "Gid:\t65534\t65534\t65534\t65534"], text
    # The port is the namespace's own: root binds it.
    assert out["as root"] == (0, "")
