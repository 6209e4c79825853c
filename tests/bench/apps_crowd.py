"""The agent's local web server under a crowd of "/apps" requests.

--apps running containers on the engine carry the app labels, each with an icon of --icon-kib
KiB (Base64 text, as a deployment stores it), so one "/apps" answer is about apps x icon in
size. Once the agent (online against the test cloud) has answered "/apps" once, h2load sends
--requests "/apps" requests over --connections HTTP/2 connections (prior knowledge) of
--streams concurrent streams each. The figures: how many were answered 200 with the whole
body, how long the crowd took, and how much the agent's peak resident memory (VmHWM) grew over
it.

Run through scripts/bench, inside fresh network and mount namespaces, with the env file that
scripts/docker-test-env writes for the engine to use (--docker-env)."""

import base64
import http.client
import os
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "system"))

from channels_idle import (  # noqa: E402
    prepare_run, pull_test_image, resident_kib, start_agent, stop_agent,
)
from cloud import Certs, TestCloud  # noqa: E402
from figures import add_figures_argument, record  # noqa: E402
from logs_throughput import engine_at_agent_path, engine_bench_parser  # noqa: E402
from web_client import h2load  # noqa: E402

GOAL_GROWTH_KIB = 64 * 1024
CROWD_TIMEOUT = 600


def app_labels(index, icon_bytes):
    """A deployment's labels, with an icon of `icon_bytes` Base64 characters of its own."""
    icon = base64.b64encode(random.Random(index).randbytes(icon_bytes * 3 // 4)).decode()
    return {"kvn.app.isVisible": "true", "kvn.app.appUrl": f"http://localhost:{8100 + index}/",
            "kvn.app.appName": f"App {index}", "kvn.app.appIcon": icon}


def run_app(engine, name, labels):
    words = [word for key, value in labels.items() for word in ("--label", f"{key}={value}")]
    engine.docker("run", "-d", "--name", name, "--network", "none", *words, engine.image)


def apps_answer(timeout):
    """The body of one "/apps" answer on port 80, once the server answers 200."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", 80, timeout=timeout)
            connection.request("GET", "/apps")
            response = connection.getresponse()
            body = response.read()
            connection.close()
            if response.status == 200:
                return body
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"no 200 answer to /apps within {timeout} s")
        time.sleep(0.2)


def main():
    parser = engine_bench_parser(__doc__)
    parser.add_argument("--apps", type=int, default=20)
    parser.add_argument("--icon-kib", type=int, default=100)
    parser.add_argument("--requests", type=int, default=2048)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--streams", type=int, default=16)
    add_figures_argument(parser)
    args = parser.parse_args()

    root, work = prepare_run()
    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    engine = engine_at_agent_path(args.docker_env, root)
    names = [f"crowd-{i}" for i in range(args.apps)]
    setting = (f"{args.requests} requests over {args.connections} HTTP/2 connections of "
               f"{args.streams} streams, {args.apps} apps with {args.icon_kib} KiB icons")
    agent = None
    try:
        pull_test_image(engine)
        engine.docker_result("rm", "-f", *names)
        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(lambda i: run_app(engine, names[i], app_labels(i, args.icon_kib << 10)),
                          range(args.apps)))
        cloud.start()
        agent = start_agent(args.agent, root, work, certs.ca,
                            dict(os.environ, DOCKER_HOST=engine.docker_host))
        body = apps_answer(60)
        before = resident_kib(agent.pid, "VmHWM")
        print(f"agent pid {agent.pid}, log in {root / 'agent.log'}; one answer {len(body)} bytes, "
              f"VmHWM {before} KiB", flush=True)
        started = time.monotonic()
        load = h2load("/apps", args.requests, args.connections, args.streams, CROWD_TIMEOUT)
        took = time.monotonic() - started
        peak = resident_kib(agent.pid, "VmHWM")
        print(load.output, flush=True)
        whole = load.data_bytes == load.succeeded * len(body)
        answered = load.statuses["2xx"] if load.succeeded == args.requests else load.succeeded
        growth = peak - before
        print(f"{answered} of {args.requests} answered 200 (bodies whole: {whole}) in {took:.1f} s; "
              f"VmHWM {before} -> {peak} KiB, growth {growth} KiB", flush=True)
        met = answered == args.requests and whole and growth <= GOAL_GROWTH_KIB
        record(args.figures, "/apps under a crowd",
               f"h2load, {setting}: the answers and the growth of the peak resident memory "
               "(VmHWM) over the crowd",
               f"all answered 200, VmHWM growth <= {GOAL_GROWTH_KIB // 1024} MiB",
               f"{answered} of {args.requests} answered 200 in {took:.1f} s"
               + ("" if whole else " (some bodies cut short)")
               + f", VmHWM {before} -> {peak} KiB (growth {growth} KiB)", met)
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
    finally:
        stop_agent(agent)
        cloud.stop()
        engine.docker_result("rm", "-f", *names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
