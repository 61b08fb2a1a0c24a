"""The sandbox the system tests run privileged applets in: its own pids,
mounts, network, IPC and host name, a private /var and flash, /etc
overlays, and a terminal when asked."""

import os


def test_sandbox_is_isolated(sandbox):
    sandbox.etc("passwd", "alice:x:1234:1234::/:/bin/sh\n")
    r = sandbox.run(["/bin/sh", "-c",
                     'echo $$; hostname; findmnt -n -o FSTYPE /var; ls -A /var | tr "\\n" " "; echo;'
                     'getent passwd 1234; ip -o link | wc -l; touch /var/log/x "$0"/f; echo ok',
                     str(sandbox.flash)])
    assert r.status == 0, r.err
    pid, host, fstype, var, user, links, ok = r.text.splitlines()
    assert pid == "1"
    assert host == "sandbox"
    assert fstype == "tmpfs"
    assert var.split() == ["log", "run", "tmp"]
    assert user.startswith("alice:x:1234")
    assert links == "1"
    assert ok == "ok"
    # Nothing leaked out: the flash folder and /var are the sandbox's own.
    assert not (sandbox.flash / "f").exists()
    assert not os.path.exists("/var/log/x")


def test_sandbox_runs_varkit_by_name_and_with_a_terminal(vk, sandbox):
    r = sandbox.run_vk(vk, "-s", argv0="tty", tty=True)
    assert r.status == 0
    r = sandbox.run_vk(vk, "a", "b", argv0="echo")
    assert (r.status, r.out) == (0, b"a b\n")
