"""Faults on the device itself, against the real Docker Engine and registry: the engine restarted
while the agent follows a program's log or reads a pull's progress, and the file system under
/opt/korvane full while log positions are saved and a bundle is unpacked. After each, the agent
is still running and does its work again once the fault is gone; it ends with the fatal exit of
a removed configuration file (status 1: in a sanitizer build, no leak either). And an agent
that ended in the middle of a download: the next one leaves nothing of it on the device."""

import errno
import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass

import pytest

from cloud.archives import zip_archive
from conftest import VALID_CONFIG, wait_until
from deployments import DEPLOY_TIMEOUT, deploy, manifest, online_agent
from docker_env import make_container
from engine_proxy import EngineProxy
from test_deployment_failures import (
    DONE, PULL_FAILED, PULLING, RECEIVED, STARTING, STOPPING, UNBUNDLE_FAILED, build_record,
    container_state,
)
from test_log_shipping import BACKTRACK_WAIT, channel_name, created_at, wait_for_line_after
from web_client import http1, wait_for_server

PROGRAM = "demo"
TICKER = "ticker"
FETCH_ERROR = "Error fetching logs: "
BACKTRACKING = "Backtracking logs for program_id: "
PULL_BROKEN = "Unexpected error while pulling image korvane/test-program:latest: "
SAVE_FAILED = f"Error saving log positions for program {TICKER}: "
NO_SPACE = os.strerror(errno.ENOSPC)
# The size of the file system under /opt/korvane/programs in the full-disk case, and the entry
# of a bundle that cannot fit into it.
SMALL_FS = 256 * 1024
BIG_ENTRY = "data/big.bin"


@dataclass
class TooBig:
    name: str
    entry: tuple  # the bundle's entry besides message.txt
    failure: str  # how the agent's log line begins
    left: tuple  # what the programs directory holds besides log_positions afterwards


TOO_BIG = [
    TooBig("download.zip", (BIG_ENTRY, os.urandom(2 * SMALL_FS)),
           "Failed to read bytes from HTTP response: cannot write the bundle to "
           "/opt/korvane/programs/", left=()),
    # Zeros, deflated: a small download, a large file.
    TooBig("unpack.zip", (BIG_ENTRY, bytes(2 * SMALL_FS), "deflated"),
           f"Failed to copy content to file '/opt/korvane/programs/{PROGRAM}/{BIG_ENTRY}': ",
           left=(PROGRAM,)),
]


def new_messages(agent, start):
    return agent.messages()[start:]


def wait_running(engine, name):
    wait_until(lambda: (container_state(engine, name) or ("",))[0] == "running",
               what=f"container {name} running")


def end_agent(agent):
    """The fatal exit of a removed configuration file: status 1, after the leak check of a
    sanitizer build."""
    assert agent.running()
    os.unlink(agent.work / "config" / "default.yml")
    assert agent.wait_exit() == 1
    assert agent.records()[-1] == (
        "ERROR", "Error: KVN-E10007 - The configuration YAML file is malformed or missing.")
    assert not [line for line in agent.stderr_lines
                if "Sanitizer" in line or "runtime error:" in line]


# --- the engine restarted while a program's log is followed ---------------------------------

@pytest.mark.parametrize("kill", [False, True], ids=["terminated", "killed"])
def test_engine_restart_while_logs_are_followed(kill, make_cloud, make_agent, engine):
    # The image's own program prints a numbered line every second.
    make_container(engine, TICKER, restart="always")
    cloud, agent = online_agent(make_cloud, make_agent, engine, TICKER)
    channel = cloud.channels[channel_name(TICKER)]
    channel.wait_for_frames(count=1)
    start = len(agent.messages())

    engine.restart(kill=kill)
    wait_running(engine, TICKER)
    back = time.time_ns()

    if kill:
        # The follow breaks off: the tail task says so, goes back to its stored position and
        # follows again once the engine answers, with the container's new lines.
        agent.wait_for_message(lambda m: any(
            n.startswith(FETCH_ERROR) for n in new_messages(agent, start)))
        wait_for_line_after(channel, back, "a line printed after the engine came back")
        assert any(m.startswith(BACKTRACKING + TICKER) for m in new_messages(agent, start))
    else:
        # A stopping engine first stops its containers, which ends their followed logs in order:
        # the tail task takes that for the end of the log and waits for nothing but its timer
        # from then on, so nothing the restarted container prints is shipped ...
        time.sleep(2 * BACKTRACK_WAIT)
        assert not [f for f in channel.frames("text") if created_at(f) > back]
        assert not [m for m in new_messages(agent, start)
                    if m.startswith((FETCH_ERROR, BACKTRACKING))]
        # ... until something makes shipping start afresh: here the program restarted by
        # command.
        broker = cloud.broker
        for command in ({"type": "request:stop-program", "data": {"programId": TICKER}},
                        {"type": "request:start-program", "data": [TICKER]}):
            broker.wait_for_ack(broker.deliver(command))
        wait_for_line_after(channel, time.time_ns(), "a line printed after the new start")
    end_agent(agent)


