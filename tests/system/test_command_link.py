"""The command-and-control link against the test broker: the connection URL, pings and
reconnection, envelopes, acknowledgements and the dispatch of command types."""

import base64
import json
import re
import urllib.parse

import pytest

from conftest import VALID_CONFIG

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."
UNSUPPORTED = "A message with an unsupported type arrived."
TOKEN = "tok&en=a+b c/d"


@pytest.fixture
def online_agent(make_cloud, make_agent):
    """A cloud whose broker token needs encoding, and an agent connected to its broker."""

    def start(env=None, **cloud_args):
        cloud = make_cloud(token=TOKEN, **cloud_args)
        agent = make_agent(env={"LOG_FILTER_LEVEL": "debug", **(env or {})})
        agent.write_config(VALID_CONFIG)
        agent.start()
        agent.wait_for_message(ONLINE)
        return cloud, agent

    return start


def encoded(command):
    text = command if isinstance(command, str) else json.dumps(command)
    return base64.b64encode(text.encode()).decode()


def test_connection_url(online_agent):
    cloud, agent = online_agent()
    broker = cloud.broker
    first = broker.wait_for_connection()
    agent.wait_for_message("Websocket connection created successfully")
    assert agent.messages().index("Reconnecting") < agent.messages().index(
        "Connecting to command and control channel persistent://korvane/c2c/agent-1 at "
        "wss://localhost:8444")
    channel_path, subscription = first.path.rsplit("/", 1)
    assert channel_path == "/persistent://korvane/c2c/agent-1"
    assert re.fullmatch(r"[A-Za-z0-9]{10}", subscription)
    assert first.query == "subscriptionType=Key_Shared&receiverQueueSize=50&token=" + \
        urllib.parse.quote_plus(TOKEN, safe="*")
    assert urllib.parse.parse_qsl(first.query) == [
        ("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"), ("token", TOKEN)]
    names = {name.lower() for name, _ in first.headers}
    assert "user-agent" not in names and "sec-websocket-protocol" not in names

    # A dead link is replaced by a connection under a new subscription name.
    broker.answer_pings = False
    agent.wait_for_message("Maximum pings of 3 lost")
    broker.answer_pings = True
    second = broker.wait_for_connection(count=2)
    assert second.path.rsplit("/", 1)[1] != subscription
    assert len(broker.pings(connection=first)) == 4
    assert agent.messages().count("Reconnecting") == 2
    assert not any(TOKEN in line or urllib.parse.quote_plus(TOKEN) in line
                   for line in agent.stderr_lines)


def test_answered_pings_keep_one_connection(online_agent):
    cloud, agent = online_agent()
    broker = cloud.broker
    connection = broker.wait_for_connection()
    broker.wait_for_pings(6, connection=connection)
    assert len(broker.connections()) == 1
    assert "Maximum pings of 3 lost" not in agent.messages()


def test_envelopes_and_acknowledgements(online_agent):
    cloud, agent = online_agent()
    broker = cloud.broker
    broker.wait_for_connection()
    command = {"type": "no-such:command", "data": {}}
    ids = [
        broker.deliver(command),  # with the broker's extra keys
        broker.deliver(command, raw=json.dumps({"payload": encoded(command), "messageId": "rev"})),
        broker.deliver(command, raw=json.dumps(["arr", encoded(command)])),
    ]
    ids[1:] = ["rev", "arr"]
    for message_id in ids:
        ack = broker.wait_for_ack(message_id)
        assert ack.payload == b'{"ack":true,"messageId":"%s"}' % message_id.encode()
    agent.wait_for_message(lambda m: agent.messages().count("Sent ACK for message") == 3)
    assert agent.messages().count(UNSUPPORTED) == 3
    assert agent.messages().count("Sent ACK for message") == 3


