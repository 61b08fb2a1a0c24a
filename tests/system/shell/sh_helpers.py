"""Runs scripts through our shell and through dash.

Ours runs in a mount namespace of its own with varkit bound over /bin/sh,
so backquotes and scripts without a known format start our shell, not the
machine's.  For the MIPS build the namespace is a user namespace with a
binfmt_misc of its own, so the MIPS shell can start MIPS programs (the
machine's own binfmt_misc is never touched).
"""

import os
import shutil
import subprocess

from conftest import BASE_ENV, Result

QEMU_REGISTER = (":qemu-mips:M::\\x7fELF\\x01\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                 "\\x00\\x00\\x02\\x00\\x08:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xfe\\xff\\xff"
                 "\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff:/usr/bin/qemu-mips-static:FP")

DASH = shutil.which("dash") or "/usr/bin/dash"


def _env(env):
    e = dict(BASE_ENV)
    e["TMOUT"] = "0"
    if env:
        e.update(env)
    return e


def wrap(vk, args, argv0="sh"):
    """The command line that runs varkit with args (argv[0] = argv0) inside
    the namespace that binds it over /bin/sh."""
    path = os.path.abspath(vk.path)
    if vk.emulated:
        setup = ("mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && "
                 f"printf '%s' '{QEMU_REGISTER}' > /proc/sys/fs/binfmt_misc/register && "
                 'mount --bind "$VK" /bin/sh && export QEMU_PRESERVE_ARGV0=1 && '
                 'exec -a "$A0" "$VK" "$@"')
        ns = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    else:
        setup = 'mount --bind "$VK" /bin/sh && exec -a "$A0" "$VK" "$@"'
        ns = ["unshare", "--mount", "--propagation", "private"]
    return ns + ["--", "/bin/bash", "-c", f'VK="$0"; A0="$1"; shift; {setup}', path, argv0,
                 *[str(a) for a in args]]


def ours(vk, script, *args, input=b"", env=None, cwd=None, timeout=60):
    """Runs `sh -c script args...` with our shell."""
    return run_args(vk, ["-c", script, *args], input=input, env=env, cwd=cwd, timeout=timeout)


def run_args(vk, args, input=b"", env=None, cwd=None, timeout=60, argv0="sh"):
    p = subprocess.run(wrap(vk, args, argv0), input=input, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=_env(env), cwd=cwd, timeout=timeout)
    return Result(p.returncode, p.stdout, p.stderr)


def dash(script, *args, input=b"", env=None, cwd=None, timeout=60):
    p = subprocess.run([DASH, "-c", script, *[str(a) for a in args]], input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(env), cwd=cwd,
                       timeout=timeout)
    return Result(p.returncode, p.stdout, p.stderr)


def bash_posix(script, *args, input=b"", env=None, cwd=None, timeout=60):
    """Runs the script with bash in its POSIX mode, a peer for what this
    machine's dash does not have."""
    p = subprocess.run(["bash", "--posix", "-c", script, *[str(a) for a in args]], input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(env), cwd=cwd,
                       timeout=timeout)
    return Result(p.returncode, p.stdout, p.stderr)
