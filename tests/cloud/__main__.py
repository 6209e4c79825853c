"""Runs the test cloud for a local agent, in the current network namespace, until killed:

    /usr/bin/python3 -m tests.cloud [--config config/default.yml] [--certs DIR] [--port 8443]
                                    [--demo ENV_FILE]

It makes fresh certificates in DIR, accepts the identity in the configuration file, prints the
CA to trust (SSL_CERT_FILE) and one line per request.

With --demo (the env file of a running scripts/docker-test-env engine) it also plays a cloud
that deploys one program: it lists the device program "demo", grants its log channel, serves a
small bundle, and once the agent's command link is up sends one deploy:advise for the test image
from that engine's registry. On standard output it then prints what comes back as it arrives:
the build's log lines, its status, and the lines of the program's log channel; the requests go
to standard error."""

import argparse
import re
import shlex
import signal
import sys
import threading
import time
from pathlib import Path

from .certs import Certs
from .cloud import DEFAULT_PORT, TestCloud
from .demo import advise_once, prepare_demo, show_build_request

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


def read_env_file(path):
    """The `export NAME='value'` lines of a scripts/docker-test-env env file."""
    env = {}
    for line in Path(path).read_text().splitlines():
        words = shlex.split(line)
        if len(words) == 2 and words[0] == "export" and "=" in words[1]:
            name, value = words[1].split("=", 1)
            env[name] = value
    return env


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
    parser.add_argument("--demo", metavar="ENV_FILE",
                        help="deploy a demo program from this scripts/docker-test-env engine")
    args = parser.parse_args()
    # In the demo, standard output shows the deployment; the request log goes to stderr.
    requests_out = sys.stderr if args.demo else sys.stdout

    agent_id, agent_secret = read_identity(args.config)
    certs = Certs.generate(args.certs)

    def log(request):
        stamp = time.strftime("%H:%M:%S", time.localtime(request.wall_time))
        print(f"{stamp} {request.method} {request.target} ({len(request.body)} bytes)",
              file=requests_out, flush=True)
        for name, value in request.headers:
            print(f"    {name}: {value}", file=requests_out, flush=True)
        if request.body:
            print("    " + request.body.decode("utf-8", "replace")[:2000], file=requests_out,
                  flush=True)
        if args.demo:
            show_build_request(request)

    cloud = TestCloud(
        certs, agent_id=agent_id, agent_secret=agent_secret, cert=args.cert,
        host=args.host, port=args.port, on_request=log,
        channel=f"persistent://korvane/c2c/{agent_id}",
    )
    data = prepare_demo(cloud, read_env_file(args.demo)) if args.demo else None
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
    if data is not None:
        threading.Thread(target=advise_once, args=(cloud, data, done), daemon=True).start()
    while not done.wait(1):
        pass
    cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
