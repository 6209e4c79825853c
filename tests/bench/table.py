"""The project's figures in one table, each measured in this run.

Runs the benchmarks one after another, each in fresh network and mount namespaces, each handing
its rows over through --figures, and prints one Markdown table (figure, method, goal, result,
whether the goal was met) under the date and the machine. Every benchmark's own output goes to
a log of its own, named in the table's footer:

  idle       the agent online with 10 programs deployed on the engine and their 10 channels
             granted, on 4 CPUs that are also the CPUs it counts (so 4 run-time workers): its
             idle CPU over 60 s and each thread's wake-ups, its resident memory every minute
             for 10 minutes, then "/state" and "/apps" under 50 concurrent clients
  threads    the idle agent (10 idle channels) on 8 CPUs of affinity and on 2: its threads and
             memory
  logs       logs_throughput.py, over 60 s
  deploy     deploy.py, 3 fresh deployments and 3 redeployments
  apps-crowd apps_crowd.py: 2,048 "/apps" requests over 32 HTTP/2 connections of 16 streams
             on a 2 MB answer
  tls-cost   tests/bench/tls_cost.py, when there is one
  size       the armhf-static executable's stripped size (scripts/bench builds it and hands the
             report over with --size-report)

Run through scripts/bench (no benchmark named), which builds the agent and starts the engine."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "tests" / "bench"
sys.path.insert(0, str(BENCH))

from figures import machine, record  # noqa: E402

NAMESPACES = ["unshare", "--net", "--mount", "--propagation", "private", "--"]


def cpu_list(count):
    """The first `count` CPUs this process may run on, as a taskset list, and how many."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return ",".join(str(c) for c in cpus), len(cpus)


def run_step(name, script, arguments, rows_file, logs, rows_of_its_own=True):
    """Runs one benchmark; its output goes to the terminal and to its log. A benchmark that
    ends before it handed over a row gets a row that says so."""
    log_path = logs / f"{name}.log"
    print(f"== {name}: {script.name} {' '.join(arguments)} (log {log_path})", flush=True)
    before = rows_file.read_text().count("\n") if rows_file.exists() else 0
    started = time.monotonic()
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [*NAMESPACES, sys.executable, str(script), *arguments], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        lines = []
        for line in process.stdout:
            sys.stdout.write(line)
            log.write(line)
            lines.append(line.rstrip("\n"))
        status = process.wait()
    print(f"== {name}: exit {status} after {time.monotonic() - started:.0f} s", flush=True)
    after = rows_file.read_text().count("\n") if rows_file.exists() else 0
    if rows_of_its_own and after == before:
        record(str(rows_file), name, f"{script.name} {' '.join(arguments)}", "",
               f"no figures: it ended with status {status} (see {log_path.name})", False)
    return status, lines


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def table(rows, heading, logs):
    verdict = {True: "met", False: "**MISS**", None: "–"}
    out = [heading, "", "| Figure | Method | Goal | Result | |", "|---|---|---|---|---|"]
    for row in rows:
        out.append("| " + " | ".join(cell(row[key]) for key in ("figure", "method", "goal",
                                                                 "value"))
                   + f" | {verdict[row['met']]} |")
    out += ["", f"Each benchmark's own output: {logs}"]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--docker-env", required=True,
                        help="the env file of a running scripts/docker-test-env engine")
    parser.add_argument("--size-report",
                        help="a file with scripts/size-report's output for the armhf-static "
                             "executable (none: it was not built)")
    parser.add_argument("--out", help="a file to write the table to as well")
    args = parser.parse_args()

    date, arch, model, cores = machine()
    logs = Path(tempfile.mkdtemp(prefix="korvane-bench-logs-"))
    rows_file = logs / "rows.jsonl"
    agent = os.path.abspath(args.agent)
    common = ["--agent", agent, "--figures", str(rows_file)]
    engine = ["--docker-env", args.docker_env]

    if args.size_report:
        report = [line for line in Path(args.size_report).read_text().splitlines() if line]
        record(str(rows_file), "device executable size",
               "stripped korvane-agent of the armhf-static preset (scripts/size-report)", "",
               "; ".join(report))
    else:
        record(str(rows_file), "device executable size",
               "stripped korvane-agent of the armhf-static preset (scripts/size-report)", "",
               "not built (no armhf-static preset)")

    four, got = cpu_list(4)
    if got < 4:
        print(f"only {got} CPUs to run on: the idle agent gets {four}", flush=True)
    run_step("idle", BENCH / "channels_idle.py",
             [*common, *engine, "--deployed", "10", "--cpus", four, "--cpu-count-follows",
              "--cpu-seconds", "60", "--rss-seconds", "600", "--rss-every", "60",
              "--web-clients", "50", "--web-seconds", "15",
              "--label", f", {got} workers"], rows_file, logs)
    for count in (8, 2):
        cpus, got = cpu_list(count)
        run_step(f"threads-{count}", BENCH / "channels_idle.py",
                 [*common, "--cpus", cpus, "--cpu-count-follows", "--cpu-seconds", "0",
                  "--rss-seconds", "0", "--label", f", {got} CPUs"], rows_file, logs)
    run_step("logs", BENCH / "logs_throughput.py", [*common, *engine, "--seconds", "60"],
             rows_file, logs)
    run_step("deploy", BENCH / "deploy.py",
             [*common, *engine, "--fresh", "3", "--redeploys", "3"], rows_file, logs)
    run_step("apps-crowd", BENCH / "apps_crowd.py", [*common, *engine], rows_file, logs)

    tls_cost = BENCH / "tls_cost.py"
    if tls_cost.exists():
        status, lines = run_step("tls-cost", tls_cost, ["--agent", agent], rows_file, logs,
                                 rows_of_its_own=False)
        verdicts = [line for line in lines if line.startswith(("met ", "MISS"))]
        record(str(rows_file), "tls-cost", "tls_cost.py: agent CPU per authentication and idle "
               "CPU with a realistic CA store", "", "; ".join(verdicts or lines[-3:]),
               None if not verdicts else all(v.startswith("met ") for v in verdicts))
    else:
        record(str(rows_file), "tls-cost", "tls_cost.py", "", "not run (no tls_cost.py)")

    rows = [json.loads(line) for line in rows_file.read_text().splitlines()]
    heading = f"Measured {date} on {arch}, {model}, {cores} cores (`scripts/bench`)."
    text = table(rows, heading, logs)
    print("\n" + text, flush=True)
    if args.out:
        Path(args.out).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
