"""What the benchmarks share: the agent's figures read from /proc, and the rows a benchmark
hands to the table of scripts/bench (one JSON object a line in the file given with --figures:
the figure, how it was measured, its goal, the result and whether the goal was met)."""

import json
import os
import re
import subprocess

ONLINE_CPUS = "/sys/devices/system/cpu/online"


def add_figures_argument(parser):
    parser.add_argument("--figures", help="a file to append the table's rows to")


def record(path, figure, method, goal, value, met=None):
    """Appends one row; `met` is None for a figure without a goal. No file: nothing."""
    if path is None:
        return
    with open(path, "a") as out:
        out.write(json.dumps({"figure": figure, "method": method, "goal": goal, "value": value,
                              "met": met}) + "\n")


def status_fields(pid, names=("Threads", "VmRSS", "VmSize", "VmHWM")):
    """Fields of /proc/<pid>/status as numbers (memory in KiB)."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in names:
                found[name] = int(rest.split()[0])
    return found


def thread_stats(pid):
    """{tid: (name, CPU seconds, voluntary context switches)} of every thread of `pid` now, the
    process's first thread named "main". A voluntary switch is the thread going to sleep: each
    one ends a wake-up."""
    ticks = os.sysconf("SC_CLK_TCK")
    stats = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                head, tail = stat.read().rsplit(")", 1)
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                switches = next(int(line.split()[1]) for line in status
                                if line.startswith("voluntary_ctxt_switches:"))
        except FileNotFoundError:
            continue  # ended meanwhile
        fields = tail.split()
        name = "main" if int(tid) == pid else head.split("(", 1)[1]
        stats[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / ticks,
                           switches)
    return stats


def thread_deltas(before, after, seconds):
    """Per thread alive at both ends, busiest first: (tid, name, CPU share of one core,
    wake-ups a second)."""
    rows = [(tid, after[tid][0], (after[tid][1] - before[tid][1]) / seconds,
             (after[tid][2] - before[tid][2]) / seconds)
            for tid in sorted(before) if tid in after]
    return sorted(rows, key=lambda row: (-row[3], -row[2]))


def deepest_stacks_kib(pid):
    """The touched size (KiB) of every thread stack of `pid`, deepest first. A stack's pages
    stay resident once touched, so each is the deepest that thread has been. glibc maps a
    thread's stack with a guard page at its low end: an anonymous read-write mapping right
    above an anonymous page with no access is one (a malloc arena's reserve is far larger)."""
    page = os.sysconf("SC_PAGE_SIZE")
    sizes, guard_ends, current = [], None, False
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            header = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ (\d+)\s*(\S*)$", line)
            if header:
                start, end, perms, inode, name = header.groups()
                start, end = int(start, 16), int(end, 16)
                anonymous = inode == "0" and not name
                current = anonymous and perms.startswith("rw") and guard_ends == start
                guard_ends = end if anonymous and perms == "---p" and end - start == page \
                    else None
            elif current and line.startswith("Rss:"):
                sizes.append(int(line.split()[1]))
    return sorted(sizes, reverse=True)


def machine():
    """The date, `uname -m`, the CPU model and the core count, for the table's heading."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    date = subprocess.run(["date", "-u", "+%Y-%m-%d %H:%M UTC"], capture_output=True,
                          text=True).stdout.strip()
    return date, os.uname().machine, model, os.cpu_count()
