"""tftpd's launcher keeps its descriptors and memory: the same after 1,000
requests as after 10, each served by a tftpd of its own."""

import os

import pytest

from mgmt_standin import Standin
from tftp_peers import Client, Launcher, NetNs, error, rrq
from resources import RSS_SLACK_KB, resources

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


def test_thousand_requests_leave_the_launcher_as_it_was(tmp_path):
    own = NetNs()
    standin = Standin(tmp_path / "mgmt").start()
    env = dict(standin.env)
    env["TRAL_LOG"] = "none"
    launcher = Launcher(own, tmp_path, env)
    c = Client(own)
    try:
        measured = {}
        for n in range(1, 1001):
            c.send(rrq(), ("127.0.0.1", 69))
            assert c.recv(timeout=30) == error(0, b"Get not supported")
            if n in (10, 1000):
                assert launcher.idle()
                measured[n] = resources(launcher.proc.pid)
        print("launcher after 10 and 1000 requests (descriptors, resident KiB):", measured[10], measured[1000])
        assert measured[1000][0] == measured[10][0]
        assert measured[1000][1] - measured[10][1] <= RSS_SLACK_KB
        assert launcher.stderr() == b""
    finally:
        c.close()
        launcher.close()
        standin.stop()
        own.close()
