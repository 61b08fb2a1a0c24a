"""Waiting for a condition, with a bound."""

import time


def poll(cond, what, timeout):
    """Polls cond() until it is true (its value is returned); an assertion
    error names what was waited for once timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
