"""The device build (the static ARMv7 executable) under qemu-arm-static, in a root that holds
nothing of the build machine's C library: the executable, the emulator (itself static), the
configuration and the few device files the agent reads. KORVANE_DEVICE_AGENT_BIN names the
executable; without it these tests are skipped.

The root holds, besides the two executables and config/default.yml in the working directory:
- /etc/ssl/ca.pem, the test CA (SSL_CERT_FILE): the cloud's certificates must verify;
- /etc/hosts and /etc/resolv.conf: "localhost", the cloud's host, is looked up as on a device;
- /etc/machine-id: the machine fingerprint that authentication sends is built from it;
- /proc, mounted: the OS type (a start-up fact the agent cannot do without) and the CPU facts;
- /opt/korvane: the agent's own directory on a device.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from cloud import DEFAULT_TIMEOUT
from conftest import VALID_CONFIG, Agent
from test_startup import FATAL_CONFIG, ONLINE
from web_client import wait_for_server

ONLINE_STATE = b'{"state":"online"}'
CA_PATH = "/etc/ssl/ca.pem"

# Inside a private mount namespace: a proc of its own in the root, then the emulator in the root
# with the working directory the agent reads its configuration from.
LAUNCHER = r"""
set -e
root=$1
shift
mount -t proc proc "$root/proc"
exec /usr/bin/unshare --root="$root" --wd=/work /qemu-arm-static "$@"
"""


def device_binary():
    path = os.environ.get("KORVANE_DEVICE_AGENT_BIN", "")
    if not path:
        pytest.skip("KORVANE_DEVICE_AGENT_BIN is not set (the armhf-static build)")
    if not os.access(path, os.X_OK):
        pytest.fail(f"the device agent is not built at {path}")
    return path


class DeviceAgent(Agent):
    """The device executable under emulation, chrooted into `root`."""

    def __init__(self, root: Path, binary, qemu, ca, args, env):
        super().__init__(root.parent / (root.name + "-harness"), args, env)
        self.rootfs = root
        self.work = root / "work"
        for directory in ("work", "etc/ssl", "proc", "opt/korvane"):
            (root / directory).mkdir(parents=True, exist_ok=True)
        shutil.copy(binary, root / "korvane-agent")
        shutil.copy(qemu, root / "qemu-arm-static")
        shutil.copy(ca, root / CA_PATH.lstrip("/"))
        (root / "etc/hosts").write_text("127.0.0.1 localhost\n::1 localhost\n")
        # No server answers on the test's namespace: every name the agent needs is in hosts.
        (root / "etc/resolv.conf").write_text("nameserver 127.0.0.1\n")
        (root / "etc/machine-id").write_text("4c6f6e67206c69766520746865206b69\n")

    def command(self):
        return [
            "/usr/bin/unshare", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", LAUNCHER, "launcher", str(self.rootfs), "/korvane-agent", *self.args,
        ]


@pytest.fixture
def make_device_agent(network_namespace, certs, tmp_path):
    binary = device_binary()
    qemu = shutil.which("qemu-arm-static")
    assert qemu, "qemu-arm-static is not installed"
    agents = []

    def make(*args, env=None):
        # Nothing under PATH in the root: `uname` is not found there, which the agent tolerates.
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SSL_CERT_FILE": CA_PATH}
        environment.update(env or {})
        agent = DeviceAgent(tmp_path / f"device{len(agents)}", binary, qemu, certs.ca, args,
                            environment)
        agents.append(agent)
        return agent

    yield make
    for agent in agents:
        agent.stop()


@pytest.mark.parametrize(
    "args, config, status, stdout, records",
    [
        pytest.param(("version",), None, 0, b"1.0.16\n", [], id="version"),
        pytest.param(("start",), None, 1, b"", [("ERROR", FATAL_CONFIG)],
                     id="missing-configuration"),
    ],
)
def test_command_line(make_device_agent, args, config, status, stdout, records):
    agent = make_device_agent(*args)
    if config is not None:
        agent.write_config(config)
    agent.start()
    assert agent.wait_exit() == status
    assert agent.stdout == stdout
    assert agent.records() == records


def test_online_with_command_link_and_local_state(cloud, make_device_agent):
    agent = make_device_agent("start", env={"LOG_FILTER_LEVEL": "debug"})
    agent.write_config(VALID_CONFIG)
    agent.start()
    # The cloud's host name is looked up in the root's /etc/hosts.
    cloud.wait_for_request("/agent/authenticate")
    agent.wait_for_message(ONLINE)
    cloud.broker.wait_for_connection()
    # Without `uname` the device facts stay empty and the agent goes on. Under user-mode
    # emulation the spawn reports no error: the emulator forks for the spawn, so the failed
    # exec shows only as the child's exit status, and the empty release finds no kernel
    # configuration.
    agent.wait_for_message(
        lambda m: m.startswith("Error fetching uname info") or m == "Kernel config not found"
    )
    wait_for_server(agent)
    reply = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", str(DEFAULT_TIMEOUT),
         "http://127.0.0.1:80/state"],
        capture_output=True, timeout=DEFAULT_TIMEOUT * 2,
    )
    assert reply.returncode == 0, reply.stderr
    assert reply.stdout == ONLINE_STATE
    assert agent.running()
