"""Self-tests of the test cloud's program-log channel endpoints, driven by aiohttp's own
WebSocket client over ws:// and wss://."""

import json
import time

import aiohttp
import pytest

from cloud import DEFAULT_TIMEOUT, grant
from cloud.fixtures import listening
from websocket_clients import blocking, run, session

NAME = "program-log-channel-app 1"


@pytest.mark.parametrize("secure, port, sni", [(False, 8445, None), (True, 8446, "localhost")],
                         ids=["ws", "wss"])
def test_a_channel_records_its_frames_and_follows_its_settings(cloud, certs, secure, port, sni):
    channels = cloud.channels
    url = channels.grant(NAME, "app 1", secure=secure)["url"]
    channel = channels[NAME]
    other = channels["program-log-channel-other"]

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(url, autoping=False, autoclose=False,
                                       headers={"X-Odd-CASE": "Yes"}) as ws:
                connection = await blocking(channel.wait_for_connection)
                before = time.monotonic()
                await ws.send_str("line one")
                await ws.send_bytes(b"\x00\x01")
                await ws.ping(b"answered")
                pong = await ws.receive(timeout=DEFAULT_TIMEOUT)
                channel.answer_pings = False
                await ws.ping(b"silent")
                await blocking(channel.wait_for_pings, 2)
                # Had the second ping been answered, its pong would come before these.
                channel.send_text("ack")
                channel.send_binary(b"\xff")
                sent = [await ws.receive(timeout=DEFAULT_TIMEOUT) for _ in range(2)]
                after = time.monotonic()
                dropped = channel.drop_connections()
                end = await ws.receive(timeout=DEFAULT_TIMEOUT)
                return connection, before, after, pong, sent, dropped, end

    connection, before, after, pong, sent, dropped, end = run(client())
    assert (pong.type, pong.data) == (aiohttp.WSMsgType.PONG, b"answered")
    assert [(m.type, m.data) for m in sent] == [
        (aiohttp.WSMsgType.TEXT, "ack"), (aiohttp.WSMsgType.BINARY, b"\xff"),
    ]
    assert end.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    assert dropped == [connection]
    assert channel.wait_for_end(connection).outcome == "dropped"
    assert [(f.kind, f.payload) for f in connection.sent] == [
        ("pong", b"answered"), ("text", b"ack"), ("binary", b"\xff"),
    ]

    assert connection.target == "/program-log-channel-app%201" == channel.path
    attempt = connection.attempt
    assert (attempt.port, attempt.sni, attempt.status) == (port, sni, 101)
    assert ("X-Odd-CASE", "Yes") in attempt.headers and attempt.header("upgrade") == "websocket"
    frames = channel.wait_for_frames(None, 4)
    assert [(f.kind, f.payload, f.opcode, f.fin, f.masked) for f in frames] == [
        ("text", b"line one", 1, True, True), ("binary", b"\x00\x01", 2, True, True),
        ("ping", b"answered", 9, True, True), ("ping", b"silent", 9, True, True),
    ]
    times = [f.time for f in frames]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    assert [f.payload for f in channel.wait_for_frames("text")] == [b"line one"]
    with pytest.raises(AssertionError, match="2 text frame"):
        channel.wait_for_frames("text", 2, timeout=0.2)
    # Each channel keeps its own record; the server's covers them all.
    assert other.connections() == [] and other.frames() == []
    assert channels.connections() == [connection]
    assert channels.channels() == [channel, other]


def test_refusing_a_channel_spares_its_live_connection_and_other_channels(cloud, certs):
    channels = cloud.channels
    refused, spared = channels["program-log-channel-a"], channels["program-log-channel-b"]

    async def status(http, name):
        try:
            ws = await http.ws_connect(channels.url(name, secure=True))
        except aiohttp.WSServerHandshakeError as refusal:
            return refusal.status
        await ws.close()
        return 101

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(channels.url("program-log-channel-a")) as live:
                await blocking(refused.wait_for_connection)
                statuses = []
                for refuse in (True, 503):
                    refused.refuse = refuse
                    statuses.append(await status(http, "program-log-channel-a"))
                statuses.append(await status(http, "program-log-channel-b"))
                refused.send_text("still open")
                message = await live.receive(timeout=DEFAULT_TIMEOUT)
                refused.refuse = False
                statuses.append(await status(http, "program-log-channel-a"))
                return statuses, message

    statuses, message = run(client())
    assert statuses == [403, 503, 101, 101]
    assert (message.type, message.data) == (aiohttp.WSMsgType.TEXT, "still open")
    assert [(a.status, a.accepted) for a in refused.attempts()] == [
        (101, True), (403, False), (503, False), (101, True),
    ]
    assert refused.attempts(accepted=False)[0].reason == "refused"
    assert [c.number for c in refused.connections()] == [1, 3]
    assert len(spared.connections()) == 1


@pytest.mark.parametrize(
    "kwargs, url",
    [
        ({}, "ws://127.0.0.1:8445/program-log-channel-p1"),
        ({"secure": True}, "wss://localhost:8446/program-log-channel-p1"),
        ({"type": "metrics", "url": "ws://elsewhere/x"}, "ws://elsewhere/x"),
    ],
    ids=["plain", "secure", "own-url"],
)
def test_the_grant_endpoint_serves_grants(cloud, certs, kwargs, url):
    cloud.grants = [grant("program-log-channel-p1", "p1", **kwargs)]

    async def client():
        async with session(certs) as http:
            async with http.get(
                "https://localhost:8443/agent/authenticated/web-socket-channels",
                headers={"Agent-ID": "agent-1", "Agent-Secret": "secret-1"},
            ) as reply:
                return reply.status, await reply.read()

    status, body = run(client())
    wanted_type = kwargs.get("type", "program-log-channel")
    assert (status, body) == (200, json.dumps([{
        "url": url, "channelName": "program-log-channel-p1",
        "channelType": {"type": wanted_type, "programId": "p1"},
    }]).encode())


def test_the_ports_follow_the_constructor(make_cloud):
    cloud = make_cloud(channel_port=9445, channel_tls_port=None, bundle_port=9447,
                       bundle_tls_port=None)
    assert cloud.channels.url("c") == "ws://127.0.0.1:9445/c"
    assert listening(9445) and not listening(8445) and not listening(8446)
    assert cloud.bundles.url("b.zip") == "http://127.0.0.1:9447/bundles/b.zip"
    assert listening(9447) and not listening(8447) and not listening(8448)
    bare = make_cloud(port=9443, broker_port=None, channel_port=None, channel_tls_port=None,
                      bundle_port=None, bundle_tls_port=None)
    assert bare.channels is None and bare.bundles is None
