"""varkit installed set-uid root and run by nobody: only the applets the
table marks for it keep root; every other one runs with the caller's ids
before its main starts, also when the shell starts it."""

import os

import pytest

NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"

PREPARE = """
mkdir -m 755 /var/s /var/s/w
chmod 777 /var/s/w
cp "$VK" /var/s/varkit && chmod 4755 /var/s/varkit
echo secret >/var/s/secret && chmod 600 /var/s/secret
"""


def run_as_nobody(sandbox, vk, body):
    script = PREPARE + "\n".join("echo '== %s'; %s; echo \"== rc=$?\"" % (name, cmd)
                                 for name, cmd in body)
    r = sandbox.run(["/bin/bash", "-c", script], env={**os.environ, "VK": vk.path})
    assert r.status == 0, r.err
    out, parts, name = {}, r.text.split("== "), None
    for part in parts[1:]:
        head, _, rest = part.partition("\n")
        if head.startswith("rc="):
            out[name] = (int(head[3:]), out[name])
        else:
            name, out[name] = head, rest
    return out, r.err.decode(errors="replace")


def test_applets_not_marked_set_uid_run_as_the_caller(sandbox, vk):
    if vk.emulated:
        pytest.skip("a set-uid program under qemu is qemu's business")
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
