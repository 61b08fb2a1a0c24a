"""quayd when the management services go away or hang after it started:
it never waits on the link, so it takes no CPU and goes on serving."""

import io
import os
import signal
import time
from pathlib import Path

import pytest

from quayd_server import TEST_GLOBALS, send

CONF = 'global {\n' + TEST_GLOBALS + ' ROOTDIR="%h"\n}\n'


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


@pytest.mark.parametrize("fault, back", [
    (signal.SIGKILL, None),
    (signal.SIGTERM, None),
    (signal.SIGSTOP, signal.SIGCONT),
])
def test_quayd_serves_without_its_services(quayd, standin, fault, back):
    srv = quayd()
    home = srv.add_user("alice", "pw", 1500)
    srv.conf = CONF
    srv.start()
    with srv.ftp("alice", "pw") as f:
        assert send(f, "SYST") == "215 UNIX Type: L8"
    standin.proc.send_signal(fault)
    try:
        pid = srv.server_pid()
        t0 = cpu_ticks(pid)
        time.sleep(1.5)
        assert cpu_ticks(pid) - t0 <= 10
        with srv.ftp("alice", "pw") as f:
            f.cwd("pub")
            f.storbinary("STOR up.bin", io.BytesIO(b"u" * 3000))
            got = io.BytesIO()
            f.retrbinary("RETR up.bin", got.write)
            assert got.getvalue() == b"u" * 3000
        assert (home / "pub" / "up.bin").read_bytes() == b"u" * 3000
        assert srv.proc.poll() is None
    finally:
        if back:
            standin.proc.send_signal(back)
