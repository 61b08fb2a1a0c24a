"""Preloading a stand-in library of tests/preload into the binary under test."""

import os
from pathlib import Path


def preload_path(name):
    shim = Path(os.environ["VK_BUILD_DIR"]) / "tests" / "preload" / f"{name}.so"
    assert shim.is_file(), "the build makes the preloaded stand-ins"
    return shim


def preload_env(vk, name, **extra):
    """Environment that preloads tests/preload/NAME.so into the binary under
    test (through the emulator when there is one)."""
    shim = preload_path(name)
    env = dict(extra)
    if vk.emulated:
        env["QEMU_SET_ENV"] = f"LD_PRELOAD={shim}"
    else:
        env["LD_PRELOAD"] = str(shim)
        # A sanitizer runtime insists on being loaded first.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env
