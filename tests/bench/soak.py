"""A soak run: the agent online for a long time beside a flapping cloud, its memory and file
descriptors watched.

The test cloud lists --programs device programs and grants each its program-log channel; each
program is a running container of the test image on the test engine, labelled as a deployment
leaves it, printing a few numbered lines a second (--lines-per-second). The agent runs against
them for --minutes. Every --flap-minutes the cloud goes away for --down-seconds: the agent API
drops every connection unanswered, the broker drops its link and refuses new ones, every channel
drops its connection and refuses new ones; then all of it comes back. After each flap the run
waits (--recover-seconds) until the agent has authenticated again, holds a new broker link, and
every channel has a new connection that delivers lines: shipping resumed.

Every --sample-seconds (a minute) it prints the agent's resident memory (VmRSS), its peak so far
(VmHWM), its open file descriptors (/proc/<pid>/fd) and its threads. A sample taken during a
flap or the recovery after it (channels closed, links coming back) is printed but left out of
the growth check.

Growth, measured robustly against the noise of a run whose cloud comes and goes: the samples of
the first --warmup-minutes are left out (start-up, the first growth of malloc's arenas); of the
rest, the median of the first ten minutes (the baseline) is compared with the median of the
last ten. The run fails when the last median exceeds the baseline by more than --slack-kib of
VmRSS (1 MiB) or --slack-fds descriptors (4), when shipping did not resume after a flap, or when
the agent ended. With fewer than 20 minutes after the warm-up both windows are the first and the
last half of what there is, and the warm-up is at most a quarter of the run.

Run through scripts/soak, inside fresh network and mount namespaces, with the env file that
scripts/docker-test-env writes for the engine to use (--docker-env)."""

import os
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "system"))

from channels_idle import deploy_programs, prepare_run, start_agent, stop_agent  # noqa: E402
from cloud import Certs, TestCloud  # noqa: E402
from cloud.cloud import AUTHENTICATED_PREFIX  # noqa: E402
from docker_env import DockerEnv, _parse_env  # noqa: E402
from figures import status_fields  # noqa: E402
from logs_throughput import (  # noqa: E402
    AGENT_SOCKET, engine_bench_parser, engine_socket_at_agent_path,
)

AUTHENTICATE = "/agent/authenticate"
# Every path of the agent API the agent calls: while the cloud is down each drops unanswered.
API_PATHS = [AUTHENTICATE] + [AUTHENTICATED_PREFIX + tail for tail in (
    "programs", "web-socket-channels", "programs/report-status", "builds/add-log",
    "builds/set-status/failed", "builds/set-status/completed", "local-state",
    "cloud-link/config", "relays/notify-associated-relay-changes-are-completed",
)]
WINDOW_MINUTES = 10
# The run's settings: (option, type, default, what it is).
OPTIONS = [
    ("--minutes", float, 60, "length of the run"),
    ("--programs", int, 10, "logging programs"),
    ("--lines-per-second", int, 3, "lines each program prints a second"),
    ("--flap-minutes", float, 3, "minutes from one flap to the next"),
    ("--down-seconds", float, 30, "how long the cloud stays down in a flap"),
    ("--recover-seconds", float, 120, "how long shipping may take to resume after a flap"),
    ("--sample-seconds", float, 60, "seconds between two samples of the agent"),
    ("--warmup-minutes", float, 5, "minutes of samples left out of the growth check"),
    ("--slack-kib", float, 1024, "VmRSS growth allowed, KiB"),
    ("--slack-fds", float, 4, "open file descriptor growth allowed"),
]


