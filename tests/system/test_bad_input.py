"""Bad input on every outside interface, as tables: command frames on the broker, replies of the
cloud, replies of the Docker Engine and requests to port 80 that are not what they should be,
huge or nested without end. Each case gets its clear log line or HTTP error and a later good
input still works; the agent's peak memory stays far below what holding such input for ever
would add, and each agent ends by the fatal exit of a removed configuration file, whose leak
check (in a sanitizer build) finds nothing."""

import base64
import json
import os
import struct
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from cloud import CLOUD_LINK_CONFIG_PATH, DEFAULT_TIMEOUT
from cloud.channels import grant
from conftest import VALID_CONFIG, memory_kb, sanitized
from deployments import COMPLETED, build_lines, deploy, manifest, online_agent
from docker_env import make_container
from engine_proxy import EngineProxy, StubEngine, body_cut_after, cut_after, replaced_by
from web_client import agent_on, connect, http1, read_reply

HUGE = 10 * 1000 * 1000
DEEP = 100_000
# The allocator of a sanitizer build keeps freed memory in quarantine, which a peak would count.
ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0", "LOG_FILTER_LEVEL": "debug"}
ONLINE = "Transitioning from autonomous mode to online mode."
SENT_ACK = "Sent ACK for message"
UNSUPPORTED = "A message with an unsupported type arrived."
# No line the agent writes about bad input repeats the input at length.
LONGEST_LINE = 4096


class Watch:
    """The agent's peak memory from now on, and what it logged since a mark."""

    def __init__(self, agent):
        self.agent = agent
        self.pid = agent.process.pid
        self.base_kb = memory_kb(self.pid)[1]

    def mark(self):
        return len(self.agent.records())

    def since(self, mark):
        return [message for _, message in self.agent.records()[mark:]]

    def wait_since(self, mark, predicate, timeout=DEFAULT_TIMEOUT):
        test = predicate if callable(predicate) else (lambda m: m.startswith(predicate))
        return self.agent.wait_for_message(
            lambda _: any(test(m) for m in self.since(mark)), timeout=timeout) and next(
            m for m in self.since(mark) if test(m))

    def check_memory(self, limit_kb, sanitizer_limit_kb):
        limit = sanitizer_limit_kb if sanitized(self.pid) else limit_kb
        grown = memory_kb(self.pid)[1] - self.base_kb
        assert grown < limit, f"peak resident memory grew by {grown} kB (bound {limit} kB)"

    def end(self):
        """The fatal exit of a removed configuration file: status 1 and no leak report."""
        long_lines = [line[:200] for line in self.agent.stderr_lines if len(line) > LONGEST_LINE]
        assert long_lines == [], "lines that repeat the input"
        (self.agent.work / "config" / "default.yml").unlink()
        status = self.agent.wait_exit(timeout=DEFAULT_TIMEOUT)
        leaks = [line for line in self.agent.stderr_lines if "LeakSanitizer" in line]
        assert (status, leaks) == (1, []), "\n".join(self.agent.stderr_lines[-40:])


