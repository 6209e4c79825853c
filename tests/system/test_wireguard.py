"""The WireGuard cloud link with the real tools: the refresh (a command or going online), the
local-state report, the configuration written to /etc/wireguard/korvane0.conf, korvane0 brought
up by `sudo wg-quick` as a wireguard-go interface, a packet through the tunnel to a peer in a
namespace of its own, forwarding, the relay notice, and the failures of each step."""

import base64
import datetime
import json
import os
import re
import stat
import subprocess
import time

import pytest

from cloud import CLOUD_LINK_CONFIG_PATH, DEFAULT_TIMEOUT, LOCAL_STATE_PATH, RELAY_NOTICE_PATH
from conftest import LINE, VALID_CONFIG, wait_until
from wireguard_env import (  # noqa: F401 - fixtures
    Standins, interface_config, keypair, wireguard_peer, wireguard_sudoers,
)

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."
COMMAND = {"type": "wireguard:let-latest-config"}
RESPONDING = "Responding to request to get latest Wireguard config."
INITIATING = "Initiating request to get latest Wireguard config."
REPORTED = "Informed cloud of local system state."
REPORT_500 = "KVN-E10011 - Cannot notify the server of the local system state. Status code of 500."
CONFIG_404 = ("KVN-E10015 - Could not make successful API request to get latest Wireguard "
              "config.. Status code of 404.")
BRINGING_DOWN = "Bringing down interface korvane0"
NOT_FOUND = "Could not find interface korvane0 to bring down."
CHECK_FAILED = ("KVN-E10014 - Could not check if the interface in question existed.. Checked "
                "for interface korvane0")
DOWN_FAILED = "KVN-E10012 - Could not bring down the Wireguard interface.. "
UP_FAILED = "KVN-E10013 - Could not bring up the Wireguard interface.. "
WRITTEN = "Wireguard interface configuration file updated successfully"
NOT_WRITTEN = "Could not update local Wireguard interface configuration file"
BRINGING_UP = "Bringing up interface korvane0"
FORWARDING = "Ensuring packet forwarding is enabled"
FORWARDED = "Kernel packet forwarding enabled"
NOT_FORWARDED = "Could not enable kernel packet forwarding (second layer)"
RESTARTED = "Wireguard interface restarted successfully"
NOT_RESTARTED = "Could not restart the local Wireguard interface"
NOTIFIED = "Informed cloud that the latest relay configuration requests have been met."
NOTICE_REFUSED = "KVN-E10002 - Unhandled/unknown authentication error."
# Every line a refresh writes itself (the stand-in-free ones).
REFRESH_LINES = (INITIATING, REPORTED, BRINGING_DOWN, NOT_FOUND, WRITTEN, NOT_WRITTEN, BRINGING_UP,
                 FORWARDING, FORWARDED, NOT_FORWARDED, RESTARTED, NOT_RESTARTED, NOTIFIED)
# A refresh that reaches the apply ends with one of these.
APPLIED = (RESTARTED, NOT_RESTARTED)
# The program-state reporter's, every 5 s: these agents have no Docker Engine.
NO_ENGINE = "Could not list the local containers"
# The apply waits 5 seconds between bring-down and bring-up, plus the commands.
APPLY_TIMEOUT = 2 * DEFAULT_TIMEOUT

CONFIG_FILE = "korvane0.conf"


