"""Program log shipping against the real Docker Engine: containers of the test image print known
lines, the agent follows their logs and ships them as frames on the programs' log channels of
the test cloud.

What a container printed is read back from the engine (the order of its record, which need not
be the order of printing across stdout and stderr, and Docker's own nanosecond times), and every
frame is compared byte for byte with the frame built here from that record."""

import base64
import calendar
import json
import re
import time
from collections import Counter
from dataclasses import dataclass

import pytest

from conftest import DEFAULT_TIMEOUT, VALID_CONFIG, wait_until
from docker_env import make_container
from engine_proxy import EngineProxy

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."
STARTING = "Starting fetching and sending program logs for any active program channels."
STOPPED_TASK = "Stopped fetching and sending program logs."
SHUTDOWN_SEEN = "Shutdown signal received for program logs, exiting."
CANCELLED = "Cancellation signal received for program logs."
REFRESH_SENT = ("Sent shutdown signal to program logs task to refresh the logs for any "
                "deployment, stopping or starting of programs")
REFRESH_STOPPED = "Program logs task stopped gracefully and will be restarted."
AUTONOMOUS_SENT = "Sent shutdown signal to program logs task."
AUTONOMOUS_STOPPED = "Program logs task stopped gracefully."
EMPTY_RECORD = '{"last_position":{},"refresh_tailing":false}'
PROGRAMS = "/agent/authenticated/programs"
NO_REMOTE_STATE = "Could not get remote state, so didn't start program logging."
UNKNOWN_ERROR = "Error: KVN-E10002 - Unhandled/unknown authentication error."
# How long the program-logs task waits for the cloud's list of the device's programs.
PROGRAMS_TIMEOUT = 30
# The wait before a follow that resumes from a stored position.
BACKTRACK_WAIT = 6
MINUTE_US = 60_000_000
TIME = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z$")

# Lines on both streams, with a tab, a non-ASCII letter, an empty line and a byte that is not
# UTF-8; the container then idles so that it stays running.
KNOWN_LINES = [
    "printf 'out one\\n'",
    "printf 'err one\\n' >&2",
    "printf 'tab\\there \\303\\251\\n'",
    "printf '\\n'",
    "printf 'bad \\377 byte\\n' >&2",
    "printf 'out two\\n'",
]
KNOWN_COUNT = len(KNOWN_LINES)
IDLE = "exec sleep 1000000"
WAIT_FOR_GO = "while [ ! -e /go ]; do sleep 0.05; done"


def shell(*steps):
    return ["sh", "-c", "; ".join(steps)]


def channel_name(program_id):
    return f"program-log-channel-{program_id}"


def nanos(text):
    """Nanoseconds since the epoch of a Docker time (RFC 3339 in UTC, up to nine digits)."""
    match = TIME.match(text)
    assert match, f"not a Docker time: {text!r}"
    *fields, fraction = match.groups()
    seconds = calendar.timegm(tuple(int(f) for f in fields))
    return seconds * 1_000_000_000 + int((fraction or "").ljust(9, "0"))


