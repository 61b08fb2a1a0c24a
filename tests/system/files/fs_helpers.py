"""Shared by the tests of cp, rm, ln, mkdir, mknod and chmod: trees to
compare, runs under a umask or as another user."""

import os
import shlex
import stat
import tempfile
from pathlib import Path

from conftest import run_command

NOBODY = 65534


def snapshot(root, *, times=True):
    """{relative path: attributes} of everything below root (root itself
    as "."), for comparing two copies of one tree."""
    root = Path(root)
    out = {}
    for path in [root, *sorted(root.rglob("*"))]:
        st = os.lstat(path)
        rel = str(path.relative_to(root))
        entry = {
            "type": stat.S_IFMT(st.st_mode),
            "uid": st.st_uid,
            "gid": st.st_gid,
        }
        if stat.S_ISLNK(st.st_mode):
            entry["target"] = os.readlink(path)
        else:
            entry["mode"] = stat.S_IMODE(st.st_mode)
            if times:
                entry["mtime"] = st.st_mtime_ns
                entry["atime"] = st.st_atime_ns
        if stat.S_ISREG(st.st_mode):
            entry["data"] = path.read_bytes()
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            entry["rdev"] = st.st_rdev
        out[rel] = entry
    return out


def vk_shell(vk, *args):
    """The command line, for a shell, that runs varkit with these arguments."""
    cmd, _ = vk.command(*args)
    return " ".join(shlex.quote(str(c)) for c in cmd)


def run_with_umask(vk, mask, *args, **kw):
    """Runs `varkit ARGS` under the given umask."""
    cmd, _ = vk.command(*args)
    return run_command(["/bin/sh", "-c", f'umask {mask:03o}; exec "$@"', "sh", *cmd], **kw)


def run_as_nobody(vk, *args, **kw):
    """Runs `varkit ARGS` as the user nobody."""
    cmd, _ = vk.command(*args)
    return run_command(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                        *cmd], **kw)


class OpenFolder:
    """A scratch folder every user may enter and write (tmp_path is root's
    alone), removed at the end."""

    def __enter__(self):
        self.path = Path(tempfile.mkdtemp(prefix="vkfs"))
        os.chmod(self.path, 0o777)
        return self.path

    def __exit__(self, *exc):
        run_command(["rm", "-rf", str(self.path)])


def without_echo(out, typed):
    """A terminal's output less the echo of what was typed, which may land
    anywhere in it (the answer is written as the program starts)."""
    return out.replace(typed.replace(b"\n", b"\r\n"), b"", 1)