def encoded(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def nested(depth, inner="1"):
    return "[" * depth + inner + "]" * depth


# --- command frames ---------------------------------------------------------------------------

UNDECODABLE = "Unable to decode JSON"
MALFORMED = "A malformed message arrived."
NOT_BASE64 = "Error: Message envelope base64 decode error: "
# Every line of the envelope, the dispatch and the handlers' readers, to keep them in order.
COMMAND_LINES = (UNDECODABLE, "Error: Message envelope", "Error: Could not convert", MALFORMED,
                 UNSUPPORTED, "Got an advisory to", "Parsing manifest", SENT_ACK,
                 "Failed to send ACK")


def command_lines(messages):
    return [m for m in messages if m.startswith(COMMAND_LINES)]


@dataclass
class Frame:
    name: str
    raw: object = None  # a frame sent as it is: text, or bytes for a binary frame
    command: object = None  # else the command (text or a JSON value) in a broker envelope
    lines: tuple = ()  # the lines the agent writes for it, in order (prefixes)
    acknowledged: bool = False


def envelope(message_id, payload):
    return json.dumps({"messageId": message_id, "payload": payload})


def frames():
    valid = encoded('{"type": "no-such:command"}')
    return [
        Frame("not-json", raw="{not json", lines=(UNDECODABLE,)),
        Frame("number", raw="42", lines=(UNDECODABLE,)),
        Frame("binary", raw=b"\x00\xff{}"),
        Frame("array-of-one", raw='["1:0:-1:0"]', lines=(UNDECODABLE,)),
        Frame("id-a-number", raw=json.dumps({"messageId": 7, "payload": valid}),
              lines=(UNDECODABLE,)),
        Frame("payload-null", raw=json.dumps({"messageId": "n", "payload": None}),
              lines=(UNDECODABLE,)),
        Frame("id-twice", raw='{"messageId": "a", "messageId": "b", "payload": "%s"}' % valid,
              lines=(UNDECODABLE,)),
        Frame("huge-not-json", raw="{" + "x" * HUGE, lines=(UNDECODABLE,)),
        Frame("huge-payload-not-base64", raw=envelope("hb", "%" * HUGE), lines=(NOT_BASE64,)),
        Frame("deep-array", raw=nested(DEEP), lines=(UNDECODABLE,)),
        Frame("deep-extra-key", raw='{"messageId": "d", "payload": "%s", "x": %s}'
              % (valid, nested(DEEP)), lines=(UNDECODABLE,)),
        # The command inside a good envelope.
        Frame("command-huge", command={"type": "no-such:command", "data": "x" * HUGE},
              lines=(UNSUPPORTED,), acknowledged=True),
        Frame("command-deep", command='{"type": "no-such:command", "data": %s}' % nested(DEEP),
              lines=(MALFORMED,)),
        Frame("type-an-array", command={"type": ["request:program-overview"]}),
        Frame("deploy-data-wrong-types",
              command={"type": "deploy:advise", "data": {
                  "deviceName": 1, "buildId": [], "registry": {}, "program": "p",
                  "accessibility": None}},
              lines=("Got an advisory to start deployment but could not deserialize the "
                     "request.",), acknowledged=True),
        Frame("type-null", command={"type": None, "data": {}}),
        Frame("stop-id-a-number", command={"type": "request:stop-program",
                                           "data": {"programId": 5}},
              lines=("Got an advisory to stop a program but could not deserialize the "
                     "request.",), acknowledged=True),
        Frame("start-data-two-ids", command={"type": "request:start-program",
                                             "data": ["a", "b"]},
              lines=("Got an advisory to start a program but could not deserialize the "
                     "request.",), acknowledged=True),
        Frame("remove-id-an-object", command={"type": "request:remove-program",
                                              "data": {"programId": {}}},
              lines=("Got an advisory to remove a docker program but could not deserialize the "
                     "request.",)),
    ]


# Two agents share the table: the frames that are no good envelope, and good envelopes of bad
# commands.
@pytest.mark.parametrize("enveloped", [False, True], ids=["envelopes", "commands"])
def test_command_frames(enveloped, make_cloud, make_agent):
    """The bad frames one after another, then a good command: each gets its lines in order,
    only the commands that the envelope rules call for are acknowledged, and the good one
    runs."""
    cloud = make_cloud()
    broker = cloud.broker
    agent = make_agent(env=ENV)
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    broker.wait_for_connection()
    watch = Watch(agent)
    mark = watch.mark()

    # One case at a time, with two pings between cases: the consumer reads one frame per pass
    # and the answers to its pings queue behind the frames, so frames that come faster than it
    # reads them would leave its pings unanswered and have the link dropped as dead.
    cases = [case for case in frames() if (case.command is not None) == enveloped]
    acknowledged, wanted = [], []
    for case in cases:
        if case.raw is not None:
            broker.deliver(raw=case.raw)
        else:
            message_id = broker.deliver(case.command)
            if case.acknowledged:
                acknowledged.append(message_id)
        wanted += case.lines + ((SENT_ACK,) if case.acknowledged else ())
        if case.lines:
            watch.wait_since(mark, lambda _: len(command_lines(watch.since(mark))) >= len(wanted))
        broker.wait_for_pings(len(broker.pings()) + 2)
    sentinel = broker.deliver({"type": "request:stop-program", "data": {"programId": "good"}})
    broker.wait_for_ack(sentinel)
    wanted.append(SENT_ACK)
    watch.wait_since(mark, lambda _: len(command_lines(watch.since(mark))) >= len(wanted))

    assert [ack.message_id for ack in broker.acks()] == acknowledged + [sentinel]
    assert len(broker.connections()) == 1, "the link was dropped"
    got = command_lines(watch.since(mark))
    assert len(got) == len(wanted) and all(
        g.startswith(w) for g, w in zip(got, wanted)), (got, wanted)
    # The good command ran.
    assert "Attempting to stop program 'good'." in watch.since(mark)
    watch.check_memory(96 * 1024, 160 * 1024)
    watch.end()


# --- replies of the cloud ---------------------------------------------------------------------

PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"
GRANTS = "/agent/authenticated/web-socket-channels"
NO_REMOTE_STATE = "Could not get remote state, so didn't check local program state."
NO_GRANTS = "Failed to deserialize response: "
NO_CONFIG = "Could not read the latest Wireguard config: "
CONFIG_404 = ("KVN-E10015 - Could not make successful API request to get latest Wireguard "
              "config.. Status code of 404.")
WIREGUARD = {"type": "wireguard:let-latest-config"}


# The badness each reply is given, by the record it should hold.
def bad_bodies(wrong_types, huge):
    return [
        ("not-json", b"{not json"),
        ("number", b"42"),
        ("wrong-types", json.dumps(wrong_types).encode()),
        ("huge", huge),
        ("deep", nested(DEEP).encode()),
    ]


@dataclass
class Reply:
    name: str
    path: str
    line: str  # what the agent logs of a bad reply
    bodies: list
    # (cloud, agent, case number) -> after the reply is scripted, makes the agent ask again
    ask: Callable = None
    # (cloud, watch, case number) -> waits until a good reply did its work
    good: Callable = None

    def __str__(self):
        return self.name


def ask_overview(cloud, agent, number):
    cloud.broker.deliver_until_acked({"type": "request:program-overview"})


def reported(cloud, watch, number):
    count = len(cloud.requests(REPORT))
    cloud.wait_for_request(REPORT, count=count + 1)


def ask_wireguard(cloud, agent, number):
    cloud.broker.deliver_until_acked(WIREGUARD)


def config_missing(cloud, watch, number):
    mark = watch.mark()
    cloud.broker.deliver_until_acked(WIREGUARD)
    watch.wait_since(mark, CONFIG_404)


def granted(cloud, watch, number):
    name = f"program-log-channel-good-{number}"
    cloud.grants = [grant(name, f"good-{number}")]
    cloud.channels[name].wait_for_connection()


REPLIES = [
    Reply("device-programs", PROGRAMS, NO_REMOTE_STATE, bad_bodies(
        {"programs": [{"id": 5, "name": "five"}]},
        b'{"programs": [{"id": "p", "name": "' + b"n" * HUGE + b'", "hardRealtime": "no"}]}'),
        ask=ask_overview, good=reported),
    Reply("channel-grants", GRANTS, NO_GRANTS, bad_bodies(
        [{"url": 5, "channelName": "c", "channelType": {"type": "program-log-channel",
                                                          "programId": "p"}}],
        b'"' + b"g" * HUGE + b'"'),
        good=granted),
    Reply("wireguard", CLOUD_LINK_CONFIG_PATH, NO_CONFIG, bad_bodies(
        {"wireguardConfigFile": ["W0ludGVyZmFjZV0K"]},
        b'{"wireguardConfig": "' + b"A" * HUGE + b'"}'),
        ask=ask_wireguard, good=config_missing),
]


@pytest.mark.parametrize("reply", REPLIES, ids=str)
def test_cloud_replies(reply, make_cloud, make_agent, tmp_path):
    """Each bad reply of the one call, in turn: its error line, then a good reply that works."""
    cloud = make_cloud(programs=[{"id": "p", "name": "P"}])
    # The program-state report lists the containers before it asks the cloud.
    stub = StubEngine(tmp_path / "stub.sock", [])
    try:
        agent = make_agent(env={**ENV, "DOCKER_HOST": f"unix://{tmp_path}/stub.sock"})
        agent.write_config(VALID_CONFIG)
        agent.start()
        agent.wait_for_message(ONLINE)
        cloud.broker.wait_for_connection()
        # The refresh of going online has ended.
        agent.wait_for_message(CONFIG_404)
        watch = Watch(agent)
        for number, (badness, body) in enumerate(reply.bodies):
            mark = watch.mark()
            cloud.script(reply.path, status=200, body=body,
                         headers={"Content-Type": "application/json"})
            if reply.ask:
                reply.ask(cloud, agent, number)
            line = watch.wait_since(mark, reply.line)
            assert len(line) < LONGEST_LINE, (badness, line[:200])
            cloud.clear_script(reply.path)
            reply.good(cloud, watch, number)
            assert agent.running(), badness
        watch.check_memory(64 * 1024, 96 * 1024)
        watch.end()
    finally:
        stub.shutdown()
        stub.server_close()


# --- replies of the Docker Engine ---------------------------------------------------------------

LIST_FAILED = "Failed to list containers: "
FETCH_FAILED = b"Failed to fetch app info"


def http_reply(body, head=b"Content-Type: application/json\r\n", length=None):
    length = len(body) if length is None else length
    return (b"HTTP/1.1 200 OK\r\n" + head + b"Content-Length: %d\r\n\r\n" % length) + body


@dataclass
class EngineReply:
    name: str
    change: Callable  # the rewrite of the listing's reply (engine_proxy)
    status: int = 500
    line: str = LIST_FAILED


ENGINE_REPLIES = [
    EngineReply("cut-before-the-head-ends", cut_after(20)),
    EngineReply("cut-mid-body", body_cut_after(1)),
    EngineReply("empty", cut_after(0)),
    EngineReply("not-http", replaced_by(b"SSH-2.0-OpenSSH\r\n\r\n", end=True)),
    EngineReply("not-json", replaced_by(http_reply(b"[{not json"))),
    EngineReply("an-object", replaced_by(http_reply(b'{"message": "page not found"}'))),
    # A summary is read for its names and labels alone; labels that are no map are none.
    EngineReply("wrong-types", replaced_by(http_reply(b'[{"Id": 5, "Names": "x", '
                                                      b'"Labels": [1]}]')),
                200, "Container skipped (no labels): None"),
    EngineReply("deep", replaced_by(http_reply(nested(DEEP).encode()))),
    EngineReply("length-past-the-end", replaced_by(http_reply(b"[]", length=100), end=True)),
    EngineReply("bad-chunk", replaced_by(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n")),
    EngineReply("bad-status-line", replaced_by(b"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n[]")),
    EngineReply("huge-head", replaced_by(
        b"HTTP/1.1 200 OK\r\nX-Filler: " + b"f" * (1 << 20) + b"\r\nContent-Length: 2\r\n\r\n[]",
        end=True)),
]


def test_engine_listing_replies(make_agent, cloud, engine, tmp_path):
    """The container listing behind "/apps", cut short or spoilt: a 500 and the listing's line
    each time, and the next listing works again."""
    proxy = EngineProxy(tmp_path / "engine-proxy", engine)
    agent = agent_on(make_agent, cloud, online=False, docker=proxy, env=ENV)
    watch = Watch(agent)
    good = http1("GET", "/apps")
    assert good.status == 200
    for case in ENGINE_REPLIES:
        mark = watch.mark()
        proxy.rewrite(b"/containers/json", case.change)
        reply = http1("GET", "/apps")
        assert reply.status == case.status, case.name
        if case.status == 500:
            assert reply.body == FETCH_FAILED, case.name
        line = watch.wait_since(mark, case.line)
        assert len(line) < LONGEST_LINE, (case.name, line[:200])
        assert proxy.rewrites_left() == 0
        assert http1("GET", "/apps").body == good.body, case.name
    watch.check_memory(16 * 1024, 32 * 1024)
    proxy.close()
    watch.end()


LOGS_FAILED = "Error fetching logs: "
RAW_STREAM_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


# The followed log stream of a running program, broken in turn: each break gets its line and
# the tail follows the log again.
# (name, the rewrite of one log reply, what the line of its failure says)
LOG_STREAM_BREAKS = [
    ("cut-in-a-frame-head", body_cut_after(6), "partial message"),
    ("cut-in-a-line", body_cut_after(20), "partial message"),
    ("stream-byte-unknown", replaced_by(RAW_STREAM_HEAD + chunk(b"\x09\0\0\0\0\0\0\x04abc\n"),
                                        end=True), "stream type 9"),
    # A frame that says it is 2 GB long is refused by its head, not waited for.
    ("frame-of-2-gb", replaced_by(
        RAW_STREAM_HEAD + chunk(b"\x01\0\0\0\x7f\xff\xff\xff" + b"x" * 100)),
     "length 2147483647"),
    ("chunk-size-not-hex", replaced_by(RAW_STREAM_HEAD + b"zz\r\nabc\r\n", end=True),
     "bad chunk"),
]


def test_engine_log_stream_breaks(make_cloud, make_agent, engine, tmp_path):
    program = "chatty"
    make_container(engine, program, command=[
        "sh", "-c", "i=0; while true; do i=$((i+1)); echo line $i; sleep 0.2; done"])
    proxy = EngineProxy(tmp_path / "engine-proxy", engine)
    for _, change, _ in LOG_STREAM_BREAKS:
        proxy.rewrite(f"/containers/{program}/logs".encode(), change)
    name = f"program-log-channel-{program}"
    cloud = make_cloud(programs=[{"id": program, "name": "Chatty"}])
    cloud.grants = [cloud.channels.grant(name, program)]
    agent = make_agent(env=ENV, docker=proxy)
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    watch = Watch(agent)
    channel = cloud.channels[name]
    watch.wait_since(0, lambda _: proxy.rewrites_left() == 0 and len(
        [m for m in watch.since(0) if m.startswith(LOGS_FAILED)]) >= len(LOG_STREAM_BREAKS))
    failures = [m for m in watch.since(0) if m.startswith(LOGS_FAILED)]
    assert len(failures) == len(LOG_STREAM_BREAKS) and all(
        said in line and len(line) < LONGEST_LINE
        for (_, _, said), line in zip(LOG_STREAM_BREAKS, failures)), failures
    # Followed again, unbroken: lines reach the channel.
    frames = len(channel.frames("text"))
    channel.wait_for_frames(count=frames + 2)
    # The sanitized agent grows by some 33 MB here; a 2 GB frame waited for would pass both.
    watch.check_memory(16 * 1024, 48 * 1024)
    proxy.close()
    watch.end()


JSON_STREAM_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n")
PULLED = "pulled"
PULL_FAILED = "[Agent] Deployment failed. Could not perform image pull step successfully."
# (name, the rewrite of the pull's progress reply, what the agent's line about it says)
PULL_BREAKS = [
    ("garbage", replaced_by(JSON_STREAM_HEAD + chunk(b'{"status":"Pulling"}\r\n}{garbage')
                            + b"0\r\n\r\n"), "Unexpected error while pulling image "),
    ("cut-mid-item", body_cut_after(12), "Unexpected error while pulling image "),
    # An item that never ends is refused at its bound, not gathered.
    ("endless-item", replaced_by(JSON_STREAM_HEAD + chunk(b'{"status":"' + b"s" * (4 << 20)),
                                 end=True), "Unexpected error while pulling image "),
]


def test_engine_pull_replies(make_cloud, make_agent, engine, tmp_path):
    """Deployments whose image pull gets a broken progress stream fail with the pull's lines;
    the next deployment completes."""
    proxy = EngineProxy(tmp_path / "engine-proxy", engine)
    cloud, agent = online_agent(make_cloud, make_agent, proxy, PULLED, env=ENV)
    watch = Watch(agent)
    for number, (name, change, said) in enumerate(PULL_BREAKS):
        mark = watch.mark()
        proxy.rewrite(b"/images/create", change)
        deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), PULLED,
                               build_id=f"bad-{number}"))
        line = watch.wait_since(mark, said)
        assert len(line) < LONGEST_LINE, (name, line[:200])
        assert ("bad-%d" % number, "error", PULL_FAILED) in build_lines(cloud), name
    deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), PULLED, build_id="good"))
    assert cloud.requests(COMPLETED)[-1].json().get("buildId") == "good"
    watch.check_memory(32 * 1024, 64 * 1024)
    proxy.close()
    watch.end()