class Run:
    """An online agent and its cloud, with the steps the tests take on them."""

    def __init__(self, cloud, agent):
        self.cloud = cloud
        self.agent = agent
        self.broker = cloud.broker

    @property
    def config_file(self):
        return self.agent.wireguard / CONFIG_FILE

    def mark(self):
        """A place in the agent's log: what follows it belongs to what the test does next."""
        return len(self.agent.records())

    def since(self, mark):
        return self.agent.records()[mark:]

    def messages_since(self, mark):
        return [message for _, message in self.since(mark)]

    def wait_since(self, mark, predicate, timeout=APPLY_TIMEOUT):
        test = predicate if callable(predicate) else (lambda m: m == predicate)
        self.agent.wait_for_message(
            lambda _: any(test(m) for m in self.messages_since(mark)), timeout=timeout)

    def command(self):
        """Sends a "wireguard:let-latest-config" and waits for its acknowledgement; returns
        the mark before it."""
        self.broker.wait_for_connection()
        mark = self.mark()
        message_id = self.broker.deliver(COMMAND)
        self.broker.wait_for_ack(message_id)
        self.wait_since(mark, RESPONDING)
        return mark

    def refresh(self):
        """A command whose refresh reaches the apply; waits for the apply's end and, when the
        interface came up, for the relay notice's outcome. Returns the mark before it."""
        notices = len(self.cloud.requests(RELAY_NOTICE_PATH))
        mark = self.command()
        self.wait_since(mark, lambda m: m in APPLIED)
        if RESTARTED in self.messages_since(mark):
            request = self.cloud.wait_for_request(RELAY_NOTICE_PATH, count=notices + 1)
            request.wait_done()
            self.wait_since(mark, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
        return mark

    def stamps_since(self, mark):
        """(second, message) of each record after `mark`: the log's own whole-second UTC."""
        stamped = []
        for line in self.agent.stderr_lines:
            match = LINE.match(line)
            if match:
                stamp = datetime.datetime.fromisoformat(match.group(1).replace("Z", "+00:00"))
                stamped.append((stamp.timestamp(), match.group(3)))
        return stamped[mark:]


@pytest.fixture
def online(cloud, make_agent, wireguard_sudoers):
    """start(env=..., config=..., prepare=...): an agent gone online. With `config` the cloud
    serves it from the start and the refresh of going online applies it; without, that refresh
    ends at the cloud's 404 (waited for) and nothing of the machine is touched. `prepare` gets
    the agent before it starts."""

    def start(env=None, config=None, prepare=None):
        cloud.wireguard_config = config
        agent = make_agent(env={"LOG_FILTER_LEVEL": "info", **(env or {})})
        agent.write_config(VALID_CONFIG)
        if prepare is not None:
            prepare(agent)
        agent.start()
        run = Run(cloud, agent)
        agent.wait_for_message(ONLINE)
        if config is None:
            agent.wait_for_message(CONFIG_404)
        return run

    return start


def in_order(messages, expected):
    """Whether `expected` appears in `messages` in this order (others may come between)."""
    rest = iter(messages)
    return all(any(m == wanted for m in rest) for wanted in expected)


def route_table():
    """This namespace's routes as the local-state report carries them."""
    routes = json.loads(subprocess.run(["ip", "--json", "route", "list"], capture_output=True,
                                       text=True, check=True).stdout)
    return [{"destination": r["dst"], "gateway": r.get("gateway"), "device": r["dev"]}
            for r in routes]


def wg_peers(agent):
    shown = agent.in_namespaces("wg", "show", "korvane0", "peers")
    assert shown.returncode == 0, shown.stderr
    return shown.stdout.split()


def link(name="korvane0"):
    """The link as `ip -json link show` reads it, or None."""
    shown = subprocess.run(["ip", "-json", "link", "show", name], capture_output=True, text=True)
    return json.loads(shown.stdout)[0] if shown.returncode == 0 else None


def secrets_logged(agent, *secrets):
    return [s for s in secrets if any(s in line for line in agent.stderr_lines)]


@pytest.mark.parametrize("trigger", ["command", "online"])
def test_the_whole_road(online, wireguard_peer, tmp_path, trigger):
    peer = wireguard_peer
    standins = Standins(tmp_path / "bin")  # the real tools, each call recorded
    routes = route_table()
    if trigger == "online":
        run = online(env={"PATH": standins.path}, config=peer.config())
        mark = 0
        run.wait_since(mark, lambda m: m in APPLIED)
        run.wait_since(mark, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
    else:
        run = online(env={"PATH": standins.path})
        standins.calls()
        run.cloud.wireguard_config = peer.config()
        mark = run.refresh()
    cloud, agent = run.cloud, run.agent

    assert in_order(run.messages_since(mark), [
        INITIATING, REPORTED, BRINGING_DOWN, NOT_FOUND, WRITTEN, BRINGING_UP, FORWARDING,
        FORWARDED, RESTARTED, NOTIFIED,
    ]), run.messages_since(mark)
    # No interface yet: the bring-down ran only the check.
    assert standins.calls() == [
        "ip --json route list", "ip link show korvane0", "wg-quick up korvane0",
        "sysctl net.ipv4.ip_forward=1",
    ]
    report, config, notice = (cloud.requests(path)[-1] for path in (
        LOCAL_STATE_PATH, CLOUD_LINK_CONFIG_PATH, RELAY_NOTICE_PATH))
    assert report.time < config.time < notice.time
    assert report.text() == json.dumps({"localRouteTable": routes}, separators=(",", ":"))
    assert {"destination": "default", "gateway": "192.168.77.2", "device": "kv-agent"} in routes
    assert notice.body == b"" and notice.header("Agent-Id") == "agent-1"

    assert run.config_file.read_text() == peer.config()
    assert stat.S_IMODE(run.config_file.stat().st_mode) == 0o600
    assert "UP" in link()["flags"]
    assert wg_peers(agent) == [peer.public_key]
    assert peer.exchange(b"through the tunnel") == b"echo:through the tunnel"
    assert peer.echoed[-1] == (b"through the tunnel", "10.99.0.1")
    assert open("/proc/sys/net/ipv4/ip_forward").read().strip() == "1"
    encoded = base64.b64encode(peer.config().encode()).decode()
    assert secrets_logged(agent, peer.agent_private_key, encoded) == []


def local_offset(now, wanted):
    """The offset (local minus UTC, whole seconds in (-12 h, 12 h]) that makes the local time
    of `now` (UTC) `wanted` seconds after midnight, never earlier."""
    seconds = now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6
    offset = int(-(-(wanted - seconds) // 1)) % 86400
    return offset - 86400 if offset > 43200 else offset


def posix_zone(offset):
    """A POSIX TZ value for `offset`: "KVT-05:01:30" is five hours and a bit east of UTC."""
    sign = "-" if offset >= 0 else "+"
    hours, rest = divmod(abs(offset), 3600)
    return f"KVT{sign}{hours:02d}:{rest // 60:02d}:{rest % 60:02d}"


# Local time of day when the agent starts; it reads the clock a few seconds later, still
# inside (or still outside) the window.
@pytest.mark.parametrize("local, quiet", [
    pytest.param((5, 0, 0), True, id="05:00:00-opens-the-window"),
    pytest.param((5, 1, 30), True, id="05:01:30-while-utc-is-another-hour"),
    pytest.param((5, 3, 0), False, id="05:03:00-ends-it"),
])
def test_quiet_window(online, local, quiet):
    hours, minutes, seconds = local
    now = datetime.datetime.now(datetime.timezone.utc)
    offset = local_offset(now, hours * 3600 + minutes * 60 + seconds)
    zone = posix_zone(offset)
    shown = subprocess.run(["date", "+%H:%M"], env={"TZ": zone}, capture_output=True,
                           text=True, check=True).stdout.strip()
    assert shown[:4] == f"{hours:02d}:{minutes:02d}"[:4], (zone, shown)

    private_key, _ = keypair()
    if quiet:
        run = online(env={"TZ": zone}, config=interface_config(private_key))
        run.command()
        # A refresh asks for the routing table and reports it within moments; two more
        # authentications (4 s apart) leave it ample time to show up.
        authentications = len(run.cloud.requests("/agent/authenticate"))
        run.cloud.wait_for_request("/agent/authenticate", count=authentications + 2)
        assert run.cloud.requests(LOCAL_STATE_PATH) == []
        assert run.cloud.requests(CLOUD_LINK_CONFIG_PATH) == []
        refresh = [m for m in run.agent.messages() if m in REFRESH_LINES or m == RESPONDING]
        assert refresh == [RESPONDING]
        assert not run.config_file.exists()
    else:
        run = online(env={"TZ": zone})
        run.cloud.wireguard_config = interface_config(private_key)
        mark = run.refresh()
        assert in_order(run.messages_since(mark), [
            RESPONDING, REPORTED, BRINGING_DOWN, WRITTEN, BRINGING_UP, RESTARTED, NOTIFIED])
        assert run.config_file.read_text() == interface_config(private_key)


def refresh_errors(records):
    return [m for level, m in records if level == "ERROR" and not m.startswith(NO_ENGINE)]


def snapshot(run):
    """korvane0 (up) and its file, as far as a refresh that must not touch them could change."""
    info = link()
    assert info is not None and "UP" in info["flags"]
    return {
        "ifindex": info["ifindex"],
        "file": run.config_file.read_bytes(),
        "mtime": run.config_file.stat().st_mtime_ns,
        "peers": wg_peers(run.agent),
    }


def test_cloud_replies(online, wireguard_peer):
    """One agent with a working tunnel through every reply of the cloud that ends a refresh
    early or spoils it; each applying step takes the 5-second pause."""
    peer = wireguard_peer
    run = online(config=peer.config())
    run.wait_since(0, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
    cloud = run.cloud
    assert peer.exchange(b"first") == b"echo:first"

    # A 404 configuration reply, then replies that are not the configuration record: each
    # ends the refresh with one Error line, before the interface.
    for reply in (
        {"status": 404, "body": {"message": "none"}},
        {"status": 200, "body": {"wireguardConfigFile": 5}},
        {"status": 200, "body": {"wireguardFile": "AAAA"}},
        {"status": 200, "body": "not json"},
        {"status": 200, "body": []},
        {"status": 200, "body": '{"wireguardConfigFile": "", "wireguardConfigFile": ""}'},
    ):
        cloud.script(CLOUD_LINK_CONFIG_PATH, times=1, **reply)
        before = snapshot(run)
        mark = run.command()
        run.wait_since(mark, lambda _: refresh_errors(run.since(mark)))
        errors = refresh_errors(run.since(mark))
        assert len(errors) == 1, (reply, errors)
        if reply["status"] == 404:
            assert errors == [CONFIG_404]
        assert in_order(run.messages_since(mark), [RESPONDING, REPORTED, errors[0]])
        assert not any(m in REFRESH_LINES[2:] for m in run.messages_since(mark)), reply
        assert snapshot(run) == before

    # A refused local-state report: the configuration is still fetched and applied.
    second = peer.config() + "# second revision\n"
    cloud.wireguard_config = second
    cloud.script(LOCAL_STATE_PATH, status=500, body="down", times=1)
    mark = run.refresh()
    assert in_order(run.messages_since(mark), [REPORT_500, WRITTEN, RESTARTED, NOTIFIED])
    assert REPORTED not in run.messages_since(mark)
    assert run.config_file.read_text() == second

    # Not Base64: down, the pause, both failure lines, up again with the file on disk.
    notices = len(cloud.requests(RELAY_NOTICE_PATH))
    cloud.script(CLOUD_LINK_CONFIG_PATH, status=200, body={"wireguardConfigFile": "%%%"},
                 times=1)
    mark = run.refresh()
    messages = run.messages_since(mark)
    assert in_order(messages, [BRINGING_DOWN, NOT_WRITTEN, BRINGING_UP, FORWARDING, FORWARDED,
                               NOT_RESTARTED]), messages
    assert NOT_FOUND not in messages and WRITTEN not in messages
    stamps = dict((m, t) for t, m in reversed(run.stamps_since(mark)))
    assert stamps[BRINGING_UP] - stamps[BRINGING_DOWN] >= 5
    assert run.config_file.read_text() == second
    assert wg_peers(run.agent) == [peer.public_key]
    assert peer.exchange(b"old file") == b"echo:old file"
    assert len(cloud.requests(RELAY_NOTICE_PATH)) == notices

    # A refused relay notice.
    third = peer.config() + "# third revision\n"
    cloud.wireguard_config = third
    cloud.script(RELAY_NOTICE_PATH, status=500, body="no", times=1)
    mark = run.refresh()
    assert in_order(run.messages_since(mark), [WRITTEN, RESTARTED, NOTICE_REFUSED])
    assert NOTIFIED not in run.messages_since(mark)
    assert run.config_file.read_text() == third

    # Empty text is valid Base64: an empty file.
    cloud.wireguard_config = b""
    mark = run.refresh()
    assert WRITTEN in run.messages_since(mark)
    assert run.config_file.read_bytes() == b""
    assert secrets_logged(run.agent, peer.agent_private_key) == []


def test_existing_file_keeps_its_mode_and_owner(online, tmp_path):
    private_key, _ = keypair()
    run = online()
    run.config_file.write_text("[Interface]\n# an old configuration that is much longer\n" * 4)
    os.chown(run.config_file, 4321, 4322)
    run.config_file.chmod(0o640)
    run.cloud.wireguard_config = interface_config(private_key)
    run.refresh()
    status = run.config_file.stat()
    assert run.config_file.read_text() == interface_config(private_key)
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o640, 4321, 4322)


def test_interface_commands(online, tmp_path):
    """The interface commands failing one by one, through stand-ins on the agent's PATH."""
    standins = Standins(tmp_path / "bin")
    private_key, _ = keypair()
    # Forwarding killed by a signal does not spoil a refresh that works otherwise.
    standins.hook("sysctl", "kill -KILL $$\n")
    run = online(env={"PATH": standins.path}, config=interface_config(private_key))
    run.wait_since(0, lambda m: m in APPLIED)
    run.wait_since(0, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
    assert in_order(run.messages_since(0), [NOT_FOUND, FORWARDING, NOT_FORWARDED, RESTARTED,
                                             NOTIFIED])
    assert FORWARDED not in run.messages_since(0)
    assert any(c.startswith("sysctl ") for c in standins.calls())
    standins.restore("sysctl")

    # A bring-down that fails with one line: that line, its line break kept. korvane0 is
    # still there, so the bring-up fails too and there is no relay notice.
    notices = len(run.cloud.requests(RELAY_NOTICE_PATH))
    standins.hook("wg-quick", 'if [ "$1" = down ]; then echo "wg-quick: korvane0 is busy" >&2;'
                              " exit 1; fi\n")
    mark = run.refresh()
    messages = run.messages_since(mark)
    assert DOWN_FAILED + "wg-quick: korvane0 is busy\n" in messages, messages
    up_failed = [m for m in messages if m.startswith(UP_FAILED)]
    assert up_failed == [UP_FAILED + "wg-quick: `korvane0' already exists\n"], messages
    assert in_order(messages, [BRINGING_DOWN, DOWN_FAILED + "wg-quick: korvane0 is busy\n",
                               WRITTEN, BRINGING_UP, up_failed[0], NOT_RESTARTED])
    assert len(run.cloud.requests(RELAY_NOTICE_PATH)) == notices
    standins.restore("wg-quick")

    # ip gone from the PATH once the routing table is read: the check cannot run.
    standins.hook("ip", 'if [ "$1" = --json ]; then rm -f "$0"; fi\n')
    standins.calls()
    mark = run.refresh()
    messages = run.messages_since(mark)
    assert messages[messages.index(CHECK_FAILED) + 1] == NOT_FOUND, messages
    assert [level for level, m in run.since(mark) if m in (CHECK_FAILED, NOT_FOUND)] == [
        "ERROR", "INFO"]
    assert [c for c in standins.calls() if c.startswith("wg-quick ")] == ["wg-quick up korvane0"]


# Refreshes held at once in their bring-up. The agent waits for children on a small pool of
# its own; these leave it room for the checker's uname and the refreshes' ip.
HELD = 3


def test_overlapping_refreshes_block_no_worker(online, tmp_path):
    """Refreshes back to back, each through its pause and then held in its bring-up until the
    test lets go: meanwhile the command link keeps pinging and the checker and the channel
    refresh go on; then every refresh ends, leaving the file whole."""
    standins = Standins(tmp_path / "bin")
    release = tmp_path / "release"
    standins.hook("wg-quick", f'if [ "$1" = up ]; then while [ ! -e "{release}" ]; do sleep 0.1;'
                              " done; fi\n")
    private_key, _ = keypair()
    run = online(env={"PATH": standins.path})
    cloud, broker = run.cloud, run.broker
    connection = broker.wait_for_connection()
    cloud.wireguard_config = interface_config(private_key)
    mark = run.mark()
    # One at a time: the link reads about one frame per reconnect pause, and a pong queued
    # behind many commands would count as lost.
    for _ in range(HELD):
        broker.wait_for_ack(broker.deliver(COMMAND))
    # The later ones are in their 5-second pause while the earlier ones are held.
    run.wait_since(mark, lambda _: run.messages_since(mark).count(BRINGING_UP) == HELD)
    pings = len(broker.pings(connection=connection))
    checks = len(cloud.requests("/agent/authenticate"))
    grants = len(cloud.requests("/agent/authenticated/web-socket-channels"))
    broker.wait_for_pings(pings + 3, connection=connection)
    cloud.wait_for_request("/agent/authenticate", count=checks + 2)
    cloud.wait_for_request("/agent/authenticated/web-socket-channels", count=grants + 1)
    assert not any(m.startswith("Maximum pings") for m in run.messages_since(mark))
    assert not any(m in APPLIED for m in run.messages_since(mark)), "a bring-up was not held"

    release.touch()
    run.wait_since(mark, lambda _: sum(m in APPLIED for m in run.messages_since(mark)) == HELD)
    assert run.agent.running()
    assert run.config_file.read_text() == interface_config(private_key)
    assert [c for c in standins.calls() if c.startswith("wg-quick ")] == [
        "wg-quick up korvane0"] * HELD


def test_harness_tunnel(wireguard_peer, tmp_path):
    """The setup itself: sudo wg-quick brings korvane0 up with wireguard-go in this namespace
    and a packet reaches the peer's echo through it."""
    peer = wireguard_peer
    etc = tmp_path / "etc"
    etc.mkdir()
    (etc / CONFIG_FILE).write_text(peer.config())
    (etc / CONFIG_FILE).chmod(0o600)
    # The userspace implementation that sudo must pass on: wireguard-go, leaving a trace.
    implementation = tmp_path / "wireguard-go"
    implementation.write_text(f'#!/bin/sh\necho "$@" >"{tmp_path}/used"\nexec wireguard-go "$@"\n')
    implementation.chmod(0o755)
    script = (f'mount --bind "{etc}" /etc/wireguard && mkdir -p /run/wireguard && '
              "mount -t tmpfs tmpfs /run/wireguard && sudo wg-quick up korvane0 && "
              "wg show korvane0 peers")
    shown = subprocess.run(
        ["setsid", "unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
         script],
        capture_output=True, text=True, stdin=subprocess.DEVNULL,
        env={**os.environ, "WG_QUICK_USERSPACE_IMPLEMENTATION": str(implementation)},
    )
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.split() == [peer.public_key]
    assert (tmp_path / "used").read_text() == "korvane0\n"
    assert peer.exchange(b"hello") == b"echo:hello"


def test_rejected_configuration_is_logged_without_its_keys(online):
    """wg-quick echoes what it runs and wg quotes the line it rejects: the failed bring-up's
    line keeps their words but none of the file's values. (Every key served is also looked for
    in everything the agent wrote, see leaks.py.)"""
    private_key, _ = keypair()
    preshared_key = subprocess.run(["wg", "genpsk"], capture_output=True, text=True,
                                   check=True).stdout.strip()
    malformed = private_key[:-2] + "x!"
    head = f"[Interface]\nPrivateKey = {private_key}\nAddress = 10.99.0.1/24\n"
    rejected = [
        # A peer's line in the interface section.
        (head + f"PresharedKey = {preshared_key}\n",
         "Line unrecognized: `<hidden>'\nConfiguration parsing error\n"),
        (f"[Interface]\nPrivateKey = {malformed}\nAddress = 10.99.0.1/24\n",
         "Key is not the correct length or format: `<hidden>'\nConfiguration parsing error\n"),
        # A hook that fails, echoed with the key it carries.
        (head + f"PreUp = false {private_key}\n", "[#] false <hidden>\n"),
    ]
    run = online()
    for config, shown in rejected:
        run.cloud.wireguard_config = config
        mark = run.refresh()
        messages = run.messages_since(mark)
        up_failed = [m for m in messages if m.startswith(UP_FAILED)]
        assert len(up_failed) == 1 and NOT_RESTARTED in messages, messages
        assert shown in up_failed[0], up_failed[0]
        assert "[#] " in up_failed[0], up_failed[0]
        for secret in (private_key, preshared_key, malformed):
            assert secret not in up_failed[0]


@pytest.fixture
def small_wireguard_dir(tmp_path):
    """A file system of four pages under the agent's /etc/wireguard, unmounted once the agent
    is gone."""
    directory = tmp_path / "agent" / "wireguard"
    directory.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "tmpfs",
                    str(directory)], check=True)
    yield directory
    subprocess.run(["umount", "-l", str(directory)], check=True)


def fill(path):
    """Writes zeros to `path` until the file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def test_a_full_file_system_keeps_the_old_file_whole(small_wireguard_dir, online,
                                                     wireguard_peer):
    peer = wireguard_peer
    run = online(config=peer.config())
    run.wait_since(0, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
    assert run.config_file.parent == small_wireguard_dir
    old = run.config_file.read_bytes()
    filler = small_wireguard_dir / "filler"
    fill(filler)

    # Longer than a page: in place, the file would keep the new one's first page and no more.
    newer = peer.config() + "# the second revision, padded to more than a page\n" * 100
    run.cloud.wireguard_config = newer
    mark = run.refresh()
    assert in_order(run.messages_since(mark), [NOT_WRITTEN, BRINGING_UP, NOT_RESTARTED])
    assert run.config_file.read_bytes() == old
    # No temporary file left behind.
    assert sorted(p.name for p in small_wireguard_dir.iterdir()) == ["filler", CONFIG_FILE]
    assert peer.exchange(b"old file") == b"echo:old file"

    # Room again: the new file goes in.
    filler.unlink()
    mark = run.refresh()
    assert in_order(run.messages_since(mark), [WRITTEN, RESTARTED])
    assert run.config_file.read_text() == newer
    assert stat.S_IMODE(run.config_file.stat().st_mode) == 0o600
    assert peer.exchange(b"new file") == b"echo:new file"


# Records what a command finds open (but the script itself), then runs the real one.
RECORDER = """#!/usr/bin/python3 -I
import os, sys
listing = []
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        listing.append(fd + " -> " + os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass  # the listing's own descriptor, closed again
with open("{dir}/fds." + str(os.getpid()), "w") as out:
    out.write("\\n".join(listing) + "\\n")
with open("{dir}/fds." + str(os.getpid()) + ".call", "w") as out:
    out.write(" ".join(["{name}"] + sys.argv[1:]) + "\\n")
os.execv("{real}", ["{name}"] + sys.argv[1:])
"""
FD_LINE = re.compile(r"^(\d+) -> (.*)$")


def opened(directory):
    """(call, {descriptor: what it is}) of every call recorded in `directory`."""
    found = []
    for call in sorted(directory.glob("fds.*.call")):
        listing = (directory / call.name[:-len(".call")]).read_text()
        fds = {}
        for line in listing.splitlines():
            match = FD_LINE.search(line)
            # The recorder's own script.
            if match and not match.group(2).startswith(str(directory)):
                fds[int(match.group(1))] = match.group(2)
        found.append((call.read_text().strip(), fds))
    return found


def test_commands_get_their_streams_and_nothing_else(online, tmp_path):
    """Every child of the agent (uname, ip, sudo and what sudo runs) finds its three standard
    streams as the commands' table has them and no other descriptor of the agent's: not the
    port-80 listener, not a TLS connection to the cloud."""
    standins = Standins(tmp_path / "bin")
    for name, real in (("sudo", "/usr/bin/sudo"), ("uname", "/usr/bin/uname"),
                       ("ip", Standins.TOOLS["ip"])):
        (standins.dir / name).unlink()
        (standins.dir / name).write_text(RECORDER.format(dir=standins.dir, name=name, real=real))
        (standins.dir / name).chmod(0o755)
    agent_stdin = tmp_path / "agent-stdin"
    agent_stdin.write_text("")

    def give_stdin(agent):
        agent.stdin = open(agent_stdin, "rb")

    private_key, _ = keypair()
    run = online(env={"PATH": standins.path}, config=interface_config(private_key),
                 prepare=give_stdin)
    run.wait_since(0, lambda m: m in (NOTIFIED, NOTICE_REFUSED))
    # korvane0 is up now: this refresh takes it down first.
    mark = run.refresh()
    assert in_order(run.messages_since(mark), [BRINGING_DOWN, WRITTEN, RESTARTED])
    run.agent.stdin.close()

    calls = opened(standins.dir)
    null = "/dev/null"
    expected = {
        "ip link show korvane0": lambda fds: fds == {0: str(agent_stdin), 1: null, 2: null},
        "sudo wg-quick down korvane0": lambda fds: (
            fds[0] == null and fds[1].startswith("pipe:") and fds[2].startswith("pipe:")
            and fds[1] != fds[2]),
        "sudo sysctl net.ipv4.ip_forward=1": lambda fds: fds == {0: null, 1: null, 2: null},
    }
    expected["sudo wg-quick up korvane0"] = expected["sudo wg-quick down korvane0"]
    seen = {call for call, _ in calls}
    assert set(expected) <= seen, seen
    assert any(call.startswith("uname") for call in seen), seen
    assert any(call.startswith("ip --json route") for call in seen), seen
    for call, fds in calls:
        assert sorted(fds) == [0, 1, 2], (call, fds)
        if call in expected:
            assert expected[call](fds), (call, fds)


def test_back_online_starts_a_second_refresh(online):
    run = online()
    run.broker.wait_for_connection()
    assert run.agent.messages().count(INITIATING) == 1
    configs = len(run.cloud.requests(CLOUD_LINK_CONFIG_PATH))
    run.cloud.script("/agent/authenticate", status=503, body="busy", times=1)
    run.agent.wait_for_message(AUTONOMOUS)
    mark = run.mark()
    run.wait_since(mark, ONLINE)
    run.wait_since(mark, CONFIG_404)
    run.cloud.wait_for_request(CLOUD_LINK_CONFIG_PATH, count=configs + 1)
    messages = run.agent.messages()
    assert messages.count(ONLINE) == 2 and messages.count(AUTONOMOUS) == 1
    assert in_order(messages, [ONLINE, INITIATING, AUTONOMOUS, ONLINE, INITIATING])
    assert messages.count(INITIATING) == 2


def test_relay_notice_not_sent(online):
    """A relay notice whose connection drops ends the refresh without a word and is not sent
    again; the next refresh that applies a file notifies as usual."""
    private_key, _ = keypair()
    run = online()
    cloud = run.cloud
    cloud.wireguard_config = interface_config(private_key)
    notices = len(cloud.requests(RELAY_NOTICE_PATH))
    cloud.script(RELAY_NOTICE_PATH, drop=True, times=1)
    mark = run.command()
    run.wait_since(mark, RESTARTED)
    dropped = cloud.wait_for_request(RELAY_NOTICE_PATH, count=notices + 1).wait_done()
    assert dropped.outcome == "dropped"
    # Two more passes of the checker: time enough for a line or a second notice to show.
    authentications = len(cloud.requests("/agent/authenticate"))
    cloud.wait_for_request("/agent/authenticate", count=authentications + 2)
    assert len(cloud.requests(RELAY_NOTICE_PATH)) == notices + 1
    messages = run.messages_since(mark)
    assert NOTIFIED not in messages and NOTICE_REFUSED not in messages, messages
    assert refresh_errors(run.since(mark)) == []

    mark = run.refresh()
    assert NOTIFIED in run.messages_since(mark)
    assert len(cloud.requests(RELAY_NOTICE_PATH)) == notices + 2