def printer_command(rate):
    """A shell loop printing numbered lines, about `rate` a second."""
    return ["/bin/sh", "-c",
            f"i=1; while :; do echo \"soak line $i\"; i=$((i + 1)); usleep {1000000 // rate}; "
            "done"]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sample_until(agent, start, end, every, samples, steady):
    """Samples the agent every `every` seconds from `start` until `end` or its end, printing
    each sample and appending it to `samples`. A sample taken while `steady` is clear (a flap
    and the recovery after it: channels closed, links coming back) is marked so."""
    next_sample = start
    while next_sample <= end and agent.poll() is None:
        time.sleep(max(0.0, next_sample - time.monotonic()))
        try:
            status = status_fields(agent.pid, ("VmRSS", "VmHWM", "Threads"))
            sample = {"minute": (time.monotonic() - start) / 60, "fds": open_fds(agent.pid),
                      "steady": steady.is_set(), **status}
        except FileNotFoundError:
            return  # the agent ended
        samples.append(sample)
        print(f"{sample['minute']:6.1f} {sample['VmRSS']:10d} {sample['VmHWM']:10d} "
              f"{sample['fds']:5d} {sample['Threads']:7d}"
              + ("" if sample["steady"] else "  (in a flap: not in the growth check)"),
              flush=True)
        next_sample += every


