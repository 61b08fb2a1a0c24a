"""wget of 1 GiB over HTTP from lighttpd on 127.0.0.1, to a file and to
/dev/null, against GNU wget and curl; peak memory of each."""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

from lib import ROOT, hyperfine, peak_kib

sys.path.insert(0, str(ROOT / "tests" / "system" / "transfer"))


def run(ctx):
    print("wget")
    subprocess.run([str(ROOT / "scripts" / "need-packages"), "lighttpd", "wget", "curl"], check=True)
    from web_peers import Lighttpd  # noqa: E402

    root = ctx.work / "www"
    root.mkdir(exist_ok=True)
    data = root / "g.bin"
    if not data.exists() or data.stat().st_size != 1 << 30:
        with open(data, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
    srv = Lighttpd(root, ctx.work)
    try:
        url = f"{srv.base}/g.bin"
        out = ctx.work / "wget-out"
        ours = f"{ctx.link('wget')} -q -O {out} {url}"
        gnu = f"/usr/bin/wget -q --no-proxy -O {out} {url}"
        curl = f"/usr/bin/curl -s --noproxy * -o {out} {url}"
        env_clear = "env -u http_proxy "
        t_ours, t_gnu, t_curl = hyperfine([env_clear + ours, env_clear + gnu, env_clear + curl],
                                          runs=5, warmup=1)
        ctx.ratio("wget 1 GiB to a file vs GNU wget (median s)", t_ours, t_gnu, "s")
        ctx.ratio("wget 1 GiB to a file vs curl (median s)", t_ours, t_curl, "s")
        ours = f"{ctx.link('wget')} -q -O /dev/null {url}"
        gnu = f"/usr/bin/wget -q --no-proxy -O /dev/null {url}"
        curl = f"/usr/bin/curl -s --noproxy * -o /dev/null {url}"
        t_ours, t_gnu, t_curl = hyperfine([env_clear + ours, env_clear + gnu, env_clear + curl],
                                          runs=7, warmup=1)
        ctx.ratio("wget 1 GiB to /dev/null vs GNU wget (median s)", t_ours, t_gnu, "s")
        ctx.ratio("wget 1 GiB to /dev/null vs curl (median s)", t_ours, t_curl, "s")
        mem_ours = peak_kib([ctx.link("wget"), "-q", "-O", "/dev/null", url], repeat=3)
        mem_gnu = peak_kib(["/usr/bin/wget", "-q", "--no-proxy", "-O", "/dev/null", url], repeat=3)
        mem_curl = peak_kib(["/usr/bin/curl", "-s", "--noproxy", "*", "-o", "/dev/null", url],
                            repeat=3)
        ctx.ratio("wget peak memory vs GNU wget (KiB)", mem_ours, mem_gnu, "KiB")
        ctx.ratio("wget peak memory vs curl (KiB)", mem_ours, mem_curl, "KiB")
    finally:
        srv.close()
        for p in (ctx.work / "wget-out",):
            if p.exists():
                p.unlink()