# --- the engine restarted while a deployment pulls the image ---------------------------------

def pull_stream(proxy, since):
    """The pull's exchange once the agent reads its progress stream (its head passed)."""
    try:
        exchange = proxy.exchange(since, "POST", "/images/create")
    except LookupError:
        return None
    return exchange if exchange.head is not None else None


def test_engine_restart_while_a_deployment_pulls(make_cloud, make_agent, engine, tmp_path):
    proxy = EngineProxy(tmp_path / "proxy", engine)
    try:
        cloud, agent = online_agent(make_cloud, make_agent, proxy, PROGRAM)
        data = manifest(engine, cloud.bundles.url("bundle.zip"), PROGRAM)
        # The engine's progress lines wait in the proxy: the agent is inside the stream when the
        # engine goes down, and its connection ends with the engine's.
        proxy.hold(b"/images/create")
        since = time.monotonic()
        message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
        wait_until(lambda: pull_stream(proxy, since), what="the pull's progress stream")
        exchange = pull_stream(proxy, since)
        assert exchange.ended is None
        start = len(agent.messages())

        engine.restart()
        cloud.broker.wait_for_ack(message, timeout=DEPLOY_TIMEOUT)

        assert exchange.ended is not None
        assert build_record(cloud) == [RECEIVED, PULLING, PULL_FAILED, "failed"]
        broken = [m for m in new_messages(agent, start) if m.startswith(PULL_BROKEN)]
        assert len(broken) == 1, new_messages(agent, start)
        assert container_state(engine, PROGRAM) is None
        assert agent.running()

        # The engine is back: the next deployment of the program goes through.
        proxy.release(b"/images/create")
        deploy(cloud, data)
        state = container_state(engine, PROGRAM)
        assert state is not None and state[0] == "running"
        assert build_record(cloud)[4:] == [
            RECEIVED, PULLING, STOPPING, (STARTING[0], STARTING[1].format(id=state[1])), DONE,
            "completed"]
        end_agent(agent)
    finally:
        proxy.close()


# --- the file system under /opt/korvane full ---------------------------------------------------

@pytest.fixture
def small_programs(engine):
    """A small file system over the device's programs directory, where the log positions are
    kept and the bundles unpacked (the agent's /opt/korvane shows what is mounted below it)."""
    programs = engine.device_opt / "programs"
    programs.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL_FS},mode=0755", "korvane-small",
                    str(programs)], check=True)
    try:
        yield programs
    finally:
        subprocess.run(["umount", "-l", str(programs)], check=True)


def fill(directory):
    """Takes what room is left on the file system of `directory`; the filler's path."""
    filler = directory / "filler"
    descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            os.write(descriptor, b"\0" * 4096)
    except OSError as error:
        assert error.errno == errno.ENOSPC, error
    finally:
        os.close(descriptor)
    return filler


def stored_position(path):
    """The ticker's stored position (microseconds), after checking that the file holds a whole
    record; None while there is no file or no position in it."""
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    record = json.loads(text)
    assert list(record) == ["last_position", "refresh_tailing"], text
    entry = record["last_position"].get(TICKER)
    return int(entry["timestamp"]) if entry else None


