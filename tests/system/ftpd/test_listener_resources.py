"""quayd's listener keeps its descriptors and memory: the same after
1,000 sessions as after 10."""

import time
from pathlib import Path

from quayd_server import TEST_GLOBALS
from resources import RSS_SLACK_KB, resources

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'


def sessions_gone(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        assert time.monotonic() < deadline, "sessions still running"
        time.sleep(0.01)


def test_thousand_sessions_leave_the_listener_as_it_was(quayd):
    srv = quayd()
    srv.add_user("alice", "pw", 1500)
    srv.conf = CONF
    srv.start()
    pid = srv.server_pid()
    measured = {}
    for n in range(1, 1001):
        s, rf, greeting = srv.raw()
        assert greeting.startswith(b"220")
        s.sendall(b"QUIT\r\n")
        assert rf.readline().startswith(b"221")
        rf.close()
        s.close()
        if n in (10, 1000):
            sessions_gone(pid)
            measured[n] = resources(pid)
    print("listener after 10 and 1000 sessions (descriptors, resident KiB):", measured[10], measured[1000])
    assert measured[1000][0] == measured[10][0]
    assert measured[1000][1] - measured[10][1] <= RSS_SLACK_KB
    assert srv.proc.poll() is None
