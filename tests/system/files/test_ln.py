"""ln: hard and symbolic links, into folders, and the refusal to replace a
file by a link to itself."""

import os

from conftest import BANNER


def test_usage(vk):
    r = vk.applet("ln")
    assert r.status == 1
    assert BANNER.search(r.err) and b"\n\nUsage: ln [OPTION] TARGET... LINK_NAME|DIRECTORY\n\n" in r.err


def test_single_operand_links_into_the_current_directory(vk, tmp_path):
    r = vk.applet("ln", "-s", "/a/b", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(tmp_path / "b") == "/a/b"


def test_hard_link_needs_its_target(vk, tmp_path):
    r = vk.applet("ln", "nonexistent", "x", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"ln: nonexistent: No such file or directory\n")
    assert not os.path.lexists(tmp_path / "x")
    r = vk.applet("ln", "-s", "nonexistent", "x", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(tmp_path / "x") == "nonexistent"


def test_links_into_a_directory(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"f")
    (tmp_path / "g").write_bytes(b"g")
    (tmp_path / "d").mkdir()
    r = vk.applet("ln", tmp_path / "f", f"{tmp_path}/g/", tmp_path / "d")
    # g/ is no directory: the hard link to it fails, the other is made.
    assert r.status == 1
    assert r.err == f"ln: {tmp_path}/g/: Not a directory\n".encode()
    assert os.stat(tmp_path / "d" / "f").st_ino == os.stat(tmp_path / "f").st_ino
    r = vk.applet("ln", "-s", "../g", tmp_path / "d")
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "d" / "g").read_bytes() == b"g"


def test_existing_link_name(vk, tmp_path):
    (tmp_path / "f").write_bytes(b"f")
    (tmp_path / "g").write_bytes(b"g")
    r = vk.applet("ln", "f", "g", cwd=tmp_path)
    assert (r.status, r.err) == (1, b"ln: g: File exists\n")
    r = vk.applet("ln", "-f", "f", "g", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert (tmp_path / "g").read_bytes() == b"f"


def test_n_treats_a_link_to_a_directory_as_a_file(vk, tmp_path):
    (tmp_path / "old").mkdir()
    (tmp_path / "new").mkdir()
    (tmp_path / "current").symlink_to("old")
    r = vk.applet("ln", "-sf", "new", "current", cwd=tmp_path)
    assert r.status == 0
    assert os.readlink(tmp_path / "old" / "new") == "new"
    r = vk.applet("ln", "-sfn", "new", "current", cwd=tmp_path)
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(tmp_path / "current") == "new"


def test_force_onto_the_target_itself_keeps_it(vk, tmp_path):
    (tmp_path / "g").write_bytes(b"precious")
    (tmp_path / "d").mkdir()
    (tmp_path / "sym").symlink_to("g")
    os.link(tmp_path / "g", tmp_path / "hard")
    cases = [
        ["-f", "g", "g"],
        ["-sf", "g", "g"],
        ["-f", "sym", "g"],
        ["-sf", "g", "d/../g"],
        ["-sf", "sym", "g"],
    ]
    for args in cases:
        r = vk.applet("ln", *args, cwd=tmp_path)
        assert r.status == 1, args
        assert r.err == f"ln: `{args[1]}' and `{args[2]}' are the same file\n".encode()
        assert (tmp_path / "g").read_bytes() == b"precious", args
        assert not (tmp_path / "g").is_symlink()
