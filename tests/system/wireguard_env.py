"""WireGuard for the system tests: the sudoers entry (scripts/wireguard-test-sudoers), a
wireguard-go peer in a network namespace of its own joined to the test's namespace by a veth
pair, the cloud-link configuration that reaches it, and stand-in tools for the agent's PATH.

There is no WireGuard kernel module here: the agent's `sudo wg-quick up korvane0` falls back to
wireguard-go, which makes a real userspace interface (a tun device) in the test's namespace.

    test namespace (the agent)                 peer namespace
    korvane0  10.99.0.1/24  ~~ tunnel ~~>      wgpeer  10.99.0.2/24, UDP echo on port 7000
    kv-agent  192.168.77.1/24  <-- veth -->    kv-peer 192.168.77.2/24, WireGuard port 51820
    default via 192.168.77.2
"""

import ctypes
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from cloud import DEFAULT_TIMEOUT

ROOT = Path(__file__).resolve().parents[2]
SUDOERS_SCRIPT = ROOT / "scripts" / "wireguard-test-sudoers"

AGENT_ADDRESS = "10.99.0.1"
PEER_ADDRESS = "10.99.0.2"
ECHO_PORT = 7000
PEER_PORT = 51820
AGENT_LINK = "kv-agent"
PEER_LINK = "kv-peer"
AGENT_LINK_ADDRESS = "192.168.77.1"
PEER_LINK_ADDRESS = "192.168.77.2"

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs)


def keypair():
    """(private key, public key), fresh from `wg genkey` and `wg pubkey`."""
    private = run("wg", "genkey").stdout.strip()
    public = run("wg", "pubkey", input=private + "\n").stdout.strip()
    return private, public


def interface_config(private_key, peer=None):
    """A wg-quick file for korvane0: the interface alone, or with `peer` as its one peer."""
    text = f"[Interface]\nPrivateKey = {private_key}\nAddress = {AGENT_ADDRESS}/24\n"
    if peer is not None:
        text += (
            f"\n[Peer]\nPublicKey = {peer.public_key}\nPresharedKey = {peer.preshared_key}\n"
            f"Endpoint = {PEER_LINK_ADDRESS}:{PEER_PORT}\nAllowedIPs = {PEER_ADDRESS}/24\n"
        )
    return text


@pytest.fixture(scope="session")
def wireguard_sudoers():
    """The sudoers entry that lets the agent's sudo keep WG_QUICK_USERSPACE_IMPLEMENTATION and
    find stand-ins on the agent's PATH."""
    run(str(SUDOERS_SCRIPT), "install")