def rfc3339(count):
    seconds, rest = divmod(count, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + f".{rest:09d}Z"


def frame_text(message, when):
    """The frame the agent must send for a line: compact JSON all through, the inner object's
    keys in sorted order."""
    inner = json.dumps({"body": message, "createdAt": nanos(when)}, separators=(",", ":"),
                       ensure_ascii=False)
    outer = {"payload": base64.b64encode(inner.encode()).decode()}
    return json.dumps(outer, separators=(",", ":")).encode()


@dataclass
class EngineLine:
    stream: str
    time: str
    message: str

    @property
    def nanos(self):
        return nanos(self.time)

    @property
    def frame(self):
        return frame_text(self.message, self.time)


STREAMS = {1: "stdout", 2: "stderr"}


def engine_lines(engine, name):
    """The container's log as the engine holds it, in the engine's order."""
    status, body = engine.api("GET", f"/containers/{name}/logs?stdout=1&stderr=1&timestamps=1")
    assert status == 200, body
    data = body or b""
    assert isinstance(data, bytes), data
    lines = []
    while data:
        kind, size = data[0], int.from_bytes(data[4:8], "big")
        text = data[8:8 + size].decode("utf-8", "replace")
        data = data[8 + size:]
        when, _, message = text.partition(" ")
        lines.append(EngineLine(STREAMS[kind], when, message))
    return lines


def wait_for_lines(engine, name, count):
    wait_until(lambda: len(engine_lines(engine, name)) >= count, what=f"{count} lines of {name}")
    return engine_lines(engine, name)


def append_engine_line(engine, name, stream, message, count):
    """Adds a line stamped `count` nanoseconds to the container's json-file log, as the engine
    itself writes them: the only way to a line at an exact instant. Only while the container is
    silent, so the engine's own writes never interleave."""
    path = engine.docker("inspect", "-f", "{{.LogPath}}", name).strip()
    entry = {"log": message, "stream": stream, "time": rfc3339(count)}
    with open(path, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


def positions_file(agent, program_id):
    return agent.opt / "programs" / "log_positions" / f"{program_id}.json"


def write_positions(agent, program_id, text):
    path = positions_file(agent, program_id)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def position_record(program_id, micros, refresh_tailing=False):
    return json.dumps({"last_position": {program_id: {"timestamp": str(micros)}},
                       "refresh_tailing": refresh_tailing}, separators=(",", ":"))


def lagging(program_id, line):
    """The record stored after `line` was shipped: a minute before it, in whole microseconds."""
    return position_record(program_id, line.nanos // 1000 - MINUTE_US)


def read_positions(agent, program_id):
    path = positions_file(agent, program_id)
    return path.read_text() if path.exists() else None


def wait_for_positions(agent, program_id, text):
    wait_until(lambda: read_positions(agent, program_id) == text,
               what=f"{program_id}'s position {text} (have {read_positions(agent, program_id)})")


def texts(frames):
    return [f.payload for f in frames]


def backtracking(program_id, seconds):
    return (f"Backtracking logs for program_id: {program_id} with the position timestamp: "
            f"{seconds}")


@pytest.fixture
def shipping_agent(make_cloud, make_agent, engine):
    """Starts the agent for `programs` (ids, listed by the cloud in that order) with a channel
    granted for each of `granted` and the channels `named` ({channel name: program id}), the
    channels of `silent` answering no pings, once `positions` ({id: file text}) are written;
    returns the cloud and the agent once online. A second agent may reuse the `cloud`."""

    agents = []

    def start(programs, granted=(), named=None, positions=None, docker=None, silent=(),
              cloud=None):
        if cloud is None:
            cloud = make_cloud(programs=[{"id": p, "name": f"Program {p}"} for p in programs])
            names = {**{channel_name(p): p for p in granted}, **(named or {})}
            cloud.grants = [cloud.channels.grant(name, p) for name, p in names.items()]
            for p in silent:
                cloud.channels[channel_name(p)].answer_pings = False
        agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"}, docker=docker or engine)
        agent.write_config(VALID_CONFIG)
        for program_id, text in (positions or {}).items():
            write_positions(agent, program_id, text)
        agents.append(agent)
        agent.start()
        agent.wait_for_message(ONLINE)
        return cloud, agent

    yield start
    # Stopped before the engine is emptied, which would otherwise break their follows while
    # they still ship.
    for agent in agents:
        agent.stop()
    # Shown with a failure only: what the agent logged, without the keep-alive tables.
    for agent in agents:
        print("\n".join(line for line in agent.stderr_lines
                        if line[:1] not in "|+" and not line.endswith("DEBUG: ")))


def test_lines_of_each_program_are_shipped_on_its_own_channel(shipping_agent, engine):
    known = shell(*KNOWN_LINES, IDLE)
    for name in ("shipped", "twice", "unsent", "console"):
        make_container(engine, name, command=known, tty=name == "console")
    make_container(engine, "stopped", command=shell(*KNOWN_LINES))
    wait_until(lambda: engine.docker("inspect", "-f", "{{.State.Status}}", "stopped").strip()
               == "exited", what="the stopped container's end")
    lines = {name: wait_for_lines(engine, name, KNOWN_COUNT)
             for name in ("shipped", "twice", "unsent", "stopped")}
    assert {line.stream for line in lines["shipped"]} == {"stdout", "stderr"}
    assert [line.message for line in lines["shipped"] if line.stream == "stdout"] == [
        "out one\n", "tab\there \u00e9\n", "\n", "out two\n"]

    # "ghost" has no container; "unsent" has a channel, but under another name.
    programs = ["ghost", "stopped", "console", "unsent", "twice", "twice", "shipped"]
    cloud, agent = shipping_agent(
        programs, granted=["ghost", "stopped", "console", "twice", "shipped"],
        named={"logs-of-unsent": "unsent"})
    channels = cloud.channels

    # Read from the start of each log (no position stored yet), in the engine's order.
    shipped = channels[channel_name("shipped")].wait_for_frames(count=KNOWN_COUNT)
    assert texts(shipped) == [line.frame for line in lines["shipped"]]
    # Listed twice: two tail tasks, each sending every line.
    twice = channels[channel_name("twice")].wait_for_frames(count=2 * KNOWN_COUNT)
    assert Counter(texts(twice)) == Counter([line.frame for line in lines["twice"]] * 2)
    for line in lines["shipped"]:
        agent.wait_for_message(lambda m, t=line.time: m.startswith(f"Sent for batching: {t} "))
    # The position lags the last line taken by a minute, also where nothing could be sent.
    wait_for_positions(agent, "shipped", lagging("shipped", lines["shipped"][-1]))
    wait_for_positions(agent, "unsent", lagging("unsent", lines["unsent"][-1]))
    # The console container's tail task began its follow (its position file is read).
    wait_for_positions(agent, "console", EMPTY_RECORD)
    for name in ("stopped", "console", "logs-of-unsent"):
        channels[name if name.startswith("logs") else channel_name(name)].wait_for_connection()
    # Its lines were read a while ago; a batch goes out within a second of the last one.
    time.sleep(2)

    assert texts(channels[channel_name("shipped")].frames("text")) == texts(shipped)
    # The terminal's output is console output, which is not shipped.
    assert channels[channel_name("console")].frames("text") == []
    assert read_positions(agent, "console") == EMPTY_RECORD
    assert channels["logs-of-unsent"].frames("text") == []
    # A stopped container's tail task ends before its follow: nothing read, no position file.
    assert channels[channel_name("stopped")].frames("text") == []
    assert read_positions(agent, "stopped") is None
    # A program without a container is passed over without a word.
    assert read_positions(agent, "ghost") is None
    assert not [m for m in agent.messages() if "ghost" in m and channel_name("ghost") not in m]
    # No follow began from a stored position; but the second tail task of "twice" finds the one
    # its twin stored when it starts after the twin's first line was taken (a busy machine).
    assert not [m for m in agent.messages()
                if m.startswith("Backtracking logs") and "program_id: twice " not in m]


def test_shipping_resumes_after_the_stored_position(shipping_agent, engine):
    make_container(engine, "resume", command=shell(
        "printf 'early out\\n'", "printf 'early err\\n' >&2", WAIT_FOR_GO,
        "printf 'late out\\n'", "printf 'late err\\n' >&2", IDLE))
    early = wait_for_lines(engine, "resume", 2)
    cloud, first = shipping_agent(["resume"], granted=["resume"])
    channel = cloud.channels[channel_name("resume")]
    assert texts(channel.wait_for_frames(count=2)) == [line.frame for line in early]
    wait_for_positions(first, "resume", lagging("resume", early[-1]))
    first.stop()

    # A whole second S after the early lines, stored in microseconds; lines stamped just
    # before, at and just after it are added to the container's log.
    seconds = early[-1].nanos // 1_000_000_000 + 1
    boundary = seconds * 1_000_000_000
    for stream, message, count in [("stdout", "a nanosecond before\n", boundary - 1),
                                   ("stderr", "at the position\n", boundary),
                                   ("stdout", "a nanosecond after\n", boundary + 1)]:
        append_engine_line(engine, "resume", stream, message, count)
    stored = position_record("resume", seconds * 1_000_000)
    write_positions(first, "resume", stored)
    wait_until(lambda: time.time() > seconds + 0.1, what="the stored second to pass")

    _, second = shipping_agent(["resume"], cloud=cloud)
    second.wait_for_message(backtracking("resume", seconds))
    noticed = time.monotonic()
    engine.docker("exec", "resume", "touch", "/go")
    lines = wait_for_lines(engine, "resume", 7)
    later = [line for line in lines if line.nanos > boundary]
    assert sorted(line.message for line in later) == [
        "a nanosecond after\n", "late err\n", "late out\n"]

    resumed = channel.wait_for_frames(count=2 + len(later))[2:]
    assert texts(resumed) == [line.frame for line in later]
    assert resumed[0].time - noticed >= BACKTRACK_WAIT - 0.1
    wait_for_positions(second, "resume", lagging("resume", lines[-1]))
    # Everything up to the last line was handled before it: nothing else came.
    time.sleep(1.5)
    assert len(channel.frames("text")) == 2 + len(later)


def test_positions_that_do_not_move(shipping_agent, engine):
    for name in ("garbled", "refreshing"):
        make_container(engine, name, command=shell(*KNOWN_LINES, IDLE))
    lines = wait_for_lines(engine, "refreshing", KNOWN_COUNT)
    wait_for_lines(engine, "garbled", KNOWN_COUNT)
    # A minute before the lines, while the channel has unanswered pings.
    seconds = lines[0].nanos // 1_000_000_000 - 60
    refreshing = position_record("refreshing", seconds * 1_000_000, refresh_tailing=True)
    garbled = '{"last_position":{"garbled":{"timestamp":"abc"}},"refresh_tailing":false}'
    cloud, agent = shipping_agent(["garbled", "refreshing"], granted=["garbled", "refreshing"],
                                  positions={"garbled": garbled, "refreshing": refreshing})
    agent.wait_for_message(backtracking("refreshing", seconds))
    # Not a number: read as 0, so the follow asks for everything and drops every line.
    agent.wait_for_message(backtracking("garbled", 0))

    # Still sent, but the position stays where it was.
    frames = cloud.channels[channel_name("refreshing")].wait_for_frames(count=KNOWN_COUNT)
    assert texts(frames) == [line.frame for line in lines]
    time.sleep(2)
    assert read_positions(agent, "refreshing") == refreshing
    assert cloud.channels[channel_name("garbled")].wait_for_connection().received("text") == []
    assert read_positions(agent, "garbled") == garbled


def test_a_silent_channel_holds_the_position_while_lines_go_on(shipping_agent, engine):
    make_container(engine, "unheard", command=shell(
        "printf 'first\\n'", WAIT_FOR_GO, "printf 'second\\n'", "printf 'third\\n' >&2", IDLE))
    first = wait_for_lines(engine, "unheard", 1)
    cloud, agent = shipping_agent(["unheard"], granted=["unheard"], silent=["unheard"])
    channel = cloud.channels[channel_name("unheard")]
    assert texts(channel.wait_for_frames(count=1)) == [first[0].frame]
    held = lagging("unheard", first[0])
    wait_for_positions(agent, "unheard", held)
    # The second unanswered ping marks the program's log for re-positioning.
    agent.wait_for_message("Instructed to re-position the logs for program_id unheard")
    marked = held.replace('"refresh_tailing":false', '"refresh_tailing":true')
    wait_for_positions(agent, "unheard", marked)

    engine.docker("exec", "unheard", "touch", "/go")
    lines = wait_for_lines(engine, "unheard", 3)
    # Sent all the same (the channel is dropped only after its third unanswered ping) ...
    assert texts(channel.wait_for_frames(count=3)) == [line.frame for line in lines]
    # ... but the position stays where it was.
    assert read_positions(agent, "unheard") == marked


def small_tcp_buffers():
    """Small TCP buffers for the sockets opened from now on in this test's own network
    namespace, so that a peer that stops reading soon closes its window."""
    for name in ("tcp_rmem", "tcp_wmem"):
        with open(f"/proc/sys/net/ipv4/{name}", "w", encoding="ascii") as setting:
            setting.write("4096 16384 16384")


def discovered(name):
    return f"New channel with name {name} discovered. Adding to managed list."


def test_a_channel_whose_peer_stops_reading_is_dropped_and_the_others_go_on(
        shipping_agent, engine):
    small_tcp_buffers()
    programs = ["stalled", "steady-1", "steady-2"]
    padding = "x" * 200
    for name in programs:
        make_container(engine, name, command=shell(
            "i=0", f"while true; do echo \"{name} $i {padding}\"; i=$((i+1)); sleep 0.01; done"))
    cloud, agent = shipping_agent(programs, granted=programs)
    channels = {p: cloud.channels[channel_name(p)] for p in programs}
    for channel in channels.values():
        channel.wait_for_frames(count=1)
    stalled = channels["stalled"]
    first = stalled.current
    stalled.reading = False

    # Its next send outlasts the write time-out ...
    timed_out = ("Failed to send batch logs for program_id: stalled, Error: CannotSendMsgErr("
                 f'"error sending to 127.0.0.1:{cloud.channels.port}: operation timed out")')
    agent.wait_for_message(lambda m: m == timed_out)
    failed = len(agent.messages())
    # ... while the other programs' lines go on ...
    for p in programs[1:]:
        channels[p].wait_for_frames(count=len(channels[p].frames("text")) + 50)
    # ... and the refresh opens the channel again once the keep-alive has dropped it.
    agent.wait_for_message(
        lambda m: discovered(channel_name("stalled")) in agent.messages()[failed:])

    stalled.reading = True
    assert first.wait_ended().outcome == "lost"
    wait_until(lambda: any(c is not first and c.received("text") for c in stalled.connections()),
               what="lines on the stalled program's channel opened again")
    for p in programs[1:]:
        channels[p].wait_for_frames(count=len(channels[p].frames("text")) + 50)


def test_many_lines_go_out_in_batches_of_a_hundred(shipping_agent, engine):
    make_container(engine, "burst", command=shell(
        "i=1", "while [ $i -le 250 ]; do echo \"line $i\"; i=$((i+1)); done", IDLE))
    lines = wait_for_lines(engine, "burst", 250)
    cloud, _ = shipping_agent(["burst"], granted=["burst"])
    frames = cloud.channels[channel_name("burst")].wait_for_frames(count=250)
    assert texts(frames) == [line.frame for line in lines]
    # Sends are told apart by the half-second pause after each.
    sends = [[frames[0]]]
    for before, frame in zip(frames, frames[1:]):
        if frame.time - before.time > 0.3:
            sends.append([])
        sends[-1].append(frame)
    assert [len(s) for s in sends] == [100, 100, 50]
    # The last 50 wait for a second without lines (after the second send's pause); not much
    # longer.
    gap = sends[2][0].time - sends[1][-1].time
    assert 1.4 <= gap <= 1.5 + 1.0 * max(1, DEFAULT_TIMEOUT / 60), gap


def test_a_broken_stream_restarts_from_the_stored_position(shipping_agent, engine, tmp_path):
    make_container(engine, "broken", command=shell(
        "printf 'before out\\n'", "printf 'before err\\n' >&2", WAIT_FOR_GO,
        "printf 'after out\\n'", IDLE))
    early = wait_for_lines(engine, "broken", 2)
    proxy = EngineProxy(tmp_path / "proxy", engine)
    try:
        cloud, agent = shipping_agent(["broken"], granted=["broken"], docker=proxy)
        channel = cloud.channels[channel_name("broken")]
        assert texts(channel.wait_for_frames(count=2)) == [line.frame for line in early]
        wait_for_positions(agent, "broken", lagging("broken", early[-1]))

        assert proxy.cut(b"/containers/broken/logs") >= 1
        agent.wait_for_message(lambda m: m.startswith("Error fetching logs: "))
        stored = early[-1].nanos // 1000 - MINUTE_US
        agent.wait_for_message(backtracking("broken", stored // 1_000_000))
        engine.docker("exec", "broken", "touch", "/go")
        lines = wait_for_lines(engine, "broken", 3)
        # The early lines are within the minute before the stored position: sent again.
        again = channel.wait_for_frames(count=2 + 3)[2:]
        assert texts(again) == [line.frame for line in lines if line.nanos > stored * 1000]
        wait_for_positions(agent, "broken", lagging("broken", lines[-1]))

        # A container removed while followed ends its stream the regular way: no error, and
        # no restart of the follow.
        seen = len(agent.messages())
        engine.docker("rm", "-f", "broken")
        time.sleep(3)
        assert not [m for m in agent.messages()[seen:]
                    if m.startswith(("Error fetching logs: ", "Backtracking logs"))]
    finally:
        proxy.close()


def created_at(frame):
    return json.loads(base64.b64decode(json.loads(frame.payload)["payload"]))["createdAt"]


def wait_for_line_after(channel, instant, what):
    """Waits for a frame of a line that the engine stamped after `instant` (nanoseconds)."""
    wait_until(lambda: any(created_at(f) > instant for f in channel.frames("text")), what=what)


def in_order(messages, *wanted):
    return [m for m in messages if m in wanted] == list(wanted)


def test_commands_and_the_mode_restart_shipping(shipping_agent, engine):
    # The image's own program: a numbered line every second, ending on TERM.
    make_container(engine, "ticker")
    cloud, agent = shipping_agent(["ticker"], granted=["ticker"])
    channel = cloud.channels[channel_name("ticker")]
    channel.wait_for_frames(count=1)
    broker = cloud.broker
    broker.wait_for_connection()
    lifecycle = (REFRESH_SENT, SHUTDOWN_SEEN, STOPPED_TASK, REFRESH_STOPPED, STARTING,
                 AUTONOMOUS_SENT, AUTONOMOUS_STOPPED)

    def since(start):
        return [m for m in agent.messages()[start:] if m in lifecycle]

    for command in ({"type": "request:stop-program", "data": {"programId": "ticker"}},
                    {"type": "request:start-program", "data": ["ticker"]}):
        start = len(agent.messages())
        broker.wait_for_ack(broker.deliver(command))
        wait_until(lambda s=start: set(lifecycle[:5]) <= set(since(s)),
                   what="a stop and a restart of shipping")
        # The command cleared the flag once: one stop and one start, and no more after them.
        time.sleep(1)
        seen = since(start)
        assert Counter(seen) == Counter(lifecycle[:5]), seen
        # The supervisor's stop waits for the task's end and starts the next one after it
        # (its sent text may come before or after the task's own lines).
        assert in_order(seen, REFRESH_SENT, REFRESH_STOPPED, STARTING), seen
        assert in_order(seen, SHUTDOWN_SEEN, STOPPED_TASK, REFRESH_STOPPED), seen

    # Shipping goes on after the start.
    wait_for_line_after(channel, time.time_ns(), "a line printed after the start")

    start = len(agent.messages())
    cloud.script("/agent/authenticate", status=401, body={"message": "paused"})
    agent.wait_for_message(AUTONOMOUS)
    agent.wait_for_message(AUTONOMOUS_STOPPED)
    # The tail task ends on the signal too.
    agent.wait_for_message(lambda m: CANCELLED in agent.messages()[start:])
    seen = since(start)
    assert Counter(seen) == Counter([AUTONOMOUS_SENT, SHUTDOWN_SEEN, STOPPED_TASK,
                                     AUTONOMOUS_STOPPED]), seen
    assert in_order(seen, AUTONOMOUS_SENT, AUTONOMOUS_STOPPED), seen
    assert in_order(seen, SHUTDOWN_SEEN, STOPPED_TASK, AUTONOMOUS_STOPPED), seen
    # Lines go on being printed, but none is shipped while autonomous.
    time.sleep(1)
    quiet = len(channel.frames("text"))
    time.sleep(3)
    assert len(channel.frames("text")) == quiet
    assert STARTING not in since(start)

    # Back online a task starts, although nothing cleared the flag meanwhile.
    back = time.time_ns()
    cloud.script("/agent/authenticate", status=None)
    agent.wait_for_message(lambda m: agent.messages()[start:].count(ONLINE) == 1)
    agent.wait_for_message(lambda m: STARTING in since(start))
    wait_for_line_after(channel, back, "a line printed after the return online")


def discovered(name):
    return f"New channel with name {name} discovered. Adding to managed list."


def grant_later(cloud, agent, program_id):
    """Grants the program's channel now; the refresh that adds it clears the flag, so the
    supervisor restarts log shipping."""
    cloud.grants = [cloud.channels.grant(channel_name(program_id), program_id)]
    agent.wait_for_message(discovered(channel_name(program_id)))


def held_program_lists(cloud, agent):
    """The first two program lists asked for, both held: the program-logs task's and the
    program-state report's (every 5 seconds while online), in either order."""
    agent.wait_for_message(STARTING)
    return cloud.wait_for_requests(PROGRAMS, count=2)


def given_up(requests):
    """The requests among `requests` that the agent gave up on, once it has on one."""
    wait_until(lambda: any(r.outcome == "client-gone" for r in requests),
               what="a program list given up on")
    return [r for r in requests if r.outcome == "client-gone"]


def lifecycle_since(agent, start):
    return [m for m in agent.messages()[start:]
            if m in (REFRESH_SENT, SHUTDOWN_SEEN, STOPPED_TASK, REFRESH_STOPPED, STARTING)]


def test_a_stop_does_not_wait_for_an_unanswered_program_list(shipping_agent, make_cloud):
    cloud = make_cloud(programs=[{"id": "unasked", "name": "Program unasked"}])
    cloud.script(PROGRAMS, hold=True)
    _, agent = shipping_agent([], cloud=cloud)
    first = held_program_lists(cloud, agent)
    start = len(agent.messages())

    grant_later(cloud, agent, "unasked")
    agent.wait_for_message(lambda m: STARTING in agent.messages()[start:])
    seen = lifecycle_since(agent, start)
    assert Counter(seen) == Counter(
        [REFRESH_SENT, SHUTDOWN_SEEN, STOPPED_TASK, REFRESH_STOPPED, STARTING]), seen
    assert in_order(seen, SHUTDOWN_SEEN, STOPPED_TASK, REFRESH_STOPPED, STARTING), seen
    # The stopped task gave up its request; the report still waits for its own, and the next
    # task asks again.
    assert len(given_up(first)) == 1
    third = cloud.wait_for_request(PROGRAMS, count=3)
    assert third in cloud.held(PROGRAMS)
    # A request given up on the signal is no failure of the cloud.
    assert not [m for m in agent.messages() if m in (NO_REMOTE_STATE, UNKNOWN_ERROR)]


def test_an_unanswered_program_list_ends_the_task_after_30_seconds(shipping_agent, make_cloud,
                                                                    engine):
    make_container(engine, "late", command=shell(*KNOWN_LINES, IDLE))
    lines = wait_for_lines(engine, "late", KNOWN_COUNT)
    cloud = make_cloud(programs=[{"id": "late", "name": "Program late"}])
    cloud.script(PROGRAMS, hold=True, times=2)
    _, agent = shipping_agent([], cloud=cloud)
    first = held_program_lists(cloud, agent)

    agent.wait_for_message(NO_REMOTE_STATE, timeout=PROGRAMS_TIMEOUT + DEFAULT_TIMEOUT)
    failed_at = time.monotonic()
    [task_request] = given_up(first)
    # The agent's time-out starts before the cloud sees the request.
    assert failed_at - task_request.time >= PROGRAMS_TIMEOUT - 0.5
    records = agent.records()
    assert records[records.index(("ERROR", NO_REMOTE_STATE)) - 1] == ("ERROR", UNKNOWN_ERROR)

    # The task has ended by itself, and the supervisor does not notice: no task starts until
    # the flag is cleared ...
    time.sleep(3)
    assert agent.messages().count(STARTING) == 1
    start = len(agent.messages())
    grant_later(cloud, agent, "late")
    # ... and then the stop finds nobody listening: no sent text, only its end.
    agent.wait_for_message(lambda m: STARTING in agent.messages()[start:])
    assert lifecycle_since(agent, start) == [REFRESH_STOPPED, STARTING]
    frames = cloud.channels[channel_name("late")].wait_for_frames(count=KNOWN_COUNT)
    assert texts(frames) == [line.frame for line in lines]
