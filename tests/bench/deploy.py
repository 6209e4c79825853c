"""How long a deployment takes, and where the time goes.

The agent runs online with the test cloud, which lists one device program, grants its log
channel and serves a small bundle; each round delivers one deploy:advise for the test image in
the local registry and waits for its acknowledgement. First come the fresh deployments (neither
the program's container nor the image is on the engine, so the image is really pulled), then
the redeployments over the running container of the round before (the image is there).

A deployment waits twice by design: 3 seconds after the start, and 10 seconds before it removes
an old container. What it spends beyond those waits and beyond the Engine's own create and
start time is the figure to keep small. The phases come from three clocks of this process: the
arrival of the agent's log lines on its standard error (at debug level; the lines' own stamps
are whole seconds), the arrival of the agent's requests at the test cloud, and an Engine API
proxy in front of the engine's socket that stamps each request and the first and the last byte
of its response.

Run through scripts/bench, inside fresh network and mount namespaces, with the env file that
scripts/docker-test-env writes for the engine to use (--docker-env)."""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "system"))

from channels_idle import CONFIG, private_directory  # noqa: E402
from cloud import Certs, TestCloud, zip_archive  # noqa: E402
from cloud.deployments import ADD_LOG, COMPLETED, advise_data  # noqa: E402
from docker_env import DockerEnv, _parse_env  # noqa: E402
from engine_proxy import EngineProxy  # noqa: E402
from figures import add_figures_argument, deepest_stacks_kib, record  # noqa: E402
from logs_throughput import (  # noqa: E402
    AGENT_SOCKET, engine_bench_parser, engine_socket_at_agent_path,
)

PROGRAM = "bench-deploy"
START_WAIT = 3.0
REMOVAL_WAIT = 10.0
GOAL_BEYOND = 0.200
OWN = "beyond, agent's own"
# The agent's thread stack size (src/platform/thread_stacks.hpp).
STACK_KIB = 512
LINE = re.compile(r"^\S+ \[Korvane Agent\] [A-Z]+: (.*)$")


