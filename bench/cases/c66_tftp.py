"""TFTP in a network namespace of its own: a 16 MiB upload from tftp-hpa's
client to our tftpd (behind tftpd-launch, into the management stand-in)
against the same upload to tftpd-hpa, and a 16 MiB fetch by our tftp from
tftpd-hpa against tftp-hpa's client; peak memory of the transfers."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from lib import ROOT, hyperfine

sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tests" / "system" / "transfer"))

SIZE = 16 << 20


def peak(ns_argv, env=None, repeat=3):
    values = []
    for _ in range(repeat):
        with tempfile.NamedTemporaryFile() as out:
            subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M", *ns_argv], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            values.append(int(Path(out.name).read_text().split()[-1]))
    return sorted(values)[len(values) // 2]


def run(ctx):
    print("tftp")
    subprocess.run([str(ROOT / "scripts" / "need-packages"), "tftp-hpa", "tftpd-hpa"], check=True)
    from mgmt_standin import Standin  # noqa: E402
    from tftp_peers import NetNs  # noqa: E402

    # Both servers write to memory (the stand-in's flash folder and
    # tftpd-hpa's folder on a tmpfs): the disk is not measured.
    work = Path(tempfile.mkdtemp(prefix="vk-tftp-bench.", dir="/dev/shm"))
    boot = work / "boot"
    boot.mkdir(parents=True, exist_ok=True)
    os.chmod(boot, 0o777)
    data = boot / "f16.bin"
    if not data.exists() or data.stat().st_size != SIZE:
        data.write_bytes(os.urandom(SIZE))
    release_dir = ctx.release.parent.parent
    standin = Standin(work / "mgmt", binary=str(release_dir / "mgmt" / "mgmt-standin"), emulator=[],
                      settings={"TRAL_IMAGE_FLASH_SIZE": str(SIZE + (1 << 20)), "TRAL_LOG": "none",
                                "TRAL_LOG_LEVEL": "3"}).start()
    ns = NetNs()
    env = dict(os.environ)
    env.update(standin.env)
    env["TRAL_LOG_LEVEL"] = "3"
    procs = []
    try:
        subprocess.run(ns.wrap(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"]), check=False)
        peak_file = work / "tftpd.peak"
        procs.append(ns.popen([str(release_dir / "transfer" / "tftpd-launch"), "127.0.0.1",
                               "/usr/bin/time", "-o", str(peak_file), "-f", "%M", str(ctx.release), "tftpd"],
                              env=env, cwd=work, stdout=subprocess.DEVNULL))
        procs.append(ns.popen(["/usr/sbin/in.tftpd", "-L", "-s", "-c", "-p", "-u", "root",
                               "-a", "127.0.0.2:69", str(boot)]))
        time.sleep(0.5)
        nsenter = " ".join(ns.wrap([]))
        env_prefix = " ".join(f"{k}={v}" for k, v in standin.env.items()) + " TRAL_LOG=none TRAL_LOG_LEVEL=3"
        up_ours = f"{nsenter} /usr/bin/tftp 127.0.0.1 -m binary -c put {data} up.bin"
        up_hpa = f"{nsenter} /usr/bin/tftp 127.0.0.2 -m binary -c put {data} up.bin"
        t_ours, t_hpa = hyperfine([up_ours, up_hpa], runs=5, warmup=1)
        ctx.ratio("tftpd 16 MiB upload vs tftpd-hpa (median s)", t_ours, t_hpa, "s")
        if peak_file.exists():
            ctx.ratio("tftpd peak memory vs the image (KiB)", int(peak_file.read_text().split()[-1]),
                      SIZE / 1024, "KiB")

        get_ours = f"env {env_prefix} {nsenter} {ctx.release} tftp -g -f f16.bin 127.0.0.2"
        get_hpa = f"{nsenter} /usr/bin/tftp 127.0.0.2 -m binary -c get f16.bin /dev/null"
        t_ours, t_hpa = hyperfine([get_ours, get_hpa], runs=5, warmup=1, shell=True)
        ctx.ratio("tftp 16 MiB fetch vs tftp-hpa (median s)", t_ours, t_hpa, "s")
        m_ours = peak(ns.wrap([ctx.release, "tftp", "-g", "-f", "f16.bin", "127.0.0.2"]), env=env)
        m_hpa = peak(ns.wrap(["/usr/bin/tftp", "127.0.0.2", "-m", "binary", "-c", "get", "f16.bin",
                              "/dev/null"]))
        ctx.ratio("tftp fetch peak memory vs tftp-hpa (KiB)", m_ours, m_hpa, "KiB")
        ctx.ratio("tftp fetch peak memory vs the image (KiB)", m_ours, SIZE / 1024, "KiB")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        ns.close()
        standin.stop()
        subprocess.run(["rm", "-rf", str(work)], check=False)
