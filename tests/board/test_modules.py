"""The module tools on a real kernel, with the firmware's test module."""

import re

MODULE = "/lib/modules/`cat /proc/sys/kernel/osrelease`/vktest.ko"


def loaded(board):
    return [line.split()[0] for line in board.out("lsmod").splitlines()[1:]]


def test_insmod_lsmod_rmmod(board):
    board.out("dmesg -c >/dev/null")
    board.out(f"insmod {MODULE} greeting='two words' count=42")
    assert "vktest: loaded, greeting=two words count=42" in board.out("dmesg")
    out = board.out("lsmod")
    assert out.startswith("Module                  Size  Used by\n")
    assert re.search(r"^vktest \d+ 0 - Live 0x[0-9a-f]+", out, re.M), out
    assert board.out("cat /sys/module/vktest/parameters/count") == "42\n"
    # Loading it twice is refused, and the first copy stays.
    status, out = board.sh(f"insmod {MODULE}")
    assert status == 1 and re.search(r"insmod: cannot insert `.*vktest.ko': File exists", out)
    assert loaded(board) == ["vktest"]
    board.out("rmmod vktest")
    assert "vktest: unloaded" in board.out("dmesg")
    assert loaded(board) == []
    status, out = board.sh("rmmod vktest")
    assert status == 1 and "rmmod: vktest: No such file or directory" in out


def test_insmod_refuses_a_bad_parameter(board):
    status, out = board.sh(f"insmod {MODULE} count=many")
    assert status == 1 and "Invalid parameters" in out
    assert loaded(board) == []


def test_rmmod_all_removes_the_unused_modules(board):
    board.out(f"insmod {MODULE}")
    assert loaded(board) == ["vktest"]
    board.out("rmmod -a")
    assert loaded(board) == []
    # Nothing left to remove is no failure.
    board.out("rmmod -a")
