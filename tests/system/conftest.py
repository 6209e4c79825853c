"""Harness of the system tests: the real korvane-agent, started as a user would, each run in its
own network and mount namespace with private directories bind-mounted over /opt/korvane and
/etc/wireguard, and a private working directory."""

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LINE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[Korvane Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$"
)

VALID_CONFIG = 'agent_id: "agent-1"\nagent_secret: "secret-1"\ndevice_name: "Line 1"\n'

# Runs inside the fresh namespaces: loopback up, the private directories over the fixed
# paths, then the agent itself in place of this shell.
LAUNCHER = r"""
set -e
ip link set lo up
mkdir -p /opt/korvane /etc/wireguard
mount --bind "$1" /opt/korvane
mount --bind "$2" /etc/wireguard
cd "$3"
shift 3
exec "$@"
"""


def agent_binary():
    path = os.environ.get("KORVANE_AGENT_BIN", str(ROOT / "build" / "debug" / "korvane-agent"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"korvane-agent not built at {path} (set KORVANE_AGENT_BIN)")
    return path


class Agent:
    """One run of the agent; collects its output and offers waits with deadlines."""

    def __init__(self, root: Path, args, env):
        self.root = root
        self.work = root / "work"
        self.opt = root / "opt"
        self.wireguard = root / "wireguard"
        for directory in (self.work, self.opt, self.wireguard):
            directory.mkdir(parents=True, exist_ok=True)
        self.args = list(args)
        self.env = env
        self.process = None
        self.stdout = b""
        self.stderr_lines = []
        self._cond = threading.Condition()
        self._readers = []

    def write_config(self, text: str):
        (self.work / "config").mkdir(exist_ok=True)
        (self.work / "config" / "default.yml").write_text(text)

    def start(self):
        command = [
            "unshare", "--net", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", LAUNCHER, "launcher",
            str(self.opt), str(self.wireguard), str(self.work),
            agent_binary(), *self.args,
        ]
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env,
        )
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        return self

    def _read_stdout(self):
        data = self.process.stdout.read()
        with self._cond:
            self.stdout = data
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self._cond:
                self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    # Log lines as (level, message); a line outside the log format fails the test.
    def records(self):
        with self._cond:
            lines = list(self.stderr_lines)
        parsed = []
        for line in lines:
            match = LINE.match(line)
            assert match, f"not a log line: {line!r}"
            parsed.append((match.group(2), match.group(3)))
        return parsed

    def messages(self):
        return [message for _, message in self.records()]

    def wait_for_message(self, predicate, timeout=10.0):
        """Waits until a log message satisfies `predicate` (a text to find, or a callable)."""
        test = predicate if callable(predicate) else (lambda m: predicate in m)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.stderr_lines:
                    match = LINE.match(line)
                    if match and test(match.group(3)):
                        return match.group(3)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no log line matched within {timeout}s; got:\n"
                        + "\n".join(self.stderr_lines)
                    )
                self._cond.wait(left)

    def wait_exit(self, timeout=10.0):
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=10)
            for reader in self._readers:
                reader.join(10)


@pytest.fixture
def make_agent(tmp_path):
    """Builds agents rooted in this test's directory; each is stopped when the test ends."""
    agents = []

    def make(*args, env=None, name="agent"):
        environment = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
        environment.update(env or {})
        agent = Agent(tmp_path / name, args, environment)
        agents.append(agent)
        return agent

    yield make
    for agent in agents:
        agent.stop()
