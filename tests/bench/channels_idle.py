"""The idle cost of the agent's program-log channels.

The message task wakes every few milliseconds for the life of the process, so what it costs
while nothing happens matters on a small device. This starts the test cloud with N granted
channels whose peers answer pings and send nothing, runs the agent against it until every
channel is open, then measures the agent's CPU time over a window (as a share of one core)
and samples its resident memory over a longer one.

Run through scripts/bench, inside fresh network and mount namespaces."""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from cloud import Certs, TestCloud  # noqa: E402

CONFIG = 'agent_id: "agent-1"\nagent_secret: "secret-1"\ndevice_name: "Bench"\n'


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid, field="VmRSS"):
    """The process's resident memory now, or its peak so far with the field VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def private_directory(path, root):
    """A fresh directory of the run mounted over `path` (in this mount namespace only)."""
    source = root / path.strip("/").replace("/", "-")
    source.mkdir()
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "--bind", str(source), path], check=True)


def prepare_run():
    """Loopback up, the agent's directories private to the run, and its working directory with
    the configuration: (the run's directory, the working directory)."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    for path in ("/opt/korvane", "/etc/wireguard"):
        private_directory(path, root)
    work = root / "work"
    (work / "config").mkdir(parents=True)
    (work / "config" / "default.yml").write_text(CONFIG)
    return root, work


def start_agent(agent, root, work, trust):
    """The agent started in `work`, trusting the CA file `trust`, its log in the run's
    directory."""
    return subprocess.Popen(
        [os.path.abspath(agent), "start"], cwd=work,
        env=dict(os.environ, SSL_CERT_FILE=trust),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(root / "agent.log", "wb"),
    )


def stop_agent(agent):
    """Kills the agent if it was started and still runs."""
    if agent is not None and agent.poll() is None:
        agent.kill()
        agent.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--channels", type=int, default=10)
    parser.add_argument("--cpu-seconds", type=float, default=60)
    parser.add_argument("--rss-seconds", type=float, default=600)
    parser.add_argument("--rss-every", type=float, default=30)
    args = parser.parse_args()

    root, work = prepare_run()
    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    cloud.grants = [
        cloud.channels.grant(f"program-log-channel-bench-{i}", f"bench-{i}")
        for i in range(args.channels)
    ]
    cloud.start()
    agent = None
    try:
        agent = start_agent(args.agent, root, work, certs.ca)
        for grant in cloud.grants:
            cloud.channels.channel(grant["channelName"]).wait_for_connection(timeout=60)
        # Past start-up: the first refreshes, the first keep-alive passes.
        time.sleep(10)
        print(f"agent pid {agent.pid}, {args.channels} idle channels open; log in "
              f"{root / 'agent.log'}", flush=True)

        start_cpu, start = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(args.cpu_seconds)
        used, elapsed = cpu_seconds(agent.pid) - start_cpu, time.monotonic() - start
        print(f"cpu: {used:.2f} s in {elapsed:.1f} s = {100 * used / elapsed:.2f}% of one core",
              flush=True)

        samples = [resident_kib(agent.pid)]
        print(f"rss: {samples[0]} KiB at the start", flush=True)
        deadline = time.monotonic() + args.rss_seconds
        while time.monotonic() < deadline:
            time.sleep(min(args.rss_every, max(0.0, deadline - time.monotonic())))
            samples.append(resident_kib(agent.pid))
            print(f"rss: {samples[-1]} KiB", flush=True)
        print(f"rss over {args.rss_seconds:.0f} s: first {samples[0]} KiB, "
              f"min {min(samples)} KiB, max {max(samples)} KiB, last {samples[-1]} KiB, "
              f"growth {samples[-1] - samples[0]} KiB", flush=True)
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
    finally:
        stop_agent(agent)
        cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
