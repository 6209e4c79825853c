"""The test Docker Engine and image registry (scripts/docker-test-env) for the system tests.

`docker_env` is a session fixture: it runs `scripts/docker-test-env start` once and yields a
DockerEnv. The engine listens on its own unix socket only; the registry is plain HTTP on
127.0.0.1 with htpasswd authentication and holds the test image, which is *not* in the engine
at the start, so the first pull really fetches it.

If the engine was already running when the session began (a developer started it by hand to
iterate faster), it is left running; otherwise the fixture stops it at the end of the session.
Under pytest-xdist each worker has an engine and registry of its own (the state directory and
registry port of scripts/docker-test-env, numbered by worker), so that the groups of Docker
tests run side by side.

Network namespaces: the engine and the registry run in the namespace the session started in
(the fixture makes sure of that even when a test moved this process into its own namespace).
The engine's socket is a file, so it is reachable from any namespace; the registry's TCP port
is not reachable from a test's private namespace, but the engine, which does the pulls, is in
the right one. Containers on the "host" network share the engine's namespace, not the test's.

What the engine answers for a pull (POST /images/create) from the test registry:
  right credentials         200 and a stream of JSON progress lines
  wrong password or user    500 {"message":"unauthorized: authentication required"}
  no X-Registry-Auth        500 {"message":"Head \"http://127.0.0.1:5000/v2/...\": no basic
                            auth credentials"}
  unknown repository        404 {"message":"manifest for ... not found: manifest unknown: ..."}
"""

import base64
import http.client
import json
import os
import shlex
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from cloud import DEFAULT_TIMEOUT

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "docker-test-env"
START_TIMEOUT = 4 * DEFAULT_TIMEOUT
STOP_TIMEOUT = 2 * DEFAULT_TIMEOUT

# The namespace this module was imported in: the session's own, before any test moved away.
_SESSION_NETNS = os.readlink("/proc/self/ns/net")
_SESSION_NETNS_FD = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)


def _script_env():
    """The settings of scripts/docker-test-env: the caller's, or under pytest-xdist one state
    directory and one registry port for each worker (gw0, gw1, ...)."""
    env = dict(os.environ)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    if worker.startswith("gw"):
        base = env.get("KORVANE_DOCKER_TEST_DIR", "/run/korvane-docker-test")
        port = int(env.get("KORVANE_REGISTRY_PORT", "5000"))
        env["KORVANE_DOCKER_TEST_DIR"] = f"{base}-{worker}"
        env["KORVANE_REGISTRY_PORT"] = str(port + 20 + int(worker[2:]))
    return env


def _run_script(command, timeout, *args):
    """Runs scripts/docker-test-env in the session's network namespace."""
    argv = [str(SCRIPT), command, *args]
    pass_fds = ()
    if os.readlink("/proc/self/ns/net") != _SESSION_NETNS:
        argv = ["nsenter", f"--net=/proc/self/fd/{_SESSION_NETNS_FD}", "--", *argv]
        pass_fds = (_SESSION_NETNS_FD,)
    return subprocess.run(
        argv, capture_output=True, text=True, timeout=timeout, pass_fds=pass_fds,
        stdin=subprocess.DEVNULL, env=_script_env(),
    )


def _parse_env(text):
    """The `export NAME='value'` lines that the script prints."""
    env = {}
    for line in text.splitlines():
        words = shlex.split(line)
        if len(words) == 2 and words[0] == "export" and "=" in words[1]:
            name, value = words[1].split("=", 1)
            env[name] = value
    return env


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._socket_path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(self._socket_path)
        except OSError:
            sock.close()
            raise
        self.sock = sock


def _decode(body: bytes):
    """JSON when the body is JSON, a list for a stream of JSON lines (pulls), None when empty,
    else the raw bytes (container logs, which are multiplexed frames)."""
    if not body.strip():
        return None
    try:
        return json.loads(body)
    except ValueError:
        pass
    try:
        return [json.loads(line) for line in body.splitlines() if line.strip()]
    except ValueError:
        return body


