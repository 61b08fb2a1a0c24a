"""The mode text of device nodes against GNU stat: the unit test that
compares every file type runs again inside the sandbox, where it may make
device nodes on the private /var."""

import os
from pathlib import Path

import pytest


def test_mode_string_of_devices_agrees_with_stat(vk, sandbox):
    unit = Path(os.environ.get("VK_BUILD_DIR", "")) / "tests" / "unit" / "unit_tests"
    if not unit.exists():
        pytest.skip("no unit test binary in this build")
    cmd = [*vk.emulator, str(unit), "--gtest_filter=ModeString.AgreesWithStat"]
    r = sandbox.run(["/bin/sh", "-c", 'VK_DEVICE_NODES=1 TMPDIR=/var/tmp exec "$@"', "sh", *cmd])
    assert r.status == 0, (r.out + r.err).decode()
    assert b"[  PASSED  ] 1 test." in r.out
