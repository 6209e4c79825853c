"""Harness of the system tests: the real korvane-agent, started as a user would, in its own
mount namespace with private directories bind-mounted over /opt/korvane and /etc/wireguard and
a private working directory.

Each test gets a fresh network namespace for this pytest process itself: the test cloud's
thread, the agents and tinyproxy started by the test all share it, so the agent reaches the
cloud at https://localhost:8443 as it would on a device, and nothing leaks between tests."""

import ctypes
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

from cloud import Certs, TestCloud  # noqa: E402
from docker_env import docker_env  # noqa: E402,F401

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[Korvane Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$"
)

# The identity the test cloud accepts by default (TestCloud agent_id / agent_secret).
VALID_CONFIG = 'agent_id: "agent-1"\nagent_secret: "secret-1"\ndevice_name: "Line 1"\n'

# Runs inside the fresh mount namespace: the private directories over the fixed paths, then
# the agent itself in place of this shell.
LAUNCHER = r"""
set -e
mkdir -p /opt/korvane /etc/wireguard
mount --bind "$1" /opt/korvane
mount --bind "$2" /etc/wireguard
# The test engine's socket at the agent's fixed path, without touching the host's /run.
if [ -n "$4" ]; then
  mount --bind "$(dirname "$4")" "$5"
  mount -t tmpfs tmpfs /run
  touch /run/docker.sock
  mount --bind "$5/$(basename "$4")" /run/docker.sock
fi
cd "$3"
shift 5
exec "$@"
"""


def built_binary(variable, name):
    """A binary of the build: the path in `variable`, else the debug build's."""
    path = os.environ.get(variable, str(ROOT / "build" / "debug" / name))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} not built at {path} (set {variable})")
    return path


def agent_binary():
    return built_binary("KORVANE_AGENT_BIN", "korvane-agent")


class Agent:
    """One run of the agent; collects its output and offers waits with deadlines."""

    def __init__(self, root: Path, args, env, docker_socket=None):
        self.root = root
        self.docker_socket = docker_socket
        self.work = root / "work"
        self.opt = root / "opt"
        self.wireguard = root / "wireguard"
        for directory in (self.work, self.opt, self.wireguard, root / "engine"):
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
            "unshare", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", LAUNCHER, "launcher",
            str(self.opt), str(self.wireguard), str(self.work),
            self.docker_socket or "", str(self.root / "engine"),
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


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


@pytest.fixture(autouse=True)
def network_namespace():
    """Moves this process into a fresh network namespace with loopback up for one test, and
    back to the original one afterwards. Runs on the main thread, so every thread and child
    started by the test inherits the new namespace. Its value names the original namespace
    ("net:[inode]", as /proc/self/ns/net reads)."""
    assert threading.current_thread() is threading.main_thread()
    leftovers = [t.name for t in threading.enumerate() if t.name.startswith("test-cloud")]
    assert not leftovers, f"threads of an earlier test still running: {leftovers}"
    original_name = os.readlink("/proc/self/ns/net")
    original = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _check(_libc.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)")
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            yield original_name
        finally:
            _check(_libc.setns(original, CLONE_NEWNET), "setns back to the original namespace")
    finally:
        os.close(original)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The test CA and the server certificates (see cloud.certs), made once per session."""
    return Certs.generate(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def make_cloud(network_namespace, certs):
    """Starts test clouds in this test's namespace: make_cloud(**TestCloud arguments); each is
    stopped, its thread joined, when the test ends."""
    clouds = []

    def make(**kwargs):
        cloud = TestCloud(certs, **kwargs)
        cloud.start()
        clouds.append(cloud)
        return cloud

    yield make
    for cloud in reversed(clouds):
        cloud.stop()


@pytest.fixture
def cloud(make_cloud):
    """The test cloud on https://localhost:8443 with the identity of VALID_CONFIG."""
    return make_cloud()


TINYPROXY_CONFIG = """\
Listen 127.0.0.1
Port {port}
Timeout 60
LogFile "{log}"
LogLevel Connect
MaxClients 50
Allow 127.0.0.1
DisableViaHeader Yes
{connect_ports}
{extra}
"""


def _listening(port, host="127.0.0.1"):
    """Whether something listens on host:port (IPv4, TCP) in this process's namespace."""
    wanted = "%08X:%04X" % (int.from_bytes(bytes(map(int, host.split("."))), "little"), port)
    with open("/proc/net/tcp") as table:
        next(table)
        return any(
            fields[1] == wanted and fields[3] == "0A"
            for fields in (line.split() for line in table)
        )


class Tinyproxy:
    """Debian's tinyproxy in the foreground, logging every connection and request line."""

    def __init__(self, root: Path, port=8888, connect_ports=(8443,), extra=""):
        self.root = root
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.log_path = root / "tinyproxy.log"
        self.config_path = root / "tinyproxy.conf"
        root.mkdir(parents=True, exist_ok=True)
        self.config_path.write_text(
            TINYPROXY_CONFIG.format(
                port=port,
                log=self.log_path,
                connect_ports="\n".join(f"ConnectPort {p}" for p in connect_ports),
                extra=extra,
            )
        )
        self.process = None

    def start(self, timeout=10.0):
        with open(self.root / "tinyproxy.out", "wb") as output:
            self.process = subprocess.Popen(
                ["tinyproxy", "-d", "-c", str(self.config_path)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + timeout
        while not _listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(
                    f"tinyproxy did not listen on {self.port} within {timeout}s:\n"
                    + (self.root / "tinyproxy.out").read_text(errors="replace")
                    + self.log()
                )
            time.sleep(0.05)
        return self

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=10.0):
        """Waits until the log holds `text` (e.g. "CONNECT localhost:8443"); returns the line."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                if text in line:
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"tinyproxy logged no {text!r} within {timeout}s:\n{self.log()}")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


@pytest.fixture
def make_tinyproxy(network_namespace, tmp_path):
    """Starts tinyproxies in this test's namespace: make_tinyproxy(port=8888,
    connect_ports=(8443,), extra="<more config lines>", name="tinyproxy")."""
    proxies = []

    def make(port=8888, connect_ports=(8443,), extra="", name="tinyproxy"):
        proxy = Tinyproxy(tmp_path / name, port, connect_ports, extra)
        proxies.append(proxy)
        return proxy.start()

    yield make
    for proxy in proxies:
        proxy.stop()


@pytest.fixture
def tinyproxy(make_tinyproxy):
    """tinyproxy on http://127.0.0.1:8888, CONNECT allowed to port 8443 only."""
    return make_tinyproxy()


@pytest.fixture
def make_agent(network_namespace, certs, tmp_path):
    """Builds agents rooted in this test's directory; each is stopped when the test ends. The
    agent trusts the test CA (SSL_CERT_FILE); an `env` value of None removes a variable."""
    agents = []

    def make(*args, env=None, name="agent", docker=None):
        environment = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "SSL_CERT_FILE": certs.ca,
        }
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        agent = Agent(tmp_path / name, args, environment,
                      docker_socket=docker.socket_path if docker else None)
        agents.append(agent)
        return agent

    yield make
    for agent in agents:
        agent.stop()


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
def run_driver(network_namespace, certs, tmp_path):
    """Runs one of the agent's cloud calls through the test driver, from a working directory
    holding `config` as config/default.yml, and returns its status, output and log records."""

    def run(*args, config=VALID_CONFIG, env=None, timeout=60):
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
        return DriverRun(completed)

    return run