class DockerEnv:
    def __init__(self, env):
        self.env = env
        self.docker_host = env["DOCKER_HOST"]
        self.socket_path = env["KORVANE_DOCKER_SOCKET"]
        self.docker_config = env["DOCKER_CONFIG"]
        self.cli = env["KORVANE_DOCKER_CLI"]
        # The newest API version the engine answers, as scripts/docker-test-env tells it.
        self.api_version = env["KORVANE_DOCKER_API_VERSION"]
        self.registry = env["KORVANE_REGISTRY"]
        self.user = env["KORVANE_REGISTRY_USER"]
        self.password = env["KORVANE_REGISTRY_PASSWORD"]
        self.image = env["KORVANE_TEST_IMAGE"]
        # The engine's /opt/korvane, which a Docker test's agent shares as its own.
        self.device_opt = Path(env["KORVANE_DEVICE_OPT"])

    def cli_env(self):
        """The environment for a docker client (or the agent) aimed at the test engine."""
        return {**os.environ, "DOCKER_HOST": self.docker_host, "DOCKER_CONFIG": self.docker_config}

    def docker_result(self, *args, input=None, timeout=DEFAULT_TIMEOUT):
        return subprocess.run(
            [self.cli, *args], capture_output=True, text=True, input=input, timeout=timeout,
            env=self.cli_env(), stdin=None if input is not None else subprocess.DEVNULL,
        )

    def docker(self, *args, input=None, timeout=DEFAULT_TIMEOUT):
        """Runs the docker CLI against the test engine; returns its stdout, fails on error."""
        result = self.docker_result(*args, input=input, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(
                f"docker {' '.join(args)} exited {result.returncode}: {result.stderr.strip()}"
            )
        return result.stdout

    def api(self, method, path, body=None, headers=None, timeout=DEFAULT_TIMEOUT):
        """One Engine API request over the unix socket; returns (status, decoded body).
        `path` without a version prefix gets the engine's (`api_version`)."""
        if not path.startswith("/v1.") and not path.startswith("/_ping"):
            path = f"/v{self.api_version}{path}"
        headers = dict(headers or {})
        payload = None
        if body is not None:
            payload = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        connection = _UnixHTTPConnection(self.socket_path, timeout)
        try:
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            return response.status, _decode(response.read())
        finally:
            connection.close()

    def registry_auth(self, user=None, password=None, serveraddress=None):
        """An X-Registry-Auth header value (base64url JSON), for the test registry by default."""
        auth = {
            "username": self.user if user is None else user,
            "password": self.password if password is None else password,
            "serveraddress": self.registry if serveraddress is None else serveraddress,
        }
        return base64.urlsafe_b64encode(json.dumps(auth).encode()).decode()

    def restart(self, kill=False):
        """Stops the engine as a service manager would (it stops its containers first), or with
        `kill` as a crash ends it, and starts it again on the same socket path, data and
        configuration; returns once it answers. The registry stays up; containers with the
        restart policy "always" come back."""
        result = _run_script("restart", STOP_TIMEOUT + START_TIMEOUT, *(["kill"] if kill else []))
        if result.returncode != 0:
            raise AssertionError(f"scripts/docker-test-env restart failed:\n{result.stderr}")

    def clean(self):
        """Removes every container, the local copy of the test image and what the device's
        /opt/korvane holds, so the next test starts from an empty engine and device (the
        registry keeps the image)."""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while ids := self.docker("ps", "-aq").split():
            result = self.docker_result("rm", "-f", *ids)
            if result.returncode == 0:
                continue
            # An agent killed at the end of a test may have left a removal of its own running.
            if "already in progress" not in result.stderr or time.monotonic() > deadline:
                raise AssertionError(f"docker rm -f exited {result.returncode}: {result.stderr}")
            time.sleep(0.2)
        self.docker_result("rmi", "-f", self.image)
        for entry in self.device_opt.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()


def make_container(engine, name, start=True, command=(), tty=False, labels=None, restart=None):
    """A container of the test image on the host network, pulled first when the engine lacks
    the image; `command` replaces the image's own, `tty` gives it a terminal, `labels` (a dict)
    are set on it as given, `restart` is its restart policy."""
    if engine.docker_result("image", "inspect", engine.image).returncode != 0:
        engine.api("POST", f"/images/create?fromImage={engine.image}",
                   headers={"X-Registry-Auth": engine.registry_auth()})
    options = ["--tty"] if tty else []
    if restart:
        options += ["--restart", restart]
    for key, value in (labels or {}).items():
        options += ["--label", f"{key}={value}"]
    engine.docker("create", "--name", name, "--network", "host", *options, engine.image,
                  *command)
    if start:
        engine.docker("start", name)


def start_docker_env():
    """Starts (or finds running) the test engine and registry. Returns (DockerEnv, started)."""
    already = _run_script("status", DEFAULT_TIMEOUT).returncode == 0
    try:
        result = _run_script("start", START_TIMEOUT)
    except subprocess.TimeoutExpired:
        _run_script("stop", STOP_TIMEOUT)
        pytest.fail(f"scripts/docker-test-env start took more than {START_TIMEOUT}s")
    if result.returncode != 0:
        if not already:
            _run_script("stop", STOP_TIMEOUT)
        pytest.fail(
            f"scripts/docker-test-env start exited {result.returncode}:\n{result.stderr}"
        )
    return DockerEnv(_parse_env(result.stdout)), not already


def stop_docker_env():
    result = _run_script("stop", STOP_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"scripts/docker-test-env stop failed:\n{result.stderr}")


@pytest.fixture(scope="session")
def docker_env():
    env, started = start_docker_env()
    try:
        yield env
    finally:
        if started:
            stop_docker_env()
