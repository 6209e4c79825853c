"""Harness of the system tests: the real korvane-agent, started as a user would, in its own
mount namespace with private directories bind-mounted over /opt/korvane and /etc/wireguard and
a private working directory.

Each test gets a fresh network namespace for this pytest process itself: the test cloud's
thread, the agents and tinyproxy started by the test all share it, so the agent reaches the
cloud at https://localhost:8443 as it would on a device, and nothing leaks between tests."""

import functools
import mmap
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from cloud import DEFAULT_TIMEOUT  # noqa: E402
from cloud.fixtures import (  # noqa: E402,F401
    CLOUD_DEFAULTS, certs, cloud, make_cloud, make_tinyproxy, network_namespace, tinyproxy,
)
from browser import _browser_host, browser  # noqa: E402,F401
from docker_env import docker_env  # noqa: E402,F401
from leaks import AGENT_SECRET, BROKER_TOKEN, Planted  # noqa: E402

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[Korvane Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$"
)

# The identity the test clouds accept by default, with this session's secret and token (see
# leaks.py).
CLOUD_DEFAULTS.update(agent_secret=AGENT_SECRET, token=BROKER_TOKEN)
VALID_CONFIG = f'agent_id: "agent-1"\nagent_secret: "{AGENT_SECRET}"\ndevice_name: "Line 1"\n'

# Runs inside the fresh mount namespace: the private directories over the fixed paths, then
# the agent itself in place of this shell.
LAUNCHER = r"""
set -e
# The agent's PATH may hold only stand-ins; the launcher's own tools come from the system's.
agent_path=$PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /opt/korvane /etc/wireguard
# With what is mounted below it (a test may put a small file system there).
mount --rbind "$1" /opt/korvane
mount --bind "$2" /etc/wireguard
# The test engine's socket at the agent's fixed path, without touching the host's /run. A link
# into its directory, not a bind of the socket itself: an engine that restarts makes a new one.
if [ -n "$4" ]; then
  mount --bind "$(dirname "$4")" "$5"
  mount -t tmpfs tmpfs /run
  ln -s "$5/$(basename "$4")" /run/docker.sock
fi
# wireguard-go keeps its control socket in /run/wireguard, one directory for every network
# namespace: a private one keeps each test's korvane0 apart.
mkdir -p /run/wireguard
mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
cd "$3"
shift 5
PATH=$agent_path
exec "$@"
"""


def _records(lines):
    parsed = []
    for line in lines:
        match = LINE.match(line)
        if match:
            parsed.append((match.group(2), match.group(3)))
        else:
            assert parsed, f"not a log line: {line!r}"
            level, message = parsed[-1]
            parsed[-1] = (level, message + "\n" + line)
    return parsed


def pytest_configure(config):
    config.addinivalue_line("markers", "xdist_group(name): tests that run on one pytest-xdist worker")
    done = os.environ.get("KORVANE_ENGINE_TESTS_DONE")
    # Only the controller sees every worker's reports.
    if done and config.pluginmanager.hasplugin("xdist") and not hasattr(config, "workerinput"):
        config.pluginmanager.register(EngineTestsWatch(Path(done)), "engine-tests-watch")


# The Docker tests share a test engine and each begins by emptying it, so the tests of one
# engine run one after another on one worker (pytest-xdist's --dist loadgroup), and each worker
# has an engine of its own (docker_env.py). The modules are split into two groups of about equal
# time. The browser tests are in the first, so that one Chromium serves them all (most of them
# need the engine anyway). Everything else has its own namespaces and runs beside them.
ENGINE_GROUP = "docker-engine"
SECOND_ENGINE_MODULES = {
    "test_device_faults.py", "test_programs.py", "test_fault_matrix.py",
    "test_deployment_failures.py",
}


# First, before pytest-xdist reads the groups off the markers.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    groups = {}
    for item in items:
        fixtures = getattr(item, "fixturenames", ())
        if "docker_env" in fixtures or "browser" in fixtures:
            second = item.path.name in SECOND_ENGINE_MODULES and "browser" not in fixtures
            groups[item] = 2 if second else 1
            item.add_marker(pytest.mark.xdist_group(f"{ENGINE_GROUP}-{groups[item]}"))
    # The groups first: pytest-xdist hands out work in this order, and the groups are the
    # longest pieces of it.
    items.sort(key=lambda item: groups.get(item, 3))


