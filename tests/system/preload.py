"""Preloading a stand-in library of tests/preload into the binary under test."""

import os
from pathlib import Path

import pytest

# A static program (the MIPS build, the host release) loads no library, so
# the cases that preload a stand-in run on the dev and asan builds only (the
# board tests meet the real kernel instead).
HOST_ONLY = "a static program loads no preloaded stand-in"


def preload_path(name):
    shim = Path(os.environ["VK_BUILD_DIR"]) / "tests" / "preload" / f"{name}.so"
    assert shim.is_file(), "the build makes the preloaded stand-ins"
    return shim


def preload_env(vk, name, **extra):
    """Environment that preloads tests/preload/NAME.so into the binary under
    test; skips the case when that binary is static."""
    if vk.static:
        pytest.skip(HOST_ONLY)
    shim = preload_path(name)
    env = dict(extra)
    env["LD_PRELOAD"] = str(shim)
    # A sanitizer runtime insists on being loaded first.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env