class AgentLog:
    """The agent's log messages with the time each line arrived here."""

    def __init__(self, stream, copy):
        self._lock = threading.Lock()
        self.lines = []
        self.copy = copy
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            now = time.monotonic()
            text = raw.decode("utf-8", "replace").rstrip("\n")
            self.copy.write(text + "\n")
            self.copy.flush()
            match = LINE.match(text)
            if match:
                with self._lock:
                    self.lines.append((now, match[1]))

    def wait(self, prefix, since, timeout=60):
        """When the first message starting with `prefix` after `since` arrived."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for when, message in self.lines:
                    if when >= since and message.startswith(prefix):
                        return when
            time.sleep(0.05)
        raise LookupError(f"no log line {prefix!r} after the deliver")


def build_lines(cloud, build_id):
    """(arrival, text) of the build's cloud lines, without the agent's "[Agent] " mark."""
    return [(r.time, r.json().get("message", "").removeprefix("[Agent] "))
            for r in cloud.requests(ADD_LOG) if r.json().get("buildId") == build_id]


def measure(cloud, agent_log, proxy, data, redeploy):
    """Delivers one deploy:advise and returns its figures (seconds) once it is acknowledged."""
    start = time.monotonic()
    message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    ack = cloud.broker.wait_for_ack(message, timeout=120).time
    build = data["buildId"]
    completed = next(r.time for r in cloud.requests(COMPLETED)
                     if r.json().get("buildId") == build and r.time >= start)
    lines = build_lines(cloud, build)
    if [m for _, m in lines][-1] != "Done.":
        raise RuntimeError(f"build {build} did not end with Done.: {lines}")

    def line(prefix):
        return next(t for t, m in lines if m.startswith(prefix))

    def log(prefix):
        return agent_log.wait(prefix, start)

    create = proxy.exchange(start, "POST", "/containers/create")
    start_call = proxy.exchange(start, "POST", f"/containers/{PROGRAM}/start")
    pull = proxy.exchange(start, "POST", "/images/create")
    fixed = START_WAIT + (REMOVAL_WAIT if redeploy else 0.0)
    engine = (create.head - create.sent) + (start_call.head - start_call.sent)
    removal = proxy.exchange(start, "DELETE", f"/containers/{PROGRAM}") if redeploy else None
    remove = removal.head - removal.sent if removal else 0.0
    # Consecutive milestones: the phases add up to the whole time to the acknowledgement.
    milestones = [
        ("dispatch", log("Parsing manifest as part of advisory")),
        ("device programs, device name", log("Accessibility set: ")),
        ("channel refresh", log("Starting to process deployment manifest")),
        ("cloud lines 7, 8", line("Pulling down image")),
        ("bundle and pull", line("Stopping existing program")),
        ("removal", create.sent),
        ("engine create", create.head),
        ("cloud line 14", start_call.sent),
        ("engine start", start_call.head),
        ("3 s wait, cloud line 19", line("Done.")),
        ("completion request", completed),
        ("acknowledgement", ack),
    ]
    phases, before = {}, start
    for name, when in milestones:
        phases[name] = when - before
        before = when
    total = ack - start
    beyond = total - fixed - engine
    pulled = pull.last - pull.sent
    return {
        "total": total,
        "to completion": completed - start,
        "beyond": beyond,
        "engine create+start": engine,
        "bundle": log("File extraction complete") - log("About to process bundle file"),
        "pull": pulled,
        "engine remove": remove,
        # What is left once the consumer's turn on the command link (the dispatch phase), the
        # registry's pull and the Engine's removal are set aside too: the agent's own time.
        "beyond, agent's own": beyond - phases["dispatch"] - pulled - remove,
        **phases,
    }


def settle(broker):
    """Waits until the command link has had a ping answered after a deployment. The agent reads
    no pongs while a command runs, so pings go unanswered through a deployment; back-to-back
    deployments would count them up to the limit and make it reconnect in the middle of one."""
    connection = broker.current
    broker.wait_for_pings(count=len(broker.pings(connection)) + 1, timeout=60,
                          connection=connection)
    time.sleep(0.5)


def median_ms(figures, name):
    return 1000 * statistics.median(f[name] for f in figures)


def report(rounds, figures_file):
    """Prints the table; returns whether every round met the goal."""
    print(f"{'figure (ms)':<30} " + " ".join(f"{f'{kind} med':>12} {f'{kind} max':>12}"
                                             for kind in rounds))
    names = list(next(iter(rounds.values()))[0])
    for name in names:
        cells = []
        for figures in rounds.values():
            values = [1000 * f[name] for f in figures]
            cells.append(f"{statistics.median(values):12.0f} {max(values):12.0f}")
        print(f"{name:<30} " + " ".join(cells))
        if name == "beyond, agent's own":
            print("phases, one after another:")
    met = True
    for kind, figures in rounds.items():
        worst = max(f["beyond"] for f in figures)
        ok = worst < GOAL_BEYOND
        met = met and ok
        print(f"{'met ' if ok else 'MISS'} {kind}: at most {1000 * worst:.0f} ms beyond the fixed "
              f"waits and the Engine's create and start (goal < {1000 * GOAL_BEYOND:.0f} ms)")
        record(figures_file, f"deployment overhead, {kind}",
               f"{len(figures)} {kind} deployments of the test image and a small bundle: time "
               f"to the acknowledgement beyond the fixed waits ({START_WAIT:.0f} s after the "
               f"start{f', {REMOVAL_WAIT:.0f} s before the removal' if kind == 'redeploy' else ''})"
               " and the Engine's create and start", f"< {1000 * GOAL_BEYOND:.0f} ms",
               f"max {1000 * worst:.0f} ms, median {median_ms(figures, 'beyond'):.0f} ms "
               f"(agent's own {median_ms(figures, OWN):.0f} ms); total median "
               f"{median_ms(figures, 'total'):.0f} ms", ok)
    return met


def main():
    parser = engine_bench_parser(__doc__)
    parser.add_argument("--fresh", type=int, default=5)
    parser.add_argument("--redeploys", type=int, default=5)
    add_figures_argument(parser)
    args = parser.parse_args()

    env = _parse_env(Path(args.docker_env).read_text())
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    private_directory("/etc/wireguard", root)
    # The engine's /opt/korvane is the agent's, so the engine binds the directory it unpacks.
    device_opt = Path(env["KORVANE_DEVICE_OPT"])
    (device_opt / "programs").mkdir(parents=True, exist_ok=True)
    os.makedirs("/opt/korvane", exist_ok=True)
    subprocess.run(["mount", "--bind", str(device_opt), "/opt/korvane"], check=True)
    engine_socket_at_agent_path(env["KORVANE_DOCKER_SOCKET"], root)
    (root / "docker-config").mkdir()
    engine = DockerEnv({**env, "DOCKER_HOST": f"unix://{AGENT_SOCKET}",
                        "KORVANE_DOCKER_SOCKET": AGENT_SOCKET,
                        "DOCKER_CONFIG": str(root / "docker-config")})
    # The agent's Engine API calls go through the proxy; its log follows use the fixed socket.
    proxy = EngineProxy(root / "engine-proxy", engine)
    work = root / "work"
    (work / "config").mkdir(parents=True)
    (work / "config" / "default.yml").write_text(CONFIG)

    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    cloud.programs = [{"id": PROGRAM, "name": "Bench"}]
    cloud.grants = [cloud.channels.grant(f"program-log-channel-{PROGRAM}", PROGRAM)]
    url = cloud.bundles.add("bench.zip", zip_archive([("message.txt", b"bench bundle\n")]))
    agent = None
    try:
        engine.docker_result("rm", "-f", PROGRAM)
        cloud.start()
        agent = subprocess.Popen(
            [os.path.abspath(args.agent), "start"], cwd=work,
            env={**os.environ, "SSL_CERT_FILE": certs.ca, "LOG_FILTER_LEVEL": "debug",
                 "DOCKER_HOST": f"unix://{proxy.socket_path}"},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )
        agent_log = AgentLog(agent.stderr, open(root / "agent.log", "w"))
        cloud.broker.wait_for_connection(timeout=60)
        print(f"agent pid {agent.pid} online; log in {root / 'agent.log'}", flush=True)
        rounds = {"fresh": [], "redeploy": []}
        plan = [("fresh", i) for i in range(args.fresh)]
        plan += [("redeploy", i) for i in range(args.redeploys)]
        for number, (kind, _) in enumerate(plan):
            if kind == "fresh":
                engine.docker_result("rm", "-f", PROGRAM)
                engine.docker_result("rmi", "-f", engine.image)
            elif engine.docker_result("inspect", PROGRAM).returncode != 0:
                raise RuntimeError("no container to redeploy over")
            data = advise_data(engine.image, engine.user, engine.password, url, PROGRAM,
                               build_id=f"bench-{number}", device_name="Bench")
            figures = measure(cloud, agent_log, proxy, data, kind == "redeploy")
            rounds[kind].append(figures)
            print(f"{kind} {number}: total {1000 * figures['total']:.0f} ms, beyond "
                  f"{1000 * figures['beyond']:.0f} ms", flush=True)
            if agent.poll() is not None:
                raise RuntimeError(f"the agent ended with status {agent.returncode}")
            settle(cloud.broker)
        met = report({k: v for k, v in rounds.items() if v}, args.figures)
        # After TLS to the cloud, bundles through libarchive, manifests and Engine answers in
        # JSON, the configuration in YAML: how deep any of its threads has been.
        stacks = deepest_stacks_kib(agent.pid)
        print(f"thread stacks touched (KiB, deepest first): {stacks}", flush=True)
        record(args.figures, "deepest thread stack",
               f"touched pages of each thread stack (/proc/<pid>/smaps) after the deployments, "
               f"{len(stacks)} stacks", f"well under the thread stack size ({STACK_KIB} KiB)",
               f"{stacks[0] if stacks else 0} KiB", bool(stacks) and stacks[0] <= STACK_KIB // 2)
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
            agent.wait()
        cloud.stop()
        proxy.close()
        engine.docker_result("rm", "-f", PROGRAM)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