class EngineTestsWatch:
    """On the pytest-xdist controller: creates a file once every test of the engine groups has
    ended (at once when there is none). scripts/test starts its builds then on a machine with
    few CPUs."""

    def __init__(self, path):
        self.path = path
        self.pending = None

    def _check(self):
        if not self.pending:
            self.path.touch()

    def pytest_xdist_node_collection_finished(self, node, ids):
        if self.pending is None:
            self.pending = {nodeid for nodeid in ids if f"@{ENGINE_GROUP}-" in nodeid}
            self._check()

    def pytest_runtest_logreport(self, report):
        if self.pending and report.when == "teardown":
            self.pending.discard(report.nodeid)
            self._check()


def wait_until(check, timeout=DEFAULT_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"{what} not met within {timeout}s"
        time.sleep(0.2)


@pytest.fixture(autouse=True)
def planted(make_cloud):
    """The secrets of this test (see leaks.py). make_agent and run_driver hand it what their
    runs wrote; once they are done it is scanned, and a secret found or a sanitizer report
    fails the test."""
    found = Planted()
    yield found
    for test_cloud in make_cloud.clouds:
        found.add_cloud(test_cloud)
    problems = found.problems()
    if problems:
        pytest.fail("the agent gave a secret away or reported a fault:\n" + "\n".join(problems),
                    pytrace=False)


@pytest.fixture
def engine(docker_env):
    """The test engine, emptied before and after the test."""
    docker_env.clean()
    yield docker_env
    docker_env.clean()


def built_binary(variable, name):
    """A binary of the build: the path in `variable`, else the debug build's."""
    path = os.environ.get(variable, str(ROOT / "build" / "debug" / name))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} not built at {path} (set {variable})")
    return path


def agent_binary():
    return built_binary("KORVANE_AGENT_BIN", "korvane-agent")


def memory_kb(pid):
    """(VmRSS, VmHWM) of the process, in kB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            values[name] = value
    return int(values["VmRSS"].split()[0]), int(values["VmHWM"].split()[0])


def sanitized(pid):
    """Whether the process runs under AddressSanitizer: GCC's runtime is the shared libasan,
    clang's is linked into the executable."""
    with open(f"/proc/{pid}/maps") as maps:
        if "libasan" in maps.read():
            return True
    return _links_asan(os.path.realpath(f"/proc/{pid}/exe"))


