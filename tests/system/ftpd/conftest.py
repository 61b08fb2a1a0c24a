import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from quayd_server import QuaydServer  # noqa: E402


@pytest.fixture
def quayd(tmp_path, standin):
    """A factory of servers (see quayd_server.py), stopped after the test."""
    if os.geteuid() != 0:
        pytest.skip("namespaces need root")
    made = []

    def make():
        s = QuaydServer(tmp_path / ("s%d" % len(made)), standin.env)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()
