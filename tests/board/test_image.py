"""The firmware image as the kernel unpacks it: a gzip'd newc archive
whose every entry is owned by 0:0, with the device nodes, /dev/log, the
mount points and the test module, within the flash budget."""

import gzip
import importlib.machinery
import importlib.util
import stat

from board_console import BUILD, SOURCE_DIR


def entries():
    data = gzip.decompress((BUILD / "root.cpio.gz").read_bytes())
    pos, found = 0, {}
    while True:
        head = data[pos:pos + 110]
        assert head[:6] == b"070701", pos
        f = [int(head[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        mode, uid, gid, size, rmajor, rminor, namesize = f[1], f[2], f[3], f[6], f[9], f[10], f[11]
        name = data[pos + 110:pos + 110 + namesize - 1].decode()
        pos += 110 + namesize
        pos += -pos % 4
        body = data[pos:pos + size]
        pos += size
        pos += -pos % 4
        if name == "TRAILER!!!":
            assert data[pos:].strip(b"\0") == b""
            return found
        assert name not in found, name
        found[name] = (mode, uid, gid, (rmajor, rminor), body)


def test_image_entries():
    e = entries()
    assert all((uid, gid) == (0, 0) for _, uid, gid, _, _ in e.values())
    for name, major, minor in (("dev/console", 5, 1), ("dev/null", 1, 3), ("dev/tty", 5, 0)):
        mode, _, _, rdev, _ = e[name]
        assert stat.S_ISCHR(mode) and rdev == (major, minor), name
    mode, _, _, _, target = e["dev/log"]
    assert stat.S_ISLNK(mode) and target == b"/var/log/log"
    for d in ("proc", "sys", "var", "flash", "dev"):
        assert stat.S_ISDIR(e[d][0]), d
    release = (BUILD / "release").read_text().strip()
    mode, _, _, _, module = e[f"lib/modules/{release}/vktest.ko"]
    assert stat.S_ISREG(mode) and module[:6] == b"\x7fELF\x01\x02"   # 32-bit big-endian
    assert stat.S_ISLNK(e["sbin/init"][0])
    assert stat.S_ISREG(e["bin/varkit"][0]) and e["bin/varkit"][4][:6] == b"\x7fELF\x01\x02"
    # Every directory comes before what it holds.
    names = list(e)
    for i, n in enumerate(names):
        if "/" in n:
            assert n.rsplit("/", 1)[0] in names[:i], n


def test_image_within_the_flash_budget():
    loader = importlib.machinery.SourceFileLoader("mkimage", str(SOURCE_DIR / "board" / "mkimage"))
    mkimage = importlib.util.module_from_spec(importlib.util.spec_from_loader("mkimage", loader))
    loader.exec_module(mkimage)
    assert (BUILD / "root.cpio.gz").stat().st_size <= mkimage.FLASH_BUDGET