@functools.lru_cache(maxsize=None)
def _links_asan(path):
    with open(path, "rb") as executable:
        with mmap.mmap(executable.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return data.find(b"__asan_init") != -1


class Agent:
    """One run of the agent; collects its output and offers waits with deadlines."""

    def __init__(self, root: Path, args, env, docker_socket=None, opt=None):
        self.root = root
        self.docker_socket = docker_socket
        self.work = root / "work"
        self.opt = root / "opt" if opt is None else opt
        self.wireguard = root / "wireguard"
        for directory in (self.work, self.opt, self.wireguard, root / "engine"):
            directory.mkdir(parents=True, exist_ok=True)
        self.args = list(args)
        self.env = env
        self.configs = []  # every configuration text written, for the secrets they hold
        self.stdin = subprocess.DEVNULL  # the agent's standard input; a test may give a file
        self.process = None
        self.stdout = b""
        self.stderr_lines = []
        self._stderr_closed = False
        self._cond = threading.Condition()
        self._readers = []

    def write_config(self, text: str):
        self.configs.append(text)
        (self.work / "config").mkdir(exist_ok=True)
        (self.work / "config" / "default.yml").write_text(text)

    def command(self):
        """The command line that starts the agent in its own mount namespace."""
        return [
            "/usr/bin/unshare", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", LAUNCHER, "launcher",
            str(self.opt), str(self.wireguard), str(self.work),
            self.docker_socket or "", str(self.root / "engine"),
            agent_binary(), *self.args,
        ]

    def start(self):
        self.process = subprocess.Popen(
            self.command(), stdin=self.stdin, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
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
        with self._cond:
            self._stderr_closed = True
            self._cond.notify_all()

    # Log records as (level, message). A record may span lines (a table after a line break):
    # a line outside the log format continues the record before it; one before any record
    # fails the test.
    def records(self):
        with self._cond:
            lines = list(self.stderr_lines)
        return _records(lines)

    def messages(self):
        return [message for _, message in self.records()]

    def wait_for_message(self, predicate, timeout=DEFAULT_TIMEOUT):
        """Waits until a log message satisfies `predicate` (a text to find, or a callable).
        Fails at once when the agent has closed its standard error: no line can follow."""
        test = predicate if callable(predicate) else (lambda m: predicate in m)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for _, message in _records(self.stderr_lines):
                    if test(message):
                        return message
                left = deadline - time.monotonic()
                if left <= 0 or self._stderr_closed:
                    why = "before the agent ended" if self._stderr_closed else f"within {timeout}s"
                    raise AssertionError(
                        f"no log line matched {why}; got:\n" + "\n".join(self.stderr_lines)
                    )
                self._cond.wait(left)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def running(self):
        return self.process is not None and self.process.poll() is None

    def in_namespaces(self, *command, **kwargs):
        """Runs `command` in the agent's mount namespace (its /etc/wireguard, its
        /run/wireguard), as `wg show` must to find the agent's interface."""
        return subprocess.run(
            ["nsenter", f"--target={self.process.pid}", "--mount", "--", *command],
            capture_output=True, text=True, **kwargs,
        )

    def hand_over(self, planted, docker=None):
        """Gives `planted` this run's secrets and everything it wrote: its standard error and
        output, and the files under its directories but its configuration and its WireGuard
        interface file, the two meant to hold a secret."""
        config = self.work / "config" / "default.yml"
        for text in [*self.configs, config.read_text() if config.is_file() else ""]:
            planted.add_config(text)
        if docker is not None:
            # A stand-in for the engine may not know the registry.
            planted.add("registry password", getattr(docker, "password", None))
        planted.add_output(f"{self.root.name} standard error", self.stderr_lines)
        planted.add_output(f"{self.root.name} standard output",
                           self.stdout.decode("utf-8", "replace").splitlines())
        planted.add_files(self.work, {"config/default.yml"})
        planted.add_files(self.opt)
        planted.add_files(self.wireguard, {"korvane0.conf"})

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=DEFAULT_TIMEOUT)
            for reader in self._readers:
                reader.join(DEFAULT_TIMEOUT)


@pytest.fixture
def make_agent(network_namespace, certs, tmp_path, planted):
    """Builds agents rooted in this test's directory; each is stopped when the test ends, and
    what it wrote is scanned for the test's secrets (see `planted`). The
    agent trusts the test CA (SSL_CERT_FILE); an `env` value of None removes a variable. With
    `docker`, the agent talks to that test engine and shares its /opt/korvane, as on a device."""
    agents = []

    def make(*args, env=None, name="agent", docker=None):
        environment = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "SSL_CERT_FILE": certs.ca,
        }
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        agent = Agent(tmp_path / name, args, environment,
                      docker_socket=docker.socket_path if docker else None,
                      opt=docker.device_opt if docker else None)
        agents.append((agent, docker))
        return agent

    yield make
    for agent, docker in agents:
        agent.stop()
        agent.hand_over(planted, docker)


def driver_binary():
    return built_binary("KORVANE_DRIVER_BIN", "brannix-driver")


class DriverRun:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout.decode()
        self.stderr_lines = completed.stderr.decode("utf-8", "replace").splitlines()

    def records(self):
        parsed = []
        for line in self.stderr_lines:
            match = LINE.match(line)
            assert match, f"not a log line: {line!r}"
            parsed.append((match.group(2), match.group(3)))
        return parsed


@pytest.fixture
def run_driver(network_namespace, certs, tmp_path, planted):
    """Runs one of the agent's cloud calls through the test driver, from a working directory
    holding `config` as config/default.yml, and returns its status, output and log records."""

    runs = []

    def run(*args, config=VALID_CONFIG, env=None, timeout=DEFAULT_TIMEOUT):
        work = tmp_path / "driver"
        (work / "config").mkdir(parents=True, exist_ok=True)
        (work / "config" / "default.yml").write_text(config)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "SSL_CERT_FILE": certs.ca,
        }
        environment.update(env or {})
        completed = subprocess.run(
            [driver_binary(), *args], cwd=work, env=environment, capture_output=True,
            timeout=timeout,
        )
        result = DriverRun(completed)
        runs.append(result)
        planted.add_config(config)
        planted.add_output(f"driver run {len(runs)} standard error", result.stderr_lines)
        planted.add_output(f"driver run {len(runs)} standard output", result.stdout.splitlines())
        return result

    return run