@pytest.mark.parametrize(
    "payload, line",
    [
        pytest.param(base64.urlsafe_b64encode(b'{"type":"x~~~>>>?"}').decode(),
                     "Error: Message envelope base64 decode error: ", id="url-safe"),
        pytest.param(encoded('{"type":"xy"}').rstrip("="),
                     "Error: Message envelope base64 decode error: ", id="no-padding"),
        pytest.param(encoded('{"type":"no-such:command","data":{"a":"bcdefghijklmnopqrstuvwxyz0"}}')[:40]
                     + "\n" + encoded('{"type":"no-such:command","data":{"a":"bcdefghijklmnopqrstuvwxyz0"}}')[40:],
                     "Error: Message envelope base64 decode error: ", id="line-break"),
        pytest.param(base64.b64encode(b'{"type":"\xff"}').decode(),
                     "Error: Could not convert decoded bytes to utf8: ", id="not-utf8"),
    ],
)
def test_undecodable_payload_is_not_acknowledged(online_agent, payload, line):
    cloud, agent = online_agent()
    broker = cloud.broker
    broker.wait_for_connection()
    broker.deliver(None, raw=json.dumps({"messageId": "bad", "payload": payload}))
    broker.deliver(None, raw="not an envelope")
    sentinel = broker.deliver({"type": "no-such:command"})
    broker.wait_for_ack(sentinel)
    agent.wait_for_message("Sent ACK for message")
    agent.wait_for_message(lambda m: m.startswith(line))
    assert "Unable to decode JSON" in agent.messages()
    assert [a.message_id for a in broker.acks()] == [sentinel]


@pytest.mark.parametrize(
    "command, line, acknowledged, effect",
    [
        ("[1, 2]", None, False, None),
        ("5", None, False, None),
        ('"request:program-overview"', None, False, None),
        ('{"type": 5}', None, False, None),
        ('{"data": {}}', None, False, None),
        ("not json", "A malformed message arrived.", False, None),
        ('{"type": "Deploy:advise"}', UNSUPPORTED, True, None),
        # The last "type" counts: a supported one runs, and nothing is unsupported.
        ('{"type": "x", "type": "request:stop-program", "data": {"programId": "last-type"}}',
         None, True, "Attempting to stop program 'last-type'."),
        ('  {"type": "z"}  ', UNSUPPORTED, True, None),
        ('{"type": "z"} x', "A malformed message arrived.", False, None),
    ],
)
def test_dispatch(online_agent, command, line, acknowledged, effect):
    cloud, agent = online_agent()
    broker = cloud.broker
    broker.wait_for_connection()
    message_id = broker.deliver(command)
    sentinel = broker.deliver('{"type": "sentinel"}')
    broker.wait_for_ack(sentinel)
    acked = [a.message_id for a in broker.acks()]
    assert acked == ([message_id, sentinel] if acknowledged else [sentinel])
    # The sentinel's acknowledgement line is written after every line before it.
    agent.wait_for_message(lambda m: agent.messages().count("Sent ACK for message") == len(acked))
    dispatch_lines = (UNSUPPORTED, "A malformed message arrived.")
    errors = [m for level, m in agent.records() if level == "ERROR" and m in dispatch_lines]
    # The sentinel's own line comes last.
    assert errors == ([line] if line else []) + [UNSUPPORTED]
    if effect:
        assert effect in agent.messages()


def test_autonomous_leaves_the_link_idle(online_agent):
    cloud, agent = online_agent()
    broker = cloud.broker
    connection = broker.wait_for_connection()
    broker.wait_for_pings(1, connection=connection)
    cloud.script("/agent/authenticate", status=401, body={"message": "paused"})
    agent.wait_for_message(AUTONOMOUS)
    cloud.script("/agent/authenticate", status=None)
    agent.wait_for_message(lambda m: agent.messages().count(ONLINE) == 2)
    pings = len(broker.pings(connection=connection))
    broker.wait_for_pings(pings + 2, connection=connection)
    assert len(broker.connections()) == 1
    assert connection.open

    # A link that died while autonomous is replaced once online again.
    cloud.script("/agent/authenticate", status=401, body={"message": "paused"})
    agent.wait_for_message(lambda m: agent.messages().count(AUTONOMOUS) == 2)
    broker.drop_connections()
    cloud.script("/agent/authenticate", status=None)
    broker.wait_for_connection(count=2)


def test_rejected_identity_while_online(make_cloud, make_agent):
    cloud = make_cloud()
    # The checker's first authentication succeeds; the link's own ones are refused.
    cloud.script("/agent/authenticate", status=None, times=1)
    cloud.script("/agent/authenticate", status=401, body={"message": "no"})
    agent = make_agent()
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message("Cannot connect to API to open command and control link.")
    messages = agent.messages()
    assert messages.index("Reconnecting") < messages.index(
        "Cannot connect to API to open command and control link.")
    assert cloud.broker.attempts() == []


def test_refused_broker_connection(online_agent):
    cloud, agent = online_agent(env={"LOG_FILTER_LEVEL": "trace"})
    cloud.broker.refuse = True
    cloud.broker.drop_connections()
    agent.wait_for_message(lambda m: m.startswith("Could not create web socket connection: "))
    assert not any(urllib.parse.quote_plus(TOKEN) in line or TOKEN in line
                   for line in agent.stderr_lines)