# --- requests to port 80 -----------------------------------------------------------------------

STATE = b'{"state":"offline"}'
HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
GOAWAY = 7


def http2_frames(data):
    """(type, stream, payload) of each whole frame in `data`."""
    found = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        kind, stream = data[3], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        found.append((kind, stream, data[9:9 + length]))
        data = data[9 + length:]
    return found


def read_to_end(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionError:
        pass
    return data


@dataclass
class Request:
    name: str
    data: bytes
    status: Optional[int] = None  # the HTTP/1.1 status, else an HTTP/2 GOAWAY with an error
    body: Optional[bytes] = None


def fields(count, size):
    return b"".join(b"X-F%d: %s\r\n" % (n, b"v" * size) for n in range(count))


REQUESTS = [
    Request("not-http", b"HELLO\r\n\r\n", 400),
    Request("no-version", b"GET /state\r\n\r\n", 400),
    Request("version-not-digits", b"GET /state HTTP/x.y\r\nHost: a\r\n\r\n", 400),
    Request("nul-bytes", b"\x00\x00\x00\x00\r\n\r\n", 400),
    Request("bad-method", b"G(T /state HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    Request("control-in-target", b"GET /st\x01ate HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    Request("field-without-colon", b"GET /state HTTP/1.1\r\nHost a\r\n\r\n", 400),
    Request("space-before-colon", b"GET /state HTTP/1.1\r\nHost : a\r\n\r\n", 400),
    Request("field-name-empty", b"GET /state HTTP/1.1\r\n: a\r\n\r\n", 400),
    Request("control-in-value", b"GET /state HTTP/1.1\r\nX-A: a\x00b\r\n\r\n", 400),
    Request("length-not-a-number", b"POST /state HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400),
    Request("length-negative", b"POST /state HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
    Request("two-lengths", b"POST /state HTTP/1.1\r\nContent-Length: 1\r\n"
            b"Content-Length: 2\r\n\r\nab", 400),
    Request("length-past-64-bits", b"POST /state HTTP/1.1\r\nContent-Length: "
            + b"9" * 30 + b"\r\n\r\n", 400),
    Request("bare-line-feeds", b"GET /state HTTP/1.1\nHost: a\n\n", 400),
    # The body is never read: a bad one does not matter.
    Request("chunks-of-garbage", b"POST /state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"zz\r\n" + b"q" * 1000, 200, STATE),
    Request("target-over-the-limit", b"GET /" + b"a" * (16 * 1024) + b" HTTP/1.1\r\n\r\n", 431),
    Request("many-small-fields", b"GET /state HTTP/1.1\r\n" + fields(600, 20) + b"\r\n", 431),
    Request("endless-field", b"GET /state HTTP/1.1\r\nX-A: " + b"a" * (1 << 20), 431),
    Request("good-then-garbage", b"GET /state HTTP/1.1\r\nHost: a\r\n\r\nHELLO\r\n\r\n", 200,
            STATE),
    Request("http2-garbage", HTTP2_PREFACE + b"GARBAGE-GARBAGE-GARBAGE" * 10),
    Request("http2-frame-too-large", HTTP2_PREFACE + SETTINGS
            + struct.pack(">I", 0xFFFFFF)[1:] + bytes([0, 1, 0, 0, 0, 1]) + b"d" * 1000),
    Request("http2-headers-not-hpack", HTTP2_PREFACE + SETTINGS
            + bytes([0, 0, 8, 1, 5, 0, 0, 0, 1]) + b"\xff" * 8),
    Request("http2-settings-odd-length", HTTP2_PREFACE + bytes([0, 0, 5, 4, 0, 0, 0, 0, 0])
            + b"\x00" * 5),
    Request("http2-stream-zero-headers", HTTP2_PREFACE + SETTINGS
            + bytes([0, 0, 1, 1, 5, 0, 0, 0, 0, 0x82])),
]
IDLE_CLIENTS = 500


def refused(sock, case):
    """What the server answered `case` with, checked against it."""
    if case.status is None:
        sock.sendall(SETTINGS)
        frames = http2_frames(read_to_end(sock))
        goaways = [payload for kind, stream, payload in frames if kind == GOAWAY]
        assert goaways, f"{case.name}: no GOAWAY in {frames}"
        assert int.from_bytes(goaways[-1][4:8], "big") != 0, f"{case.name}: GOAWAY without error"
        return
    reply = read_reply(sock)
    assert reply.status == case.status, case.name
    if case.body is not None:
        assert reply.body == case.body, case.name


def test_bad_requests(make_agent, cloud):
    agent = agent_on(make_agent, cloud, online=False, env=ENV)
    watch = Watch(agent)
    mark = watch.mark()
    for case in REQUESTS:
        with connect() as sock:
            try:
                sock.sendall(case.data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before it was all sent: the answer is still there to read
            refused(sock, case)
        assert http1("GET", "/state").body == STATE, case.name

    # Many clients at once that say nothing: the server holds only its own few, and answers a
    # good request once they have gone.
    idle = [connect() for _ in range(IDLE_CLIENTS)]
    try:
        descriptors = len(os.listdir(f"/proc/{watch.pid}/fd"))
        assert descriptors < 100, f"{descriptors} descriptors open with {IDLE_CLIENTS} idle clients"
        assert agent.running()
    finally:
        for sock in idle:
            sock.close()
    assert http1("GET", "/state").body == STATE
    # Errors of single connections are the HTTP layer's; the web server's own records stay away.
    assert [m for m in watch.since(mark) if "File not found" in m or "Web server" in m] == []
    watch.check_memory(16 * 1024, 32 * 1024)
    watch.end()
