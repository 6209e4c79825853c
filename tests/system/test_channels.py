"""The channel manager against the test cloud: the grant request and its replies, the channels
opened at start-up and by the refresh, and the keep-alive and acknowledgements on a channel."""

import json
import os
import re
import time

import pytest

from cloud import TIMEOUT_SCALE, grant
from cloud.websocket import path_of
from conftest import DEFAULT_TIMEOUT, VALID_CONFIG
from leaks import AGENT_SECRET

GRANTS = "/agent/authenticated/web-socket-channels"
INITIALIZED = "Channel manager initialized successfully."
NO_GRANTS = 'Failed to initialize channel manager: NoGrants("No channel grants found.")'
REFRESH_NO_GRANTS = (
    "Failed to update managed channels: No channel grants: No channel grants found."
)
NAME, PROGRAM = "program-log-channel-app-1", "app-1"
OTHER = "program-log-channel-app-2"
SECURE = "program-log-channel-secure"
TRANSPORT_HEADERS = {"host", "content-length"}
# Everything a WebSocket handshake needs, and nothing more.
HANDSHAKE_HEADERS = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}
ROW = re.compile(r"\|\s*(.*?)\s*\|\s*(.*?)\s*\|")
BORDER = re.compile(r"\+[-+]+\+")


def discovered(name):
    return f"New channel with name {name} discovered. Adding to managed list."


def removed(name):
    return f"Channel '{name}' failed to respond after 3 pings. Removing it."


def marked(program_id):
    return f"Instructed to re-position the logs for program_id {program_id}"


def app_headers(request):
    return [(n, v) for n, v in request.headers if n.lower() not in TRANSPORT_HEADERS]


def start_agent(make_agent):
    agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"})
    agent.write_config(VALID_CONFIG)
    return agent.start()