class Peer:
    """wireguard-go in its own network and mount namespace, with a UDP echo behind it."""

    def __init__(self, root: Path):
        self.root = root
        self.private_key, self.public_key = keypair()
        self.agent_private_key, self.agent_public_key = keypair()
        self.preshared_key = run("wg", "genpsk").stdout.strip()
        self.process = None
        self._echo = None
        self._stop = threading.Event()
        self.echoed = []  # (payload, sender address) of every datagram answered

    def start(self):
        self.root.mkdir(parents=True, exist_ok=True)
        # A private /run/wireguard: its control socket must not meet the agent's.
        self.process = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             "mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard && "
             "ip link set lo up && exec wireguard-go wgpeer"],
            env={**os.environ, "WG_PROCESS_FOREGROUND": "1"},
            stdin=subprocess.DEVNULL, stdout=open(self.root / "wireguard-go.log", "wb"),
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while self.inside("wg", "show", "wgpeer", check=False).returncode != 0:
            assert self.process.poll() is None, (self.root / "wireguard-go.log").read_text()
            assert time.monotonic() < deadline, "the peer's wireguard-go did not come up"
            time.sleep(0.05)
        pid = str(self.process.pid)
        run("ip", "link", "add", AGENT_LINK, "type", "veth", "peer", "name", PEER_LINK,
            "netns", pid)
        run("ip", "address", "add", f"{AGENT_LINK_ADDRESS}/24", "dev", AGENT_LINK)
        run("ip", "link", "set", AGENT_LINK, "up")
        run("ip", "route", "add", "default", "via", PEER_LINK_ADDRESS)
        self.inside("ip", "address", "add", f"{PEER_LINK_ADDRESS}/24", "dev", PEER_LINK)
        self.inside("ip", "link", "set", PEER_LINK, "up")
        key = self.root / "peer.key"
        key.write_text(self.private_key + "\n")
        preshared = self.root / "preshared.key"
        preshared.write_text(self.preshared_key + "\n")
        self.inside("wg", "set", "wgpeer", "listen-port", str(PEER_PORT), "private-key",
                    str(key), "peer", self.agent_public_key, "preshared-key", str(preshared),
                    "allowed-ips", f"{AGENT_ADDRESS}/32")
        self.inside("ip", "address", "add", f"{PEER_ADDRESS}/24", "dev", "wgpeer")
        self.inside("ip", "link", "set", "wgpeer", "up")
        self._start_echo()
        return self

    def inside(self, *command, check=True):
        """Runs `command` in the peer's namespaces."""
        return subprocess.run(
            ["nsenter", f"--target={self.process.pid}", "--net", "--mount", "--", *command],
            capture_output=True, text=True, check=check,
        )

    def config(self):
        """The agent's korvane0 file with this peer."""
        return interface_config(self.agent_private_key, self)

    def _start_echo(self):
        # The socket belongs to the namespace it was made in, so it is made inside the peer's
        # and served from a thread back in the test's.
        original = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        peer = os.open(f"/proc/{self.process.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _libc.setns(peer, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the peer's namespace")
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind(("0.0.0.0", ECHO_PORT))
            finally:
                if _libc.setns(original, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back to the test's namespace")
        finally:
            os.close(peer)
            os.close(original)
        sock.settimeout(0.2)
        self._echo = threading.Thread(target=self._serve_echo, args=(sock,), daemon=True)
        self._echo.start()

    def _serve_echo(self, sock):
        with sock:
            while not self._stop.is_set():
                try:
                    payload, sender = sock.recvfrom(2048)
                except socket.timeout:
                    continue
                self.echoed.append((payload, sender[0]))
                sock.sendto(b"echo:" + payload, sender)

    def exchange(self, payload, timeout=DEFAULT_TIMEOUT):
        """Sends `payload` from the test's namespace to the echo behind the tunnel until an
        answer comes (the first packets wait for the handshake); returns the answer."""
        deadline = time.monotonic() + timeout
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.5)
            while True:
                try:
                    sock.sendto(payload, (PEER_ADDRESS, ECHO_PORT))
                    return sock.recvfrom(2048)[0]
                except (socket.timeout, OSError):
                    assert time.monotonic() < deadline, f"no echo through the tunnel in {timeout}s"

    def stop(self):
        self._stop.set()
        if self._echo is not None:
            self._echo.join(DEFAULT_TIMEOUT)
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(DEFAULT_TIMEOUT)


@pytest.fixture
def wireguard_peer(network_namespace, tmp_path, wireguard_sudoers):
    peer = Peer(tmp_path / "peer").start()
    yield peer
    peer.stop()


# A stand-in runs a hook the test writes (<dir>/<tool>.sh, sourced with the tool's arguments)
# before the real tool; every call is appended to <dir>/calls.
STANDIN = """#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "{name} $*" >>"{dir}/calls"
if [ -f "{dir}/{name}.sh" ]; then . "{dir}/{name}.sh"; fi
exec {real} "$@"
"""


class Standins:
    """A directory that is the agent's whole PATH: sudo and uname as they are, and stand-ins
    for ip, wg-quick and sysctl. With no hook a stand-in is the real tool; the real tools
    themselves are not on that PATH, so a hook can make a tool vanish."""

    TOOLS = {"ip": "/usr/bin/ip", "wg-quick": "/usr/bin/wg-quick", "sysctl": "/usr/sbin/sysctl"}

    def __init__(self, root: Path):
        self.dir = root
        root.mkdir(parents=True, exist_ok=True)
        for name in ("sudo", "uname"):
            (root / name).symlink_to(f"/usr/bin/{name}")
        for name in self.TOOLS:
            self.restore(name)

    def restore(self, name):
        """(Re)writes the stand-in for `name`, without a hook."""
        path = self.dir / name
        path.write_text(STANDIN.format(name=name, dir=self.dir, real=self.TOOLS[name]))
        path.chmod(0o755)
        (self.dir / f"{name}.sh").unlink(missing_ok=True)

    def hook(self, name, script):
        (self.dir / f"{name}.sh").write_text(script)

    def calls(self):
        """The calls so far, oldest first, as "tool arguments" lines; forgotten afterwards."""
        path = self.dir / "calls"
        try:
            lines = path.read_text().splitlines()
        except FileNotFoundError:
            return []
        path.unlink()
        return lines

    @property
    def path(self):
        return str(self.dir)
