"""pytest fixtures of the test cloud, shared by the system tests and the cloud's own tests: a
fresh network namespace per test, the test certificates, test clouds and tinyproxies in that
namespace. A conftest.py imports the fixtures it offers from here."""

import ctypes
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from .certs import Certs
from .cloud import TestCloud
from .timeouts import DEFAULT_TIMEOUT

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
            _remove_links()
        finally:
            _check(_libc.setns(original, CLONE_NEWNET), "setns back to the original namespace")
    finally:
        os.close(original)


def _remove_links():
    """Deletes every link of this namespace but loopback. A wireguard-go that a test's wg-quick
    started outlives the test's processes and keeps the namespace alive; it ends once its
    interface is gone."""
    listed = subprocess.run(["ip", "-json", "link", "show"], capture_output=True, text=True,
                            check=True)
    for link in json.loads(listed.stdout):
        if link["ifname"] != "lo":
            subprocess.run(["ip", "link", "delete", link["ifname"]], capture_output=True)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The test CA and the server certificates (see cloud.certs), made once per session."""
    return Certs.generate(tmp_path_factory.mktemp("certs"))


# TestCloud arguments every cloud of make_cloud gets unless the test gives its own: a conftest
# sets them (the system tests' identity).
CLOUD_DEFAULTS = {}


@pytest.fixture
def make_cloud(network_namespace, certs):
    """Starts test clouds in this test's namespace: make_cloud(**TestCloud arguments), over
    CLOUD_DEFAULTS; each is stopped, its thread joined, when the test ends. `make_cloud.clouds`
    lists them."""
    clouds = []

    def make(**kwargs):
        cloud = TestCloud(certs, **{**CLOUD_DEFAULTS, **kwargs})
        cloud.start()
        clouds.append(cloud)
        return cloud

    make.clouds = clouds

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


def listening(port, host="127.0.0.1"):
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

    def start(self, timeout=DEFAULT_TIMEOUT):
        with open(self.root / "tinyproxy.out", "wb") as output:
            self.process = subprocess.Popen(
                ["tinyproxy", "-d", "-c", str(self.config_path)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + timeout
        while not listening(self.port):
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

    def wait_for_log(self, text, timeout=DEFAULT_TIMEOUT):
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
                self.process.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=DEFAULT_TIMEOUT)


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
