"""End-to-end throughput of the agent's program-log shipping.

N containers print numbered lines much faster than the agent may ship them, for the whole run;
the test cloud grants N program-log channels (peers answer pings and record every frame with
its arrival time) and lists N device programs named like the containers. The agent runs at its
default level until every channel has received lines; then, over a window, this measures the
lines delivered per program and in total, the agent's CPU time as a share of one core and its
peak resident memory. Afterwards every delivered line is decoded: gaps in a program's numbering
up to its last delivered line are lost lines, repeated numbers are duplicates.

A program ships one batch of at most 100 lines, then pauses half a second; the channel pauses
10 ms after each chunk of 100 frames. The ceiling per program is therefore 100 lines every
510 ms (before the send's own time), which is what each program's figure is compared with.

The printers are rate-limited (--rate lines a second, far above the ceiling): the engine keeps
a container's whole log on disk, and one that prints flat out writes gigabytes in a minute.
A log-size limit instead would rotate lines away before the agent read them, which would show
up as losses that are not the agent's.

Run through scripts/bench, inside fresh network and mount namespaces, with the env file that
scripts/docker-test-env writes for the engine to use (--docker-env)."""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "system"))

from channels_idle import (  # noqa: E402
    CONFIG, cpu_seconds, private_directory, pull_test_image, resident_kib,
)
from cloud import Certs, TestCloud  # noqa: E402
from docker_env import DockerEnv, _parse_env  # noqa: E402
from figures import add_figures_argument, record  # noqa: E402

BATCH_LINES = 100
BATCH_PAUSE = 0.5
CHUNK_PAUSE = 0.010
CEILING = BATCH_LINES / (BATCH_PAUSE + CHUNK_PAUSE)

GOAL_SHARE = 0.90
GOAL_CPU = 0.10
GOAL_RSS_KIB = 8 * 1024

# The agent's fixed engine socket (/var/run is /run).
AGENT_SOCKET = "/run/docker.sock"


