"""Runs the test cloud for a local agent, in the current network namespace, until killed:

    /usr/bin/python3 -m tests.cloud [--config config/default.yml] [--certs DIR] [--port 8443]

It makes fresh certificates in DIR, accepts the identity in the configuration file, prints the
CA to trust (SSL_CERT_FILE) and one line per request."""

import argparse
import re
import signal
import sys
import threading
import time
from pathlib import Path

from .certs import Certs
from .cloud import DEFAULT_PORT, TestCloud

ROOT = Path(__file__).resolve().parents[2]


def read_identity(path):
    """agent_id and agent_secret from the agent's configuration file."""
    text = Path(path).read_text()
    try:
        import yaml
    except ImportError:
        yaml = None
    if yaml is not None:
        document = yaml.safe_load(text) or {}
        values = {key: str(document.get(key, "")) for key in ("agent_id", "agent_secret")}
    else:
        values = {}
        for key in ("agent_id", "agent_secret"):
            match = re.search(
                rf"""^{key}\s*:\s*(?:"([^"]*)"|'([^']*)'|([^#\s][^#]*?))\s*(?:#.*)?$""",
                text, re.MULTILINE,
            )
            values[key] = next((g for g in match.groups() if g is not None), "") if match else ""
    return values["agent_id"], values["agent_secret"]


def main():
    parser = argparse.ArgumentParser(prog="python3 -m tests.cloud", description=__doc__.split("\n")[0])
    parser.add_argument("--config", default=str(ROOT / "config" / "default.yml"),
                        help="agent configuration whose identity the cloud accepts")
    parser.add_argument("--certs", default=str(ROOT / "build" / "local-cloud"),
                        help="directory for the generated certificates")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--cert", default="good",
                        help="server certificate: good, other-host, untrusted, self-signed")
    args = parser.parse_args()

    agent_id, agent_secret = read_identity(args.config)
    certs = Certs.generate(args.certs)

    def log(request):
        stamp = time.strftime("%H:%M:%S", time.localtime(request.wall_time))
        print(f"{stamp} {request.method} {request.target} ({len(request.body)} bytes)", flush=True)
        for name, value in request.headers:
            print(f"    {name}: {value}", flush=True)
        if request.body:
            print("    " + request.body.decode("utf-8", "replace")[:2000], flush=True)

    cloud = TestCloud(
        certs, agent_id=agent_id, agent_secret=agent_secret, cert=args.cert,
        host=args.host, port=args.port, on_request=log,
        channel=f"persistent://korvane/c2c/{agent_id}",
    )
    cloud.start()
    print(f"test cloud on https://{args.host}:{args.port} for agent {agent_id!r}", flush=True)
    channels = cloud.channels
    print(f"channel endpoints on {channels.url('CHANNEL')} and {channels.url('CHANNEL', True)}",
          flush=True)
    print(f"CA: {certs.ca}", flush=True)
    print(f"run the agent with SSL_CERT_FILE={certs.ca}", flush=True)

    done = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: done.set())
    while not done.wait(1):
        pass
    cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