class Flapper:
    """Takes the whole cloud down and brings it back."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.names = [grant["channelName"] for grant in cloud.grants]

    def down(self):
        for path in API_PATHS:
            self.cloud.script(path, drop=True)
        self.cloud.broker.refuse = True
        self.cloud.broker.drop_connections()
        for name in self.names:
            channel = self.cloud.channels.channel(name)
            channel.refuse = True
            channel.drop_connections()

    def up(self):
        for path in API_PATHS:
            self.cloud.clear_script(path)
        self.cloud.broker.refuse = False
        for name in self.names:
            self.cloud.channels.channel(name).refuse = False

    def recovered(self, since):
        """What has not come back since `since` (time.monotonic()): empty once the agent has
        authenticated, subscribed and has every channel shipping again."""
        missing = []
        if not any(r.time >= since and r.status == 200
                   for r in self.cloud.requests(AUTHENTICATE)):
            missing.append("authentication")
        if not any(c.live and c.opened >= since for c in self.cloud.broker.connections()):
            missing.append("broker link")
        for name in self.names:
            channel = self.cloud.channels.channel(name)
            if not any(f.time >= since for c in channel.connections() if c.opened >= since
                       for f in c.received("text")):
                missing.append(name)
        return missing


def wait_recovered(flapper, since, agent, timeout):
    """Seconds until the cloud saw everything come back after `since`, or None with what did
    not within `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        missing = flapper.recovered(since)
        if not missing:
            return time.monotonic() - since, []
        if agent.poll() is not None or time.monotonic() > deadline:
            return None, missing
        time.sleep(0.5)


def windows(samples, warmup_minutes, sample_seconds):
    """(baseline, last) samples: past the warm-up (at most a quarter of the run), the first and
    the last ten minutes, or the first and last half of what there is when that is shorter
    than twenty."""
    run_minutes = samples[-1]["minute"] if samples else 0
    settled = [s for s in samples
               if s["steady"] and s["minute"] >= min(warmup_minutes, run_minutes / 4)]
    size = min(int(WINDOW_MINUTES * 60 / sample_seconds), len(settled) // 2)
    return settled[:size], settled[-size:] if size else []


def growth_verdicts(samples, args):
    baseline, last = windows(samples, args.warmup_minutes, args.sample_seconds)
    if not baseline:
        return [("too few samples past the warm-up to judge growth", False)]
    span = (f"minutes {baseline[0]['minute']:.0f}-{baseline[-1]['minute']:.0f} against "
            f"{last[0]['minute']:.0f}-{last[-1]['minute']:.0f}")
    verdicts = []
    for field, slack, unit in (("VmRSS", args.slack_kib, "KiB"), ("fds", args.slack_fds, ""),
                               ("Threads", None, "")):
        before = statistics.median(s[field] for s in baseline)
        after = statistics.median(s[field] for s in last)
        text = (f"{field} median {before:g} {unit} then {after:g} {unit} ({span}): growth "
                f"{after - before:+g}".replace("  ", " "))
        if slack is None:
            print(f"info {text}")
            continue
        verdicts.append((f"{text}, allowed {slack:g}", after - before <= slack))
    return verdicts


def main():
    parser = engine_bench_parser(__doc__)
    for option, kind, default, text in OPTIONS:
        parser.add_argument(option, type=kind, default=default, help=f"{text} ({default:g})")
    args = parser.parse_args()

    env = _parse_env(Path(args.docker_env).read_text())
    root, work = prepare_run()
    engine_socket_at_agent_path(env["KORVANE_DOCKER_SOCKET"], root)
    (root / "docker-config").mkdir()
    engine = DockerEnv({**env, "DOCKER_HOST": f"unix://{AGENT_SOCKET}",
                        "KORVANE_DOCKER_SOCKET": AGENT_SOCKET,
                        "DOCKER_CONFIG": str(root / "docker-config")})
    # Named after this run, so that runs side by side on one engine keep to their own.
    programs = [f"soak-{os.getpid()}-{i}" for i in range(args.programs)]
    certs = Certs.generate(root / "certs")
    cloud = TestCloud(certs)
    cloud.programs = [{"id": p, "name": p} for p in programs]
    cloud.grants = [cloud.channels.grant(f"program-log-channel-{p}", p) for p in programs]
    flapper = Flapper(cloud)
    agent = None
    samples, flaps = [], []
    try:
        deploy_programs(engine, programs, printer_command(args.lines_per_second))
        cloud.start()
        agent = start_agent(args.agent, root, work, certs.ca,
                            dict(os.environ, DOCKER_HOST=engine.docker_host))
        start = time.monotonic()
        took, missing = wait_recovered(flapper, start, agent, args.recover_seconds)
        if took is None:
            raise RuntimeError(f"not shipping within {args.recover_seconds:.0f} s of the start: "
                               f"{', '.join(missing)}; log in {root / 'agent.log'}")
        print(f"agent pid {agent.pid}: {args.programs} programs shipping after {took:.1f} s, "
              f"{args.lines_per_second} lines/s each; a flap every {args.flap_minutes:g} min, "
              f"down {args.down_seconds:g} s; {args.minutes:g} min; log in "
              f"{root / 'agent.log'}", flush=True)
        print(f"{'minute':>6} {'VmRSS KiB':>10} {'VmHWM KiB':>10} {'fds':>5} {'threads':>7}",
              flush=True)
        end = start + args.minutes * 60
        steady = threading.Event()
        steady.set()
        sampler = threading.Thread(target=sample_until, daemon=True,
                                   args=(agent, start, end, args.sample_seconds, samples, steady))
        sampler.start()
        next_flap = start + args.flap_minutes * 60
        while next_flap < end and agent.poll() is None:
            time.sleep(max(0.0, next_flap - time.monotonic()))
            steady.clear()
            flapper.down()
            time.sleep(args.down_seconds)
            flapper.up()
            back = time.monotonic()
            took, missing = wait_recovered(flapper, back, agent, args.recover_seconds)
            flaps.append((took, missing))
            steady.set()
            print(f"flap {len(flaps)} at minute {(back - start) / 60:.1f}: "
                  + (f"shipping again after {took:.1f} s" if took is not None else
                     f"NOT recovered within {args.recover_seconds:.0f} s: "
                     f"{', '.join(missing)}"), flush=True)
            next_flap = time.monotonic() + args.flap_minutes * 60
        sampler.join()

        verdicts = [(f"the agent ran to the end (status {agent.returncode})"
                     if agent.poll() is not None else "the agent ran to the end",
                     agent.poll() is None)]
        recovered = [took for took, _ in flaps if took is not None]
        verdicts.append((f"shipping resumed after {len(recovered)} of {len(flaps)} flaps"
                         + (f" (slowest {max(recovered):.1f} s)" if recovered else ""),
                         len(recovered) == len(flaps)))
        if agent.poll() is None:
            verdicts += growth_verdicts(samples, args)
        if samples:
            print(f"info peak VmHWM {samples[-1]['VmHWM']} KiB, VmRSS min "
                  f"{min(s['VmRSS'] for s in samples)} max {max(s['VmRSS'] for s in samples)} "
                  f"KiB, fds min {min(s['fds'] for s in samples)} max "
                  f"{max(s['fds'] for s in samples)}")
    finally:
        stop_agent(agent)
        cloud.stop()
        engine.docker_result("rm", "-f", *programs)
    for text, met in verdicts:
        print(f"{'met ' if met else 'FAIL'} {text}", flush=True)
    return 0 if all(met for _, met in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