def printer_command(rate):
    """A shell loop printing 1, 2, 3, ... one number a line, about `rate` lines a second."""
    chunk = max(1, rate // 10)
    return (f"i=1; while :; do seq $i $((i + {chunk - 1})); i=$((i + {chunk})); "
            f"usleep 100000; done")


def engine_socket_at_agent_path(socket_path, root):
    """Makes the engine's socket reachable at the agent's fixed path, in this mount namespace
    only: a tmpfs over /run (the host's stays as it is) holding a bind mount of the socket."""
    holder = root / "engine"
    holder.mkdir()
    subprocess.run(["mount", "--bind", os.path.dirname(socket_path), str(holder)], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    Path(AGENT_SOCKET).touch()
    subprocess.run(["mount", "--bind", str(holder / os.path.basename(socket_path)),
                    AGENT_SOCKET], check=True)


def engine_at_agent_path(docker_env, root):
    """The engine of the env file `docker_env`, reachable at the agent's fixed socket path in
    this mount namespace, with a docker client configuration of the run's own."""
    env = _parse_env(Path(docker_env).read_text())
    engine_socket_at_agent_path(env["KORVANE_DOCKER_SOCKET"], root)
    (root / "docker-config").mkdir()
    return DockerEnv({**env, "DOCKER_HOST": f"unix://{AGENT_SOCKET}",
                      "KORVANE_DOCKER_SOCKET": AGENT_SOCKET,
                      "DOCKER_CONFIG": str(root / "docker-config")})


def line_number(frame):
    """The number a printer wrote, from one delivered frame."""
    inner = json.loads(base64.b64decode(frame.json()["payload"], validate=True))
    return int(inner["body"])


def tally(numbers):
    """(lost, duplicates) of one program's delivered numbers: the numbers from 1 up to the
    highest delivered one that never arrived, and arrivals beyond the first of a number."""
    distinct = set(numbers)
    highest = max(distinct, default=0)
    return highest - len(distinct & set(range(1, highest + 1))), len(numbers) - len(distinct)


def median_cycle_ms(times):
    """The median time from one batch's first frame to the next one's, where a pause of more
    than 100 ms between two frames separates batches."""
    starts = [t for previous, t in zip(times, times[1:]) if t - previous > 0.1]
    cycles = sorted(b - a for a, b in zip(starts, starts[1:]))
    return 1000 * cycles[len(cycles) // 2] if cycles else float("nan")


def wait_for_shipping(cloud, names, agent, timeout):
    """Waits until every channel has received a text frame; fails if the agent ends first."""
    deadline = time.monotonic() + timeout
    waiting = list(names)
    while waiting:
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"no lines within {timeout:.0f} s on {', '.join(waiting)}")
        waiting = [n for n in waiting if not cloud.channels.channel(n).frames("text")]
        time.sleep(0.2)


def report(cloud, programs, start, end, cpu, peak_kib, split, figures, setting):
    elapsed = end - start
    print(f"ceiling: {BATCH_LINES} lines per {1000 * (BATCH_PAUSE + CHUNK_PAUSE):.0f} ms = "
          f"{CEILING:.0f} lines/s a program (goal {GOAL_SHARE:.0%} = "
          f"{GOAL_SHARE * CEILING:.0f})")
    print(f"{'program':<12} {'lines/s':>8} {'ceiling':>8} {'cycle ms':>9} {'lost':>6} "
          f"{'dups':>6}")
    shares, total, lost_total, dup_total = [], 0, 0, 0
    for program in programs:
        frames = cloud.channels.channel(f"program-log-channel-{program}").frames("text")
        window = [f.time for f in frames if start <= f.time < end]
        in_window = len(window)
        lost, dups = tally([line_number(f) for f in frames])
        rate = in_window / elapsed
        shares.append(rate / CEILING)
        total += in_window
        lost_total += lost
        dup_total += dups
        print(f"{program:<12} {rate:8.1f} {rate / CEILING:8.1%} {median_cycle_ms(window):9.0f} "
              f"{lost:6d} {dups:6d}")
    print(f"{'total':<12} {total / elapsed:8.1f} {'':>8} {'':>9} {lost_total:6d} {dup_total:6d}")
    share = cpu / elapsed
    verdicts = [
        (f"every program >= {GOAL_SHARE:.0%} of the ceiling (lowest {min(shares):.1%})",
         min(shares) >= GOAL_SHARE),
        ("no line lost", lost_total == 0),
        (f"cpu {cpu:.2f} s in {elapsed:.1f} s = {share:.1%} of one core "
         f"(goal <= {GOAL_CPU:.0%})", share <= GOAL_CPU),
        (f"peak resident {peak_kib} KiB (goal <= {GOAL_RSS_KIB} KiB; at the end {split})",
         peak_kib <= GOAL_RSS_KIB),
    ]
    for text, met in verdicts:
        print(f"{'met ' if met else 'MISS'} {text}")
    method = f"{setting}, over {elapsed:.0f} s"
    rows = [
        ("log shipping rate", f"delivered lines per program, {method}",
         f">= {GOAL_SHARE:.0%} of the ceiling ({CEILING:.0f} lines/s a program)",
         f"lowest {min(shares):.1%} of the ceiling, {total / elapsed:.0f} lines/s in all"),
        ("log lines lost", f"gaps and repeats in each program's numbering, {method}", "none",
         f"{lost_total} lost, {dup_total} duplicated"),
        ("CPU while shipping", f"agent CPU time, {method}", f"<= {GOAL_CPU:.0%} of one core",
         f"{share:.1%} of one core"),
        ("peak memory while shipping", f"VmHWM at the end, {method}",
         f"<= {GOAL_RSS_KIB // 1024} MB", f"{peak_kib} KiB ({split})"),
    ]
    for (figure, how, goal, value), (_, met) in zip(rows, verdicts):
        record(figures, figure, how, goal, value, met)
    return all(met for _, met in verdicts)


def engine_bench_parser(doc):
    """The arguments scripts/bench gives a benchmark that runs on a test engine of its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--docker-env", required=True,
                        help="the env file of a running scripts/docker-test-env engine")
    return parser


def main():
    parser = engine_bench_parser(__doc__)
    parser.add_argument("--programs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=int, default=2000,
                        help="lines a second each container prints (default 2000)")
    parser.add_argument("--start-timeout", type=float, default=120,
                        help="seconds to wait for the first lines on every channel")
    add_figures_argument(parser)
    args = parser.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    for path in ("/opt/korvane", "/etc/wireguard"):
        private_directory(path, root)
    engine = engine_at_agent_path(args.docker_env, root)
    work = root / "work"
    (work / "config").mkdir(parents=True)
    (work / "config" / "default.yml").write_text(CONFIG)

    programs = [f"bench-{i}" for i in range(args.programs)]
    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    cloud.programs = [{"id": p, "name": p} for p in programs]
    cloud.grants = [cloud.channels.grant(f"program-log-channel-{p}", p) for p in programs]
    names = [g["channelName"] for g in cloud.grants]
    agent = None
    try:
        pull_test_image(engine)
        engine.docker_result("rm", "-f", *programs)
        for program in programs:
            engine.docker("run", "-d", "--name", program, "--network", "none", engine.image,
                          "/bin/sh", "-c", printer_command(args.rate))
        cloud.start()
        agent = subprocess.Popen(
            [os.path.abspath(args.agent), "start"], cwd=work,
            env={**os.environ, "SSL_CERT_FILE": certs.ca, "DOCKER_HOST": engine.docker_host},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(root / "agent.log", "wb"),
        )
        wait_for_shipping(cloud, names, agent, args.start_timeout)
        print(f"agent pid {agent.pid}: {args.programs} programs shipping, printers at "
              f"{args.rate} lines/s; measuring {args.seconds:.0f} s; log in "
              f"{root / 'agent.log'}", flush=True)
        start_cpu, start = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(args.seconds)
        cpu, end = cpu_seconds(agent.pid) - start_cpu, time.monotonic()
        peak_kib = resident_kib(agent.pid, "VmHWM")
        # Mapped files (the shared libraries) count in the resident set as well.
        split = ", ".join(f"{field[3:].lower()} {resident_kib(agent.pid, field)} KiB"
                          for field in ("RssAnon", "RssFile"))
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended with status {agent.returncode}")
        setting = (f"{args.programs} containers printing {args.rate} lines/s each into "
                   f"{args.programs} channels")
        met = report(cloud, programs, start, end, cpu, peak_kib, split, args.figures, setting)
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
            agent.wait()
        cloud.stop()
        engine.docker_result("rm", "-f", *programs)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
