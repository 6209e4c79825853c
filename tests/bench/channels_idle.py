"""The idle cost of the agent's program-log channels.

The message task wakes every few milliseconds for the life of the process, so what it costs
while nothing happens matters on a small device. This starts the test cloud with N granted
channels whose peers answer pings and send nothing, runs the agent against it until every
channel is open, then measures the agent's CPU time over a window (as a share of one core),
each thread's CPU and wake-ups over the same window, and samples its resident memory over a
longer one.

With --docker-env the agent also has programs deployed: --deployed containers of the test
image on that engine, named and labelled as the agent's deployments make them, each listed as
a device program with its log channel granted (those are the channels then); the image's
program prints a line a second. --cpus runs the agent with that CPU affinity and, with
--cpu-count-follows, makes the CPU count it reads (which is what sizes its pool: glibc's count
does not follow the affinity) the affinity's too. --web-seconds then puts --web-clients
concurrent clients (wrk) on its local web server's "/state" and "/apps", one after the other.

Run through scripts/bench, inside fresh network and mount namespaces."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "system"))

from cloud import Certs, TestCloud  # noqa: E402
from figures import (  # noqa: E402
    ONLINE_CPUS, add_figures_argument, deepest_stacks_kib, record, status_fields, thread_deltas,
    thread_stats,
)

CONFIG = 'agent_id: "agent-1"\nagent_secret: "secret-1"\ndevice_name: "Bench"\n'

GOAL_CPU_PERCENT = 0.5
GOAL_RSS_KIB = 8 * 1024
# Growth from the first sample to the last that still counts as flat: a few pages of malloc's
# bookkeeping come and go.
FLAT_KIB = 128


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


def cpu_count_follows(cpus, root):
    """Makes the CPU list that glibc counts (and std::thread::hardware_concurrency with it)
    `cpus`, in this mount namespace only."""
    online = root / "online-cpus"
    online.write_text(cpus + "\n")
    subprocess.run(["mount", "--bind", str(online), ONLINE_CPUS], check=True)


def deployment_labels(name):
    """The labels the agent's deployments give a program's container."""
    return {"kvn.app.isVisible": "true", "kvn.app.appUrl": "none", "kvn.app.appIcon": "none",
            "kvn.app.appName": name}


def pull_test_image(engine):
    status, body = engine.api("POST", f"/images/create?fromImage={engine.image}",
                              headers={"X-Registry-Auth": engine.registry_auth()})
    if status != 200:
        raise RuntimeError(f"pulling {engine.image}: {status} {body}")


def deploy_programs(engine, programs, command=()):
    """A running container of the test image for each program, as a deployment leaves it;
    `command` replaces the image's own."""
    pull_test_image(engine)
    engine.docker_result("rm", "-f", *programs)
    for program in programs:
        labels = [word for key, value in deployment_labels(program).items()
                  for word in ("--label", f"{key}={value}")]
        engine.docker("run", "-d", "--name", program, "--network", "none", "--restart",
                      "always", *labels, engine.image, *command)


WRK_PERCENTILE = re.compile(r"^\s*(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)
UNIT_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def web_load(path, clients, seconds):
    """wrk's figures for `path` on the agent's port 80: (median ms, p99 ms, requests a second,
    answers that were no 2xx plus socket errors, wrk's own output). Every request comes on a
    connection of its own, so the clients beyond the server's connection limit wait their turn
    in the accept queue instead of holding a socket that is never served; an answer counts
    however late it comes (wrk leaves timed-out ones out of its latencies)."""
    result = subprocess.run(
        ["wrk", "--latency", "-t", "2", "-c", str(clients), "-d", f"{seconds:.0f}s",
         "--timeout", "30s",
         "-H", "Connection: close", f"http://127.0.0.1:80{path}"],
        capture_output=True, text=True)
    out = result.stdout + result.stderr
    if result.returncode != 0 or "Requests/sec" not in out:
        raise RuntimeError(f"wrk on {path} failed: {out}")
    percentiles = {p: float(v) * UNIT_MS[u] for p, v, u in WRK_PERCENTILE.findall(out)}
    rate = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)[1])
    failed = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    if errors:
        failed += sum(int(n) for n in errors.groups())
    return percentiles["50"], percentiles["99"], rate, failed, out