def eventually(find, what, agent=None, timeout=DEFAULT_TIMEOUT):
    """What `find` returns once it is truthy, polled until `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        found = find()
        if found:
            return found
        if time.monotonic() > deadline:
            log = "\n".join(agent.stderr_lines[-80:]) if agent else ""
            raise AssertionError(f"{what} expected within {timeout}s\n{log}")
        time.sleep(0.05)


def table_of(message):
    """A keep-alive table record as {channel: pings in flight}; None for any other record."""
    if not message.startswith("\n") or "Pings in flight" not in message:
        return None
    rows = []
    for line in message.split("\n")[1:]:
        row = ROW.fullmatch(line)
        assert row or BORDER.fullmatch(line), f"not a table line: {line!r}\n{message}"
        if row:
            rows.append(row.groups())
    assert rows[0] == ("Channel", "Pings in flight"), message
    return {name: int(count) for name, count in rows[1:]}


def tables(records):
    found = [table_of(message) for level, message in records if level == "DEBUG"]
    return [table for table in found if table is not None]


def counts(records, name):
    """The pings in flight of channel `name` in each keep-alive table among `records`."""
    return [table[name] for table in tables(records) if name in table]


def position_text(agent, program_id):
    return (agent.opt / "programs" / "log_positions" / f"{program_id}.json").read_text()


def replace_config(agent, text):
    # In one step: the agent reads the file at every use and must never find it half written.
    config = agent.work / "config" / "default.yml"
    config.with_suffix(".new").write_text(text)
    os.replace(config.with_suffix(".new"), config)


def test_grant_request_keeps_the_identity_read_at_start_up(cloud, make_agent):
    agent = start_agent(make_agent)
    first = cloud.wait_for_request(GRANTS)
    assert (first.method, first.target, first.body) == ("GET", GRANTS, b"")
    assert first.header("Content-Length", "0") == "0"
    assert app_headers(first) == [
        ("Accept", "application/json"),
        ("Agent-ID", "agent-1"),
        ("Agent-Secret", AGENT_SECRET),
    ]
    agent.wait_for_message(INITIALIZED)

    replace_config(agent, VALID_CONFIG.replace("agent-1", "agent-2"))
    # The authentication reads the file afresh, so once it sends the new id the edit is in.
    edited = eventually(
        lambda: [r for r in cloud.requests("/agent/authenticate")
                 if r.json()["agentId"] == "agent-2"],
        "an authentication with the edited agent_id", agent)[0]
    later = eventually(lambda: [r for r in cloud.requests(GRANTS) if r.time > edited.time],
                       "a grant request after the edit", agent)[0]
    assert app_headers(later) == app_headers(first)


def array_form(name, program_id):
    granted = grant(name, program_id)
    return [granted["url"], name, list(granted["channelType"].values())]


def without_program_id(name):
    granted = grant(name, "unused")
    del granted["channelType"]["programId"]
    return granted


def with_extra_keys(name, program_id):
    granted = grant(name, program_id)
    granted["channelType"]["region"] = "eu"
    return {"note": [1, 2], **granted}


LATIN_1 = {"Content-Type": "text/plain; charset=ISO-8859-1"}
API_FAILED = "Get channel grants API call failed with status: Response body: "
# 2001 bytes: the first KiB ends inside an "ä", which the line leaves out whole.
LONG_REFUSAL = "x" + "ä" * 1000


# reply: the cloud's script for the grant request; line: the Debug line (a regular expression)
# of a reply that gives no list, None for one that initialises; channels: the channels open
# afterwards; waited: the least time from the request to the outcome.
@pytest.mark.parametrize("reply, line, channels, waited", [
    pytest.param({"status": 200, "body": []}, None, set(), 0, id="empty-array"),
    pytest.param({"status": 200, "body": [with_extra_keys(NAME, PROGRAM)]}, None, {NAME}, 0,
                 id="object-form-extra-keys"),
    pytest.param({"status": 200, "body": [array_form(NAME, PROGRAM)]}, None, {NAME}, 0,
                 id="array-form"),
    pytest.param({"status": 200, "body": {}}, "Failed to deserialize response: .+", set(), 0,
                 id="object"),
    pytest.param({"status": 200, "body": b""}, "Failed to deserialize response: .+", set(), 0,
                 id="empty-body"),
    pytest.param({"status": 200, "body": [grant(OTHER, "app-2"), without_program_id(NAME)]},
                 "Failed to deserialize response: .+", set(), 0, id="grant-without-program-id"),
    pytest.param({"status": 401, "body": "Agent not permitted"},
                 re.escape(API_FAILED + "Agent not permitted"), set(), 0, id="401-utf-8"),
    pytest.param({"status": 401, "body": "Grüße: nein".encode("latin-1"), "headers": LATIN_1},
                 re.escape(API_FAILED + "Grüße: nein"), set(), 0, id="401-iso-8859-1"),
    pytest.param({"hold": True, "times": 1}, "Failed to send request: .+", set(), 29.5,
                 id="held-past-30-seconds"),
    # The head announces more body than comes before the connection closes.
    pytest.param({"status": 200, "body": [grant(NAME, PROGRAM)], "cut_after": 10},
                 "Failed to deserialize response: .+", set(), 0, id="200-cut"),
    pytest.param({"status": 503, "body": "Service busy, ask again later", "cut_after": 5},
                 re.escape(API_FAILED), set(), 0, id="503-cut"),
    pytest.param({"status": 401, "body": LONG_REFUSAL},
                 re.escape(API_FAILED + "x" + "ä" * 511 + "... (2001 bytes)"), set(), 0,
                 id="401-long-body"),
])
def test_grant_reply(cloud, make_agent, reply, line, channels, waited):
    cloud.script(GRANTS, **reply)
    agent = start_agent(make_agent)
    outcome = agent.wait_for_message(lambda m: m in (INITIALIZED, NO_GRANTS))
    request = cloud.wait_for_request(GRANTS)
    # The agent's time-out starts before the cloud sees the request (the connection and the TLS
    # handshake come first), and the slack for a slow machine grows with the harness's deadlines.
    elapsed = time.monotonic() - request.time
    assert waited - 0.5 * TIMEOUT_SCALE <= elapsed <= waited + 10 * TIMEOUT_SCALE, elapsed
    records = agent.records()
    expected = ("INFO", INITIALIZED) if line is None else ("ERROR", NO_GRANTS)
    assert outcome == expected[1] and expected in records
    if line is not None:
        # The refresh asks again at once, and the script may answer it too: one Debug line for
        # each request that the script answered, and no other.
        answered = [r.wait_done() for r in cloud.requests(GRANTS) if r.scripted]
        levels = eventually(
            lambda: (found := [level for level, m in agent.records()
                               if re.fullmatch(line, m, re.S)])[len(answered) - 1:] and found,
            f"{len(answered)} line(s) matching {line!r}", agent)
        asked = [r for r in cloud.requests(GRANTS) if r.scripted]
        assert set(levels) == {"DEBUG"} and len(answered) <= len(levels) <= len(asked), levels
    if reply.get("hold"):
        assert request.wait_done().outcome == "client-gone"
    for name in channels:
        cloud.channels[name].wait_for_connection()
    # The keep-alive task runs either way, its table listing the channels open.
    found = eventually(lambda: (t := tables(agent.records()))[1:] and t, "two keep-alive tables",
                       agent)
    assert [set(table) for table in found] == [channels] * len(found)
    if not channels:
        assert cloud.channels.attempts() == []


def test_two_grants_open_two_channels_at_start_up(cloud, make_agent):
    channels = cloud.channels
    plain_url = channels.url(NAME) + "?session=a%2Fb&flag"
    cloud.grants = [channels.grant(NAME, PROGRAM, url=plain_url),
                    channels.grant(SECURE, "secure", secure=True)]
    agent = start_agent(make_agent)
    agent.wait_for_message(INITIALIZED)
    plain = channels[NAME].wait_for_connection()
    secure = channels[SECURE].wait_for_connection()
    assert (plain.target, plain.attempt.port, plain.attempt.sni) == (
        path_of(NAME) + "?session=a%2Fb&flag", channels.port, None)
    assert (secure.target, secure.attempt.port, secure.attempt.sni) == (
        path_of(SECURE), channels.tls_port, "localhost")
    for connection in (plain, secure):
        names = [name.lower() for name in connection.attempt.header_names()]
        assert sorted(names) == sorted(HANDSHAKE_HEADERS)
    # The refreshes that follow find both names managed: nothing is announced or reopened.
    cloud.wait_for_request(GRANTS, count=3)
    assert not any(m.startswith("New channel with name") for m in agent.messages())
    assert len(channels.connections()) == 2 and plain.live and secure.live


def test_channels_come_once_a_cloud_that_was_down_answers(make_cloud, make_agent):
    agent = start_agent(make_agent)
    agent.wait_for_message(lambda m: m.startswith("Failed to send request: "))
    agent.wait_for_message(NO_GRANTS)
    agent.wait_for_message(REFRESH_NO_GRANTS)
    records = agent.records()
    assert ("ERROR", NO_GRANTS) in records and ("DEBUG", REFRESH_NO_GRANTS) in records

    cloud = make_cloud(grants=[grant(NAME, PROGRAM), grant(SECURE, "secure", secure=True)])
    for name in (NAME, SECURE):
        agent.wait_for_message(discovered(name))
        cloud.channels[name].wait_for_connection()
    # The keep-alive task looks after them as well.
    cloud.channels[NAME].wait_for_pings(1)
    eventually(lambda: [t for t in tables(agent.records()) if set(t) == {NAME, SECURE}],
               "a keep-alive table of both channels", agent)
    assert INITIALIZED not in agent.messages()


def test_refresh_adds_a_new_grant_and_keeps_a_withdrawn_one(cloud, make_agent):
    channels = cloud.channels
    cloud.grants = [channels.grant(NAME, PROGRAM)]
    agent = start_agent(make_agent)
    first = channels[NAME].wait_for_connection()
    agent.wait_for_message(INITIALIZED)

    cloud.grants = [channels.grant(OTHER, "app-2")]
    agent.wait_for_message(discovered(OTHER))
    channels[OTHER].wait_for_connection()
    after = len(cloud.requests(GRANTS))
    cloud.wait_for_request(GRANTS, count=after + 2)
    eventually(lambda: [t for t in tables(agent.records()) if set(t) == {NAME, OTHER}],
               "a keep-alive table of both channels", agent)
    assert first.live and channels[NAME].connections() == [first]
    assert discovered(NAME) not in agent.messages()


@pytest.mark.parametrize("kind", ["Program-log-channel", "program-log-channel "],
                         ids=["letter-case", "trailing-blank"])
def test_inexact_type_fails_every_refresh_and_keeps_later_grants_out(cloud, make_agent, kind):
    channels = cloud.channels
    bad = "program-log-channel-bad"
    agent = start_agent(make_agent)
    agent.wait_for_message(INITIALIZED)

    cloud.grants = [channels.grant(bad, "bad", type=kind), channels.grant(NAME, PROGRAM)]
    failure = ("DEBUG", "Failed to update managed channels: Unknown type of web socket returned: "
               + kind)
    eventually(lambda: agent.records().count(failure) >= 3, "three failed refreshes", agent)
    records = agent.records()
    assert records.count(("INFO", discovered(bad))) >= 3
    assert not any(m == discovered(NAME) for _, m in records)
    assert channels.attempts() == []


def test_changed_url_is_opened_only_once_the_channel_is_removed(cloud, make_agent):
    channels = cloud.channels
    old = channels[NAME]
    old.answer_pings = False
    moved = channels["moved/" + NAME]
    cloud.grants = [channels.grant(NAME, PROGRAM)]
    agent = start_agent(make_agent)
    first = old.wait_for_connection()
    agent.wait_for_message(INITIALIZED)

    changed = time.monotonic()
    cloud.grants = [channels.grant(NAME, PROGRAM, url=channels.url("moved/" + NAME))]
    agent.wait_for_message(removed(NAME))
    reopened = moved.wait_for_connection()
    pings = old.pings(connection=first)
    assert len(pings) == 3
    # Refreshes ran while the old channel was managed and opened nothing; the new URL is first
    # tried after the removal pass, a re-position pause and a keep-alive pause after the third
    # ping.
    assert [r for r in cloud.requests(GRANTS) if changed < r.time < pings[-1].time]
    assert reopened.attempt.time >= pings[-1].time + 4.5
    assert old.connections() == [first] and moved.attempts() == [reopened.attempt]
    # The line of the new channel follows its connection.
    agent.wait_for_message(discovered(NAME))
    assert agent.messages().count(discovered(NAME)) == 1


def silent_channel(cloud, make_agent):
    """An agent granted channel NAME, whose peer never answers a ping."""
    channel = cloud.channels[NAME]
    channel.answer_pings = False
    cloud.grants = [cloud.channels.grant(NAME, PROGRAM)]
    agent = start_agent(make_agent)
    return agent, channel, channel.wait_for_connection()


def test_silent_channel_is_removed_after_three_pings_and_granted_again(cloud, make_agent):
    agent, channel, first = silent_channel(cloud, make_agent)
    agent.wait_for_message(marked(PROGRAM))
    assert position_text(agent, PROGRAM) == '{"last_position":{},"refresh_tailing":true}'

    agent.wait_for_message(removed(NAME))
    removed_at = time.monotonic()
    # Dropped without a closing handshake, and without a fourth ping.
    assert first.wait_ended().outcome == "lost"
    pings = channel.pings(connection=first)
    assert len(pings) == 3
    assert removed_at - pings[0].time >= 12.5
    records = agent.records()
    gone = records.index(("DEBUG", removed(NAME)))
    assert counts(records[:gone], NAME) == [0, 1, 2, 3]
    assert records[:gone].count(("DEBUG", marked(PROGRAM))) == 2

    # Still granted: the next refresh opens it again, counting from 0.
    agent.wait_for_message(discovered(NAME))
    channel.wait_for_connection(2)
    again = eventually(lambda: counts(agent.records()[gone:], NAME),
                       "a keep-alive table of the channel opened again", agent)
    assert again[0] == 0


def test_channel_answering_pings_stays_between_0_and_1(cloud, make_agent):
    channels = cloud.channels
    cloud.grants = [channels.grant(NAME, PROGRAM)]
    agent = start_agent(make_agent)
    connection = channels[NAME].wait_for_connection()
    seen = eventually(lambda: (c := counts(agent.records(), NAME))[4:] and c,
                      "five keep-alive tables", agent)
    assert set(seen) <= {0, 1}
    messages = agent.messages()
    assert removed(NAME) not in messages and marked(PROGRAM) not in messages
    assert channels[NAME].connections() == [connection] and connection.live
    assert len(channels[NAME].pings(connection=connection)) >= 4

    # The cloud's own pings are answered on the channel, with their payload.
    channels[NAME].send_ping(b"are you there")
    pong = channels[NAME].wait_for_frames("pong", connection=connection)[0]
    assert pong.payload == b"are you there"


UNSUPPORTED = f"Unsupported message type received on channel {NAME}."


def test_cloud_that_pings_keeps_a_channel_whose_pings_it_never_answers(cloud, make_agent):
    channel = cloud.channels[NAME]
    channel.answer_pings = False
    channel.ping_every = 1
    cloud.grants = [cloud.channels.grant(NAME, PROGRAM)]
    agent = start_agent(make_agent)
    connection = channel.wait_for_connection()
    # Longer than a channel without a sign of life is kept: each of the cloud's pings is one.
    seen = eventually(lambda: (c := counts(agent.records(), NAME))[7:] and c,
                      "eight keep-alive tables", agent)
    assert set(seen) <= {0, 1}
    messages = agent.messages()
    assert removed(NAME) not in messages and marked(PROGRAM) not in messages
    assert channel.connections() == [connection] and connection.live
    # Each ping was answered, and reached the message task.
    assert len(connection.received("pong")) >= 5
    assert UNSUPPORTED in messages


@pytest.mark.parametrize("kind, payload, refresh_tailing, line", [
    pytest.param("text", b'{"ack":true}', False, None, id="text-acknowledges"),
    pytest.param("binary", b"\x00\xff", True, UNSUPPORTED, id="binary-unsupported"),
])
def test_incoming_frame_resets_the_count(cloud, make_agent, kind, payload, refresh_tailing, line):
    agent, channel, _ = silent_channel(cloud, make_agent)
    agent.wait_for_message(marked(PROGRAM))
    # Read while the keep-alive task waits for its next pass, whose table then starts from 0.
    channel.send_frame(kind, payload)
    mark = agent.records().index(("DEBUG", marked(PROGRAM)))
    after = eventually(lambda: counts(agent.records()[mark:], NAME),
                       "a keep-alive table after the frame", agent)
    assert after[0] == 0
    assert json.loads(position_text(agent, PROGRAM))["refresh_tailing"] is refresh_tailing
    unsupported = [r for r in agent.records() if r[1].startswith("Unsupported message type")]
    assert unsupported == ([("DEBUG", line)] if line else [])
