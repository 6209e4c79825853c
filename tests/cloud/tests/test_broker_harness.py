"""Self-tests of the test cloud's command-and-control broker, driven by aiohttp's own WebSocket
client (and, where the exact bytes matter, a bare TLS socket)."""

import asyncio
import base64
import json
import os
import socket

import aiohttp
import pytest
from yarl import URL

from cloud import DEFAULT_TIMEOUT
from websocket_clients import blocking, run, session

CHANNEL = "persistent://korvane/c2c/agent-1"
QUERY = "subscriptionType=Key_Shared&receiverQueueSize=50&token=c2c-token-1"


def socket_url(path="/" + CHANNEL + "/AbC123xYz9", query=QUERY):
    return URL(f"wss://localhost:8444{path}" + (f"?{query}" if query is not None else ""),
               encoded=True)


def test_subscription_is_accepted_and_recorded_as_sent(make_cloud, certs):
    cloud = make_cloud(token="a&b=c+d e~")
    broker = cloud.broker
    query = "subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e%7E"

    async def client():
        async with session(certs) as http:
            url = socket_url(query=query)
            async with http.ws_connect(url, headers={"X-Odd-CASE": "Yes"}) as ws:
                connection = await blocking(broker.wait_for_connection)
                assert connection.live and broker.current is connection
                await ws.close()
                return await blocking(connection.wait_ended)

    connection = run(client())
    attempt = broker.wait_for_attempt()
    assert broker.attempts() == [attempt] and connection.attempt is attempt
    assert attempt.accepted and attempt.status == 101 and attempt.reason == ""
    assert attempt.method == "GET" and attempt.version == "HTTP/1.1"
    assert attempt.target == f"/{CHANNEL}/AbC123xYz9?{query}"
    assert attempt.path == f"/{CHANNEL}/AbC123xYz9"
    assert attempt.query == query
    assert attempt.query_pairs == [
        ("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"), ("token", "a&b=c+d e~"),
    ]
    assert attempt.subscription == connection.subscription == "AbC123xYz9"
    assert (connection.path, connection.query, connection.headers) == (
        attempt.path, attempt.query, attempt.headers
    )
    assert ("X-Odd-CASE", "Yes") in attempt.headers
    assert attempt.header("upgrade") == "websocket"
    assert attempt.sni == "localhost"
    # The client closed: its close was echoed with its code.
    assert connection.outcome == "client-close" and connection.close_code == 1000
    assert [(f.kind, f.code, f.masked) for f in connection.frames] == [("close", 1000, True)]
    assert [(f.kind, f.payload) for f in connection.sent] == [("close", b"\x03\xe8")]
    assert broker.current is None and broker.live() == []