def report_threads(args, pid, before, after, seconds):
    """Prints each thread's CPU and wake-ups over the window; records them by thread name."""
    rows = thread_deltas(before, after, seconds)
    print(f"{'tid':>8} {'name':<16} {'cpu':>8} {'wake-ups/s':>11}")
    for tid, name, share, wakeups in rows:
        print(f"{tid:>8} {name:<16} {share:8.3%} {wakeups:11.1f}")
    groups = {}
    for _, name, share, wakeups in rows:
        groups.setdefault(name, []).append((share, wakeups))
    summary = [f"{len(g)} {name}: {min(w for _, w in g):.0f} to {max(w for _, w in g):.0f}/s, "
               f"{sum(c for c, _ in g):.2%} in all" if len(g) > 1 else
               f"{name}: {g[0][1]:.0f}/s, {g[0][0]:.2%}" for name, g in groups.items()]
    record(args.figures, f"thread wake-ups{args.label}",
           f"voluntary context switches and CPU of each thread over {seconds:.0f} s "
           "(/proc/<pid>/task/*), busiest first", "", "; ".join(summary))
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


def start_agent(agent, root, work, trust, env=None, cpus=None):
    """The agent started in `work`, trusting the CA file `trust`, its log in the run's
    directory; with `env` as its environment and `cpus` as its affinity when given."""
    taskset = ["taskset", "-c", cpus] if cpus else []
    return subprocess.Popen(
        [*taskset, os.path.abspath(agent), "start"], cwd=work,
        env=dict(env or os.environ, SSL_CERT_FILE=trust),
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
    parser.add_argument("--channels", type=int, default=10,
                        help="idle channels granted (without --docker-env)")
    parser.add_argument("--docker-env",
                        help="the env file of a running scripts/docker-test-env engine")
    parser.add_argument("--deployed", type=int, default=10,
                        help="programs deployed on that engine (with --docker-env)")
    parser.add_argument("--cpus", help="the agent's CPU affinity (a taskset list)")
    parser.add_argument("--cpu-count-follows", action="store_true",
                        help="the agent counts the CPUs of --cpus only")
    parser.add_argument("--cpu-seconds", type=float, default=60)
    parser.add_argument("--rss-seconds", type=float, default=600)
    parser.add_argument("--rss-every", type=float, default=30)
    parser.add_argument("--web-clients", type=int, default=50)
    parser.add_argument("--web-seconds", type=float, default=0,
                        help="seconds of load on each of /state and /apps (0: none)")
    parser.add_argument("--label", default="",
                        help="what the table's rows add to their figure's name")
    add_figures_argument(parser)
    args = parser.parse_args()

    root, work = prepare_run()
    if args.cpu_count_follows:
        cpu_count_follows(args.cpus, root)
    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    agent_env = dict(os.environ, SSL_CERT_FILE=certs.ca)
    engine, programs = None, []
    if args.docker_env:
        from docker_env import DockerEnv, _parse_env
        from logs_throughput import AGENT_SOCKET, engine_socket_at_agent_path

        env = _parse_env(Path(args.docker_env).read_text())
        engine_socket_at_agent_path(env["KORVANE_DOCKER_SOCKET"], root)
        (root / "docker-config").mkdir()
        engine = DockerEnv({**env, "DOCKER_HOST": f"unix://{AGENT_SOCKET}",
                            "KORVANE_DOCKER_SOCKET": AGENT_SOCKET,
                            "DOCKER_CONFIG": str(root / "docker-config")})
        agent_env["DOCKER_HOST"] = engine.docker_host
        programs = [f"bench-{i}" for i in range(args.deployed)]
        cloud.programs = [{"id": p, "name": p} for p in programs]
        cloud.grants = [cloud.channels.grant(f"program-log-channel-{p}", p) for p in programs]
    else:
        cloud.grants = [
            cloud.channels.grant(f"program-log-channel-bench-{i}", f"bench-{i}")
            for i in range(args.channels)
        ]
    setting = (f"{len(programs)} programs deployed, their {len(cloud.grants)} channels granted"
               if engine else f"{len(cloud.grants)} idle channels granted")
    if args.cpus:
        setting += f", affinity {args.cpus}"
        if args.cpu_count_follows:
            setting += " (and the CPU count it reads)"
    agent = None
    try:
        if engine:
            deploy_programs(engine, programs)
        cloud.start()
        agent = start_agent(args.agent, root, work, certs.ca, agent_env, args.cpus)
        for grant in cloud.grants:
            cloud.channels.channel(grant["channelName"]).wait_for_connection(timeout=60)
        # Past start-up: the first refreshes, the first keep-alive passes.
        time.sleep(10)
        status = status_fields(agent.pid)
        print(f"agent pid {agent.pid}, {setting}; log in {root / 'agent.log'}", flush=True)
        print(f"threads {status['Threads']}, VmRSS {status['VmRSS']} KiB, VmSize "
              f"{status['VmSize']} KiB", flush=True)
        record(args.figures, f"threads and memory{args.label}",
               f"/proc/<pid>/status of the agent online and idle, {setting}", "",
               f"{status['Threads']} threads, VmRSS {status['VmRSS']} KiB, VmSize "
               f"{status['VmSize']} KiB")

        if args.cpu_seconds > 0:
            threads_before = thread_stats(agent.pid)
            start_cpu, start = cpu_seconds(agent.pid), time.monotonic()
            time.sleep(args.cpu_seconds)
            threads_after = thread_stats(agent.pid)
            used, elapsed = cpu_seconds(agent.pid) - start_cpu, time.monotonic() - start
            share = 100 * used / elapsed
            print(f"cpu: {used:.2f} s in {elapsed:.1f} s = {share:.2f}% of one core",
                  flush=True)
            record(args.figures, f"idle CPU{args.label}",
                   f"agent CPU time over {elapsed:.0f} s, {setting}",
                   f"<= {GOAL_CPU_PERCENT}% of one core", f"{share:.2f}% of one core",
                   share <= GOAL_CPU_PERCENT)
            report_threads(args, agent.pid, threads_before, threads_after, elapsed)

        if args.rss_seconds > 0:
            samples = [resident_kib(agent.pid)]
            print(f"rss: {samples[0]} KiB at the start", flush=True)
            deadline = time.monotonic() + args.rss_seconds
            while time.monotonic() < deadline:
                time.sleep(min(args.rss_every, max(0.0, deadline - time.monotonic())))
                samples.append(resident_kib(agent.pid))
                print(f"rss: {samples[-1]} KiB", flush=True)
            growth = samples[-1] - samples[0]
            print(f"rss over {args.rss_seconds:.0f} s: first {samples[0]} KiB, "
                  f"min {min(samples)} KiB, max {max(samples)} KiB, last {samples[-1]} KiB, "
                  f"growth {growth} KiB", flush=True)
            flat = growth <= FLAT_KIB
            # The agent's own memory apart from the pages of its executable and the shared
            # libraries, which a static device executable does not have.
            split = status_fields(agent.pid, ("RssAnon", "RssFile"))
            record(args.figures, f"resident memory{args.label}",
                   f"VmRSS every {args.rss_every:.0f} s for {args.rss_seconds / 60:.0f} min "
                   f"after the CPU window, {setting}",
                   f"<= {GOAL_RSS_KIB // 1024} MB and flat (growth <= {FLAT_KIB} KiB)",
                   f"{samples[-1]} KiB at the end (min {min(samples)}, max {max(samples)}), "
                   f"growth {growth} KiB: {'flat' if flat else 'growing'}; at the end "
                   f"anon {split['RssAnon']} KiB, file {split['RssFile']} KiB",
                   max(samples) <= GOAL_RSS_KIB and flat)

        if args.web_seconds > 0:
            for path in ("/state", "/apps"):
                median, p99, rate, failed, out = web_load(path, args.web_clients,
                                                          args.web_seconds)
                print(out, flush=True)
                record(args.figures, f"{path} answers",
                       f"wrk, {args.web_clients} concurrent clients for {args.web_seconds:.0f} s, "
                       f"a connection per request, {setting}", "",
                       f"median {median:.2f} ms, p99 {p99:.2f} ms, {rate:.0f} requests/s"
                       + (f", {failed} failed" if failed else ""), None if not failed else False)

        stacks = deepest_stacks_kib(agent.pid)
        print(f"thread stacks touched (KiB, deepest first): {stacks}", flush=True)
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
    finally:
        stop_agent(agent)
        cloud.stop()
        if engine:
            engine.docker_result("rm", "-f", *programs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