class PositionWatch:
    """Reads the position file over and over while the test runs, keeping every text that is not
    a whole record (a reader must only ever see the old record or the new one)."""

    def __init__(self, path):
        self.path = path
        self.reads = 0
        self.broken = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.005):
            try:
                stored_position(self.path)
            except (AssertionError, ValueError, KeyError, TypeError) as error:
                self.broken.append(f"{error}")
            self.reads += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_full_file_system_under_opt(small_programs, make_cloud, make_agent, engine):
    make_container(engine, TICKER)
    cloud, agent = online_agent(
        make_cloud, make_agent, engine, PROGRAM,
        programs=[{"id": PROGRAM, "name": "Demo"}, {"id": TICKER, "name": "Ticker"}])
    positions = small_programs / "log_positions" / f"{TICKER}.json"
    wait_until(lambda: stored_position(positions), what="the ticker's first stored position")
    watch = PositionWatch(positions)

    # Bundles larger than the whole file system: the download, kept on the device until it is
    # unpacked, does not fit; then one that does, but whose entry, unpacked, does not.
    start = len(agent.messages())
    for runs, bundle in enumerate(TOO_BIG, 1):
        cloud.bundles.add(bundle.name, zip_archive([("message.txt", b"big\n"), bundle.entry]))
        deploy(cloud, manifest(engine, cloud.bundles.url(bundle.name), PROGRAM))
        assert build_record(cloud) == [RECEIVED, PULLING, UNBUNDLE_FAILED, "failed"] * runs
        failed = [m for m in new_messages(agent, start) if m.startswith(bundle.failure)]
        assert len(failed) == 1 and NO_SPACE in failed[0], new_messages(agent, start)
        # Nothing of the download is left to take the room.
        assert {p.name for p in small_programs.iterdir()} == {"log_positions", *bundle.left}
        assert container_state(engine, PROGRAM) is None
        start = len(agent.messages())

    # Whatever room the failed unpack left is taken too. The ticker's positions can no longer be
    # saved: each failure is logged, and the file keeps the last whole record.
    filler = fill(small_programs)
    start = len(agent.messages())
    agent.wait_for_message(lambda m: any(
        n.startswith(SAVE_FAILED) and NO_SPACE in n for n in new_messages(agent, start)))
    held = positions.read_text()
    before = stored_position(positions)
    saves = len([m for m in new_messages(agent, start) if m.startswith(SAVE_FAILED)])
    agent.wait_for_message(lambda m: len(
        [n for n in new_messages(agent, start) if n.startswith(SAVE_FAILED)]) >= saves + 3)
    assert positions.read_text() == held
    # No half-written copies are left behind to fill the directory.
    assert [p.name for p in positions.parent.iterdir()] == [positions.name]
    assert agent.running()

    # Room again: the next deployment unpacks (it replaces the program's directory first), and
    # the positions move on.
    filler.unlink()
    cloud.bundles.add("bundle.zip", zip_archive([("message.txt", b"small\n")]))
    deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), PROGRAM))
    assert build_record(cloud)[-1] == "completed"
    assert (small_programs / PROGRAM / "message.txt").read_bytes() == b"small\n"
    assert not (small_programs / PROGRAM / BIG_ENTRY).exists()
    wait_until(lambda: stored_position(positions) > before, what="the ticker's position to move")
    watch.stop()
    assert watch.reads > 100 and watch.broken == []
    end_agent(agent)


# --- an agent ended in the middle of a download ------------------------------------------------

STALL_AFTER = 256 * 1024


def downloads(programs):
    """The sizes of the download files in the programs directory."""
    return [entry.stat().st_size for entry in programs.iterdir()
            if entry.name.startswith(".bundle-")]


def fatal_exit(agent):
    """The fatal exit of a configuration file removed, which the device page's next "/apps"
    reads."""
    os.unlink(agent.work / "config" / "default.yml")
    try:
        http1("GET", "/apps")
    except (OSError, EOFError):
        pass  # the agent ended before it answered
    assert agent.wait_exit() == 1


@pytest.mark.parametrize("end", ["killed", "fatal-exit"])
def test_an_agent_ended_mid_download_leaves_no_download_behind(end, make_cloud, make_agent,
                                                               engine):
    cloud, agent = online_agent(make_cloud, make_agent, engine, PROGRAM)
    wait_for_server(agent)
    programs = engine.device_opt / "programs"
    cloud.bundles.add("stalled.zip", zip_archive(
        [("message.txt", b"whole at last\n"), (BIG_ENTRY, os.urandom(4 * STALL_AFTER))]))
    # The first download stalls with part of the bundle on the device.
    cloud.bundles.script("stalled.zip", stall_after=STALL_AFTER, times=1)
    data = manifest(engine, cloud.bundles.url("stalled.zip"), PROGRAM)
    first = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    # The client hands the body on in whole pieces: the file holds most of what was sent.
    wait_until(lambda: any(size > 0 for size in downloads(programs)),
               what="the stalled download's file")
    link = cloud.broker.current

    if end == "killed":
        agent.stop()
    else:
        fatal_exit(agent)
    assert first not in [ack.message_id for ack in cloud.broker.acks()]
    assert len(downloads(programs)) == 1

    second = make_agent(env={"LOG_FILTER_LEVEL": "debug"}, docker=engine, name="second")
    second.write_config(VALID_CONFIG)
    second.start()
    second.wait_for_message("Transitioning from autonomous mode to online mode.")
    wait_until(lambda: cloud.broker.current not in (None, link), what="the second agent's link")
    deploy(cloud, data)

    assert build_record(cloud)[-1] == "completed"
    assert (programs / PROGRAM / "message.txt").read_bytes() == b"whole at last\n"
    assert {entry.name for entry in programs.iterdir()} - {"log_positions"} == {PROGRAM}
    end_agent(second)
