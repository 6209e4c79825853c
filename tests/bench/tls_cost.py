"""The agent's cost of its TLS connections to the cloud.

Online and otherwise idle, the agent authenticates every few seconds and reports its state and
asks for its channel grants every few more, each over a connection of its own, so what a TLS
client connection costs is most of what the agent costs at rest. This starts the test cloud,
runs the agent against it with a trust store the size of a device's (the system's CA bundle
plus the test CA, in one file named by SSL_CERT_FILE), waits until it is past start-up and
measures over a window: its CPU time as a share of one core, and that time divided by the
authentications and by the TLS handshakes the cloud saw in the window.

Run through scripts/bench, inside fresh network and mount namespaces."""

import argparse
import shutil
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "bench"))

from channels_idle import cpu_seconds, prepare_run, start_agent, stop_agent  # noqa: E402
from cloud import Certs, TestCloud  # noqa: E402

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
AUTHENTICATE_PATH = "/agent/authenticate"


def trust_store(certs, path):
    """The system's bundle and the test CA in one file."""
    with open(path, "wb") as bundle:
        for source in (SYSTEM_BUNDLE, certs.ca):
            with open(source, "rb") as part:
                shutil.copyfileobj(part, bundle)
    return str(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--cpu-seconds", type=float, default=60)
    parser.add_argument("--settle-seconds", type=float, default=15)
    args = parser.parse_args()

    root, work = prepare_run()
    certs = Certs.generate(root / "certs")
    store = trust_store(certs, root / "ca-bundle.pem")
    anchors = sum(line.startswith("-----BEGIN CERTIFICATE") for line in open(store))
    cloud = TestCloud(certs)
    cloud.start()
    agent = None
    try:
        agent = start_agent(args.agent, root, work, store)
        cloud.wait_for_request(AUTHENTICATE_PATH, timeout=60)
        time.sleep(args.settle_seconds)
        print(f"agent pid {agent.pid}, online with {anchors} trust anchors; log in "
              f"{root / 'agent.log'}", flush=True)

        auths = len(cloud.requests(AUTHENTICATE_PATH))
        handshakes = len(cloud.handshakes())
        requests = len(cloud.requests())
        start_cpu, start = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(args.cpu_seconds)
        used, elapsed = cpu_seconds(agent.pid) - start_cpu, time.monotonic() - start
        auths = len(cloud.requests(AUTHENTICATE_PATH)) - auths
        handshakes = len(cloud.handshakes()) - handshakes
        requests = len(cloud.requests()) - requests
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
        if auths == 0 or handshakes == 0:
            raise RuntimeError(f"no authentication in the window ({requests} requests)")

        print(f"cpu: {used:.2f} s in {elapsed:.1f} s = {100 * used / elapsed:.2f}% of one core",
              flush=True)
        print(f"window: {auths} authentications, {requests} requests, {handshakes} TLS "
              f"handshakes", flush=True)
        print(f"cpu per authentication: {1000 * used / auths:.1f} ms "
              f"(all of the window's CPU time over its authentications)", flush=True)
        print(f"cpu per TLS handshake: {1000 * used / handshakes:.1f} ms", flush=True)
    finally:
        stop_agent(agent)
        cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