def test_the_raw_target_and_frames_are_kept_as_sent(make_cloud, certs):
    cloud = make_cloud(broker_strict=False)
    target = "//odd//path/./x?b=%20y&a&b=2"
    key = base64.b64encode(os.urandom(16)).decode()
    context = certs.client_context()
    with socket.create_connection(("127.0.0.1", 8444), timeout=DEFAULT_TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(
                f"GET {target} HTTP/1.1\r\nHOST: localhost:8444\r\nupgrade: websocket\r\n"
                f"Connection: Upgrade\r\nsec-websocket-key: {key}\r\n"
                f"Sec-WebSocket-Version: 13\r\n\r\n".encode()
            )
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = tls.recv(4096)
                assert chunk, reply
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 101 ")
            assert b"Transfer-Encoding" not in reply and b"Content-Length" not in reply
            mask = b"\x01\x02\x03\x04"
            masked = bytes(b ^ mask[i % 4] for i, b in enumerate(b"hello"))
            tls.sendall(b"\x81\x85" + mask + masked + b"\x82\x03abc" + b"\x89\x00")
            pong = b""
            while len(pong) < 2:
                chunk = tls.recv(4096)
                assert chunk, pong
                pong += chunk
            assert pong == b"\x8a\x00"
    attempt = cloud.broker.wait_for_attempt()
    assert attempt.accepted
    assert (attempt.target, attempt.path, attempt.query) == (
        target, "//odd//path/./x", "b=%20y&a&b=2"
    )
    assert attempt.query_pairs == [("b", " y"), ("a", ""), ("b", "2")]
    assert attempt.headers[:2] == [("HOST", "localhost:8444"), ("upgrade", "websocket")]
    connection = cloud.broker.wait_for_end()
    assert [(f.kind, f.payload, f.masked, f.fin) for f in connection.frames] == [
        ("text", b"hello", True, True), ("binary", b"abc", False, True), ("ping", b"", False, True),
    ]
    assert connection.outcome == "lost"


@pytest.mark.parametrize(
    "path, query",
    [
        ("/" + CHANNEL + "/AbC123xYz9", QUERY.replace("c2c-token-1", "wrong")),
        ("/" + CHANNEL + "/AbC123xYz", QUERY),
        ("/" + CHANNEL + "/AbC123xYz_", QUERY),
        ("/persistent://korvane/c2c/agent-2/AbC123xYz9", QUERY),
        ("/" + CHANNEL + "/AbC123xYz9", "receiverQueueSize=50&subscriptionType=Key_Shared"
         "&token=c2c-token-1"),
        ("/" + CHANNEL + "/AbC123xYz9", QUERY + "&extra=1"),
        ("/" + CHANNEL + "/AbC123xYz9", None),
    ],
)
def test_other_subscriptions_are_refused_before_the_upgrade(cloud, certs, path, query):
    async def client():
        async with session(certs) as http:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await http.ws_connect(socket_url(path, query))
            return refused.value.status

    assert run(client()) == 403
    attempt = cloud.broker.wait_for_attempt()
    assert not attempt.accepted and attempt.status == 403 and attempt.reason
    assert attempt.path == path and attempt.query == (query or "")
    assert cloud.broker.connections() == []


def test_refuse_and_lenient_settings(cloud, certs):
    broker = cloud.broker

    async def status(url):
        async with session(certs) as http:
            try:
                async with http.ws_connect(url) as ws:
                    await ws.close()
                    return 101
            except aiohttp.WSServerHandshakeError as refused:
                return refused.status

    broker.refuse = True
    assert run(status(socket_url())) == 403
    broker.refuse = 503
    assert run(status(socket_url())) == 503
    broker.refuse = False
    assert run(status(socket_url("/anything/at/all", "x=1"))) == 403
    broker.strict = False
    assert run(status(socket_url("/anything/at/all", "x=1"))) == 101
    broker.strict = True
    assert run(status(socket_url())) == 101
    cloud.token = "new-token"  # the broker follows the cloud's grant
    assert run(status(socket_url())) == 403
    assert run(status(socket_url(query=QUERY.replace("c2c-token-1", "new-token")))) == 101
    assert [(a.status, a.accepted) for a in broker.attempts()] == [
        (403, False), (503, False), (403, False), (101, True), (101, True), (403, False),
        (101, True),
    ]
    assert broker.attempts()[0].reason == "refused"
    assert [c.subscription for c in broker.connections()] == ["all", "AbC123xYz9", "AbC123xYz9"]


def test_a_request_that_is_no_websocket_handshake_is_refused(make_cloud, certs):
    cloud = make_cloud(broker_strict=False)

    async def client():
        async with session(certs) as http:
            async with http.get("https://localhost:8444/plain") as reply:
                return reply.status

    assert run(client()) == 400
    attempt = cloud.broker.wait_for_attempt()
    assert not attempt.accepted and "Upgrade" in attempt.reason


def test_a_command_unacknowledged_when_its_connection_ends_goes_again_on_the_next(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            delivery = asyncio.ensure_future(blocking(broker.deliver_until_acked, {"n": 1}))
            envelopes = []
            for acknowledge in (False, True):
                async with http.ws_connect(socket_url()) as ws:
                    envelope = json.loads((await ws.receive(timeout=DEFAULT_TIMEOUT)).data)
                    envelopes.append(envelope)
                    if acknowledge:
                        await ws.send_str(json.dumps({"ack": True,
                                                      "messageId": envelope["messageId"]}))
                        return await delivery, envelopes

    message_id, envelopes = run(client())
    assert [e["messageId"] for e in envelopes] == [message_id] * 2
    assert [e["redeliveryCount"] for e in envelopes] == [0, 1]
    assert [json.loads(base64.b64decode(e["payload"])) for e in envelopes] == [{"n": 1}] * 2


def test_deliver_sends_consumer_envelopes(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url()) as ws:
                await blocking(broker.wait_for_connection)
                received = []
                first = broker.deliver({"command": "ping", "n": 1})
                second = broker.deliver("plain text", message_id="m-7", extra=False)
                third = broker.deliver({"x": 1}, properties={"k": "v"}, redelivery_count=2)
                broker.deliver(raw="not an envelope {")
                broker.deliver(raw=b"\x00\x01")
                for _ in range(5):
                    received.append(await ws.receive(timeout=DEFAULT_TIMEOUT))
                return (first, second, third), received

    ids, received = run(client())
    assert ids == ("1:0:-1:0", "m-7", "1:1:-1:0")
    kinds = [m.type for m in received]
    assert kinds == [aiohttp.WSMsgType.TEXT] * 4 + [aiohttp.WSMsgType.BINARY]
    first = json.loads(received[0].data)
    assert list(first) == ["messageId", "payload", "publishTime", "properties", "redeliveryCount"]
    assert first["messageId"] == "1:0:-1:0"
    assert json.loads(base64.b64decode(first["payload"], validate=True)) == {
        "command": "ping", "n": 1,
    }
    assert first["properties"] == {} and first["redeliveryCount"] == 0
    assert first["publishTime"].endswith("Z") and "T" in first["publishTime"]
    second = json.loads(received[1].data)
    assert second == {"messageId": "m-7", "payload": base64.b64encode(b"plain text").decode()}
    third = json.loads(received[2].data)
    assert (third["properties"], third["redeliveryCount"]) == ({"k": "v"}, 2)
    assert received[3].data == "not an envelope {"
    assert received[4].data == b"\x00\x01"
    sent = broker.connections()[0].sent
    assert [f.kind for f in sent[:5]] == ["text"] * 4 + ["binary"]
    assert sent[0].payload == received[0].data.encode()


def test_deliver_without_a_live_connection_fails(cloud):
    with pytest.raises(AssertionError, match="no live broker connection"):
        cloud.broker.deliver({"x": 1})


def test_pings_are_recorded_and_answered_unless_turned_off(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url(), autoping=False) as ws:
                await blocking(broker.wait_for_connection)
                await ws.ping()
                first = await ws.receive(timeout=DEFAULT_TIMEOUT)
                broker.answer_pings = False
                await ws.ping(b"unanswered")
                await blocking(broker.wait_for_pings, 2)
                broker.answer_pings = True
                await ws.ping(b"third")
                # The second ping got nothing: the next frame is the third one's pong.
                second = await ws.receive(timeout=DEFAULT_TIMEOUT)
                broker.send_ping(b"from-broker")
                theirs = await ws.receive(timeout=DEFAULT_TIMEOUT)
                await ws.pong(theirs.data)
                await blocking(broker.wait_for_frame, "pong")
                return first, second, theirs

    first, second, theirs = run(client())
    assert (first.type, first.data) == (aiohttp.WSMsgType.PONG, b"")
    assert (second.type, second.data) == (aiohttp.WSMsgType.PONG, b"third")
    assert (theirs.type, theirs.data) == (aiohttp.WSMsgType.PING, b"from-broker")
    pings = broker.pings()
    assert [p.payload for p in pings] == [b"", b"unanswered", b"third"]
    assert all(p.masked for p in pings)
    assert [p.payload for p in broker.wait_for_pings(3)] == [b"", b"unanswered", b"third"]
    assert [p.payload for p in broker.pongs()] == [b"from-broker"]
    sent = [(f.kind, f.payload) for f in broker.connections()[0].sent]
    assert sent[:3] == [("pong", b""), ("pong", b"third"), ("ping", b"from-broker")]


def test_acks_are_recorded(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url()) as ws:
                await blocking(broker.wait_for_connection)
                message_id = broker.deliver({"command": "x"})
                envelope = json.loads((await ws.receive(timeout=DEFAULT_TIMEOUT)).data)
                await ws.send_str("not json")
                await ws.send_str('{"hello":1}')
                await ws.send_str('{"ack":true,"messageId":"%s"}' % envelope["messageId"])
                frame = await blocking(broker.wait_for_ack, message_id)
                return message_id, frame

    message_id, frame = run(client())
    assert frame.payload == b'{"ack":true,"messageId":"1:0:-1:0"}' and frame.masked
    assert broker.acks() == [{"ack": True, "messageId": message_id}]
    assert [(a.message_id, a.frame) for a in broker.acks()] == [(message_id, frame)]
    assert [f.payload for f in broker.frames("text")][:2] == [b"not json", b'{"hello":1}']
    assert broker.wait_for_frame("text", count=3) is frame
    with pytest.raises(AssertionError, match="an ack of 'other'"):
        broker.wait_for_ack("other", timeout=0.2)


def test_drop_connections_ends_without_a_close_frame(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url(), autoclose=False) as ws:
                await blocking(broker.wait_for_connection)
                assert [c.number for c in broker.drop_connections()] == [1]
                return await ws.receive(timeout=DEFAULT_TIMEOUT)

    message = run(client())
    assert message.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    connection = broker.wait_for_end()
    assert connection.outcome == "dropped"
    assert all(f.kind != "close" for f in connection.sent)
    assert broker.drop_connections() == []


def test_close_connections_sends_close(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url(), autoclose=False) as ws:
                await blocking(broker.wait_for_connection)
                closed = broker.close_connections(code=4001, reason="bye")
                assert [c.number for c in closed] == [1]
                message = await ws.receive(timeout=DEFAULT_TIMEOUT)
                await ws.send_str("late text")
                await ws.close(code=4001)
                return message

    message = run(client())
    assert (message.type, message.data, message.extra) == (aiohttp.WSMsgType.CLOSE, 4001, "bye")
    connection = broker.wait_for_end()
    assert connection.outcome == "broker-close" and connection.close_code == 4001
    assert [f.kind for f in connection.frames] == ["text", "close"]
    assert connection.sent[-1].kind == "close" and connection.sent[-1].payload == b"\x0f\xa1bye"


def test_an_unanswered_close_times_out(cloud, certs):
    broker = cloud.broker
    broker.close_timeout = 0.5

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url(), autoclose=False) as ws:
                await blocking(broker.wait_for_connection)
                broker.close_connections()
                assert (await ws.receive(timeout=DEFAULT_TIMEOUT)).type == aiohttp.WSMsgType.CLOSE
                # No close back: the broker gives up on its own and aborts.
                return await blocking(broker.wait_for_end)

    connection = run(client())
    assert connection.outcome == "broker-close-unanswered"
    assert [f.kind for f in connection.frames] == []


def test_every_connection_is_its_own(cloud, certs):
    broker = cloud.broker

    async def client():
        async with session(certs) as http:
            first = await http.ws_connect(socket_url("/" + CHANNEL + "/aaaaaaaaaa"))
            await blocking(broker.wait_for_connection, 1)
            second = await http.ws_connect(socket_url("/" + CHANNEL + "/bbbbbbbbbb"))
            await blocking(broker.wait_for_connection, 2)
            broker.deliver("to the latest")
            broker.deliver("to the first", connection=1)
            got = [(await second.receive(timeout=DEFAULT_TIMEOUT)).data, (await first.receive(timeout=DEFAULT_TIMEOUT)).data]
            await first.send_str("one")
            await second.send_str("two")
            await blocking(broker.wait_for_frame, "text", 2)
            await first.close()
            await second.close()
            return got

    got = run(client())
    payloads = [base64.b64decode(json.loads(text)["payload"]) for text in got]
    assert payloads == [b"to the latest", b"to the first"]
    first, second = broker.connections()
    assert (first.subscription, second.subscription) == ("aaaaaaaaaa", "bbbbbbbbbb")
    assert [f.payload for f in broker.frames("text", connection=first)] == [b"one"]
    assert [f.payload for f in broker.frames("text", connection=2)] == [b"two"]


def test_the_broker_follows_the_cloud_certificate(cloud, certs):
    cloud.cert = "untrusted"

    async def client():
        async with session(certs) as http:
            with pytest.raises(aiohttp.ClientConnectorCertificateError):
                await http.ws_connect(socket_url())

    run(client())
    assert cloud.broker.attempts() == []


def test_stopping_the_cloud_ends_live_connections(make_cloud, certs):
    cloud = make_cloud()

    async def client():
        async with session(certs) as http:
            async with http.ws_connect(socket_url(), autoclose=False) as ws:
                await blocking(cloud.broker.wait_for_connection)
                await asyncio.to_thread(cloud.stop)
                return await ws.receive(timeout=DEFAULT_TIMEOUT)

    assert run(client()).type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    assert cloud.broker.connections()[0].outcome == "stopped"


def test_a_cloud_without_a_broker(make_cloud):
    cloud = make_cloud(broker_port=None)
    assert cloud.broker is None
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 8444), timeout=5).close()
