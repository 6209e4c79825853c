"""The test cloud's command-and-control broker: the WebSocket endpoint the agent subscribes to
after authenticating, modelled on a Pulsar WebSocket consumer.

It listens with TLS beside the agent API, on the cloud's loop thread, and takes any path. By
default it accepts only the subscription the cloud handed out:

    GET /<channel>/<10 letters or digits>?subscriptionType=Key_Shared&receiverQueueSize=50
        &token=<token, form-encoded>

The handshake is aiohttp's HTTP; the frames after it are read and written here, so the record
holds every frame exactly as it came off the wire (opcode, FIN, mask, payload) and nothing is
answered behind the test's back: pings get a pong only while `answer_pings` is on, a close
from the client gets its close echoed.

A test drives it from its own thread: `deliver()` sends a command in a consumer envelope,
`send_ping()`, `close_connections()`, `drop_connections()`; `refuse`, `strict` and
`answer_pings` are read at each connection or frame. Every wait has a deadline.
"""

import asyncio
import base64
import datetime
import hashlib
import json
import re
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web

from .timeouts import DEFAULT_TIMEOUT

DEFAULT_BROKER_PORT = 8444
SUBSCRIPTION = re.compile(r"[A-Za-z0-9]{10}")
WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Characters a path segment carries as they are (RFC 3986 pchar, plus "/").
PATH_SAFE = "/:@!$&'()*+,;="
MAX_FRAME = 64 * 1024 * 1024

OPCODES = {0: "continuation", 1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}
KIND_OPCODES = {kind: opcode for opcode, kind in OPCODES.items()}


def subscription_query(token):
    """The query pairs a subscription must carry, in order."""
    return [("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"), ("token", token)]


def channel_path(channel):
    """The path prefix of `channel`: "/" + the channel, what a path cannot hold encoded."""
    return "/" + urllib.parse.quote(channel, safe=PATH_SAFE)


def publish_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


@dataclass
class Frame:
    """One WebSocket frame, received from the client or sent by the broker."""

    kind: str  # text, binary, ping, pong, close, continuation, or "opcode-N" for others
    payload: bytes  # unmasked
    time: float  # time.monotonic() when it was read or written
    wall_time: float
    fin: bool = True
    masked: bool = False  # whether it came masked (client frames must be)
    rsv: int = 0  # the three reserved bits, as a number 0..7
    opcode: int = 1
    code: Optional[int] = None  # close: the status code; None when the close had no payload
    reason: Optional[str] = None  # close: the reason text

    def text(self):
        return self.payload.decode("utf-8")

    def json(self):
        return json.loads(self.payload)


@dataclass(eq=False)
class Attempt:
    """One request on the broker's port, accepted or not."""

    number: int  # from 1, per broker
    method: str
    target: str  # the whole request target, exactly as sent
    path: str  # the target before the first '?'
    query: str  # the target after the first '?', '' when none
    query_pairs: list  # urllib.parse.parse_qsl(query, keep_blank_values=True)
    version: str  # "HTTP/1.1"
    headers: list  # [(name, value)] in arrival order, letters as sent (latin-1 decoded)
    time: float  # time.monotonic() when it arrived
    wall_time: float
    sni: Optional[str]  # the server name of the TLS hello
    subscription: Optional[str]  # the path after "/<channel>/", else its last segment
    accepted: bool = False
    status: Optional[int] = None  # 101 when accepted, else the refusal's status
    reason: str = ""  # why it was refused
    connection: Optional["BrokerConnection"] = field(default=None, repr=False)  # when accepted

    def header(self, name, default=None):
        """First value of header `name`, compared without case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header_names(self):
        return [key for key, _ in self.headers]


@dataclass(eq=False)
class BrokerConnection:
    """One accepted WebSocket connection and everything that crossed it.

    `outcome` is None while it is live, then one of:
      client-close             the client's close came first; the broker echoed it and closed
      broker-close             the broker's close came first and the client answered it
      broker-close-unanswered  the broker's close got no answer before the link ended or
                               `close_timeout` passed (then the broker aborted it)
      lost                     the TCP connection ended with no close frame from the client
      dropped                  drop_connections() aborted it
      protocol-error           a frame the broker could not read; it sent close 1002
      stopped                  the cloud stopped
    """

    number: int  # from 1, per broker, in order of acceptance
    attempt: Attempt
    opened: float  # time.monotonic() of the 101
    subscription: Optional[str]
    frames: list = field(default_factory=list)  # Frame received, in order
    sent: list = field(default_factory=list)  # Frame sent by the broker, in order
    ended: Optional[float] = None
    outcome: Optional[str] = None
    close_code: Optional[int] = None  # the code of the client's close frame, if any
    error: Optional[str] = None  # what was wrong, for protocol-error
    _broker: Any = field(default=None, repr=False)
    _transport: Any = field(default=None, repr=False)
    _done: Any = field(default=None, repr=False)  # asyncio.Future on the loop
    _ended_event: threading.Event = field(default_factory=threading.Event, repr=False)
    _close_sent: bool = field(default=False, repr=False)
    _close_timer: Any = field(default=None, repr=False)

    @property
    def live(self):
        return self.outcome is None

    open = live

    # The request that opened it, for short.
    @property
    def target(self):
        return self.attempt.target

    @property
    def path(self):
        return self.attempt.path

    @property
    def query(self):
        return self.attempt.query

    @property
    def query_pairs(self):
        return self.attempt.query_pairs

    @property
    def headers(self):
        return self.attempt.headers

    def received(self, kind=None):
        """Frames received so far, of `kind` if given."""
        with self._broker._cond:
            return [f for f in self.frames if kind is None or f.kind == kind]

    def wait_ended(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the connection is over; returns self."""
        if not self._ended_event.wait(timeout):
            raise AssertionError(f"broker connection {self.number} still live after {timeout}s")
        return self


class Ack(dict):
    """An acknowledgement the client sent: its JSON object, plus the frame it came in."""

    def __init__(self, parsed, frame):
        super().__init__(parsed)
        self.frame = frame

    @property
    def message_id(self):
        return self.get("messageId")


class _FrameReader:
    """Splits the bytes after the handshake into frames; aiohttp's protocol feeds it."""

    def __init__(self, on_frame, on_error, on_eof):
        self._buffer = bytearray()
        self._on_frame = on_frame
        self._on_error = on_error
        self._on_eof = on_eof
        self._failed = False

    def feed_data(self, data):
        if self._failed:
            return False, b""
        self._buffer += data
        while True:
            try:
                frame = self._next()
            except ValueError as error:
                self._failed = True
                self._on_error(str(error))
                break
            if frame is None:
                break
            self._on_frame(frame)
        return False, b""

    def feed_eof(self):
        self._on_eof()

    def _next(self):
        buffer = self._buffer
        if len(buffer) < 2:
            return None
        first, second = buffer[0], buffer[1]
        length = second & 0x7F
        position = 2
        if length == 126:
            if len(buffer) < 4:
                return None
            length = int.from_bytes(buffer[2:4], "big")
            position = 4
        elif length == 127:
            if len(buffer) < 10:
                return None
            length = int.from_bytes(buffer[2:10], "big")
            position = 10
        if length > MAX_FRAME:
            raise ValueError(f"frame of {length} bytes")
        masked = bool(second & 0x80)
        key = b""
        if masked:
            if len(buffer) < position + 4:
                return None
            key = bytes(buffer[position:position + 4])
            position += 4
        if len(buffer) < position + length:
            return None
        payload = bytes(buffer[position:position + length])
        del buffer[:position + length]
        if masked and payload:
            repeated = (key * (length // 4 + 1))[:length]
            payload = (
                int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")
            ).to_bytes(length, "big")
        opcode = first & 0x0F
        frame = Frame(
            kind=OPCODES.get(opcode, f"opcode-{opcode}"),
            payload=payload,
            time=time.monotonic(),
            wall_time=time.time(),
            fin=bool(first & 0x80),
            masked=masked,
            rsv=(first >> 4) & 0x07,
            opcode=opcode,
        )
        if opcode == 8 and length >= 2:
            frame.code = int.from_bytes(payload[:2], "big")
            frame.reason = payload[2:].decode("utf-8", "replace")
        elif opcode == 8 and length == 0:
            frame.reason = ""
        return frame


def _frame_bytes(opcode, payload):
    """A server frame (unmasked, FIN set)."""
    length = len(payload)
    if length < 126:
        header = bytes([0x80 | opcode, length])
    elif length < 1 << 16:
        header = bytes([0x80 | opcode, 126]) + length.to_bytes(2, "big")
    else:
        header = bytes([0x80 | opcode, 127]) + length.to_bytes(8, "big")
    return header + payload


class Broker:
    """The broker of one TestCloud (`cloud.broker`); the cloud starts and stops it.

    The subscription it accepts follows the cloud's `channel` and `token`, read at each
    connection. Settings, read as things happen:
      strict        True: refuse (403) a path or query other than the subscription's
      refuse        False, True (403) or a status: refuse every new connection so
      answer_pings  whether a client's ping gets its pong
      close_timeout seconds a broker close waits for the client's before aborting
      on_frame      called on the cloud's thread with (connection, frame) for each frame read;
                    what it raises goes to `errors`
    """

    def __init__(self, cloud, host, port, strict=True):
        self.cloud = cloud
        self.host = host
        self.port = port
        self.strict = strict
        self.refuse = False
        self.answer_pings = True
        self.close_timeout = 5.0
        self.on_frame = None
        self.errors = []  # what on_frame raised
        self._cond = threading.Condition()
        self._attempts = []
        self._connections = []
        self._message_count = 0
        self._runner = None
        self._site = None

    # --- life cycle, on the cloud's loop ------------------------------------------------------

    async def _start(self, context):
        self._runner = web.ServerRunner(
            web.Server(self._handle, access_log=None), handle_signals=False
        )
        await self._runner.setup()
        self._site = web.TCPSite(
            self._runner, self.host, self.port, ssl_context=context,
            shutdown_timeout=1.0, reuse_address=True,
        )
        await self._site.start()

    async def _cleanup(self):
        for connection in self.connections():
            if connection.live:
                self._end(connection, "stopped")
                if connection._transport is not None:
                    connection._transport.abort()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    @property
    def _loop(self):
        return self.cloud._loop

    def _call(self, function, *args):
        """Runs `function(*args)` on the cloud's loop and returns its result."""
        loop = self._loop
        if loop is None or loop.is_closed():
            raise RuntimeError("the test cloud is not running")
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            return function(*args)

        async def run():
            return function(*args)

        return asyncio.run_coroutine_threadsafe(run(), loop).result(DEFAULT_TIMEOUT)

    # --- the record ---------------------------------------------------------------------------

    def attempts(self, accepted=None):
        """Requests on the broker's port so far, oldest first; only accepted or refused ones
        when `accepted` is True or False."""
        with self._cond:
            return [a for a in self._attempts if accepted is None or a.accepted == accepted]

    def connections(self):
        """Accepted connections so far, oldest first."""
        with self._cond:
            return list(self._connections)

    def live(self):
        """The connections open now, oldest first."""
        with self._cond:
            return [c for c in self._connections if c.live]

    @property
    def current(self):
        """The latest live connection, or None."""
        live = self.live()
        return live[-1] if live else None

    def _selected(self, connection):
        if connection is None:
            return list(self._connections)
        if isinstance(connection, int):
            return [c for c in self._connections if c.number == connection]
        return [connection]

    def frames(self, kind=None, connection=None):
        """Frames received (on `connection`, else on all, in order of arrival), of `kind`."""
        with self._cond:
            return self._frames(kind, connection)

    def _frames(self, kind, connection):
        found = [
            f for c in self._selected(connection) for f in c.frames
            if kind is None or f.kind == kind
        ]
        found.sort(key=lambda f: f.time)
        return found

    def pings(self, connection=None):
        return self.frames("ping", connection)

    def pongs(self, connection=None):
        return self.frames("pong", connection)

    def acks(self, connection=None):
        """The text frames that are JSON objects with an "ack" key, in order, as Ack: the
        parsed object (a dict) with `.message_id` and `.frame`."""
        return [Ack(parsed, frame) for frame, parsed in self._acks(connection)]

    def _acks(self, connection):
        found = []
        for frame in self.frames("text", connection):
            try:
                parsed = frame.json()
            except ValueError:
                continue
            if isinstance(parsed, dict) and "ack" in parsed:
                found.append((frame, parsed))
        return found

    def _wait(self, find, timeout, describe):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = find()
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{describe()} expected within {timeout}s; broker record:\n"
                        + self._summary()
                    )
                self._cond.wait(left)

    def _summary(self):
        lines = []
        for attempt in self._attempts:
            lines.append(
                f"  #{attempt.number} {attempt.method} {attempt.target} -> {attempt.status}"
                + (f" ({attempt.reason})" if attempt.reason else "")
            )
            connection = attempt.connection
            if connection is not None:
                for frame in connection.frames:
                    lines.append(f"      {frame.kind} {frame.payload[:200]!r}")
                lines.append(f"      outcome: {connection.outcome}")
        return "\n".join(lines) or "  (nothing)"

    def wait_for_attempt(self, count=1, timeout=DEFAULT_TIMEOUT, accepted=None):
        """The `count`-th attempt (accepted or refused ones only, if `accepted` says so)."""

        def find():
            found = [a for a in self._attempts if accepted is None or a.accepted == accepted]
            return found[count - 1] if len(found) >= count else None

        return self._wait(find, timeout, lambda: f"{count} connection attempt(s)")

    def wait_for_connection(self, count=1, timeout=DEFAULT_TIMEOUT):
        """The `count`-th accepted connection."""

        def find():
            return self._connections[count - 1] if len(self._connections) >= count else None

        return self._wait(find, timeout, lambda: f"{count} accepted connection(s)")

    def wait_for_frame(self, kind="text", count=1, timeout=DEFAULT_TIMEOUT, connection=None):
        """The `count`-th frame of `kind` (any kind when None) received on `connection`, or on
        any connection."""

        def find():
            found = self._frames(kind, connection)
            return found[count - 1] if len(found) >= count else None

        return self._wait(find, timeout, lambda: f"{count} {kind or 'any'} frame(s)")

    def wait_for_pings(self, count=1, timeout=DEFAULT_TIMEOUT, connection=None):
        """The first `count` pings received."""

        def find():
            found = self._frames("ping", connection)
            return found[:count] if len(found) >= count else None

        return self._wait(find, timeout, lambda: f"{count} ping(s)")

    def wait_for_ack(self, message_id, timeout=DEFAULT_TIMEOUT, connection=None):
        """The text frame acknowledging `message_id` (its "messageId"); compare its payload
        for the exact bytes."""

        def find():
            for frame, parsed in self._acks(connection):
                if parsed.get("messageId") == message_id:
                    return frame
            return None

        return self._wait(find, timeout, lambda: f"an ack of {message_id!r}")

    def wait_for_end(self, connection=None, timeout=DEFAULT_TIMEOUT):
        """Waits until `connection` (else the latest accepted one) is over; returns it."""
        if connection is None:
            connection = self.wait_for_connection(len(self.connections()) or 1, timeout)
        elif isinstance(connection, int):
            connection = self._selected(connection)[0]
        return connection.wait_ended(timeout)

    # --- controls, from the test's thread -----------------------------------------------------

    def _target(self, connection):
        if connection is None:
            target = self.current
            if target is None:
                raise AssertionError("no live broker connection; record:\n" + self._summary())
            return target
        if isinstance(connection, int):
            return self._selected(connection)[0]
        return connection

    def next_message_id(self):
        with self._cond:
            number = self._message_count
            self._message_count += 1
        return f"1:{number}:-1:0"

    def envelope(self, payload, message_id=None, extra=True, properties=None,
                 redelivery_count=0):
        """(message id, envelope text) for `payload`: bytes as they are, str as UTF-8, anything
        else as JSON; standard base64 in "payload"."""
        if message_id is None:
            message_id = self.next_message_id()
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = json.dumps(payload).encode("utf-8")
        envelope = {"messageId": message_id, "payload": base64.b64encode(data).decode("ascii")}
        if extra:
            envelope["publishTime"] = publish_time()
            envelope["properties"] = {} if properties is None else properties
            envelope["redeliveryCount"] = redelivery_count
        return message_id, json.dumps(envelope)

    def deliver(self, payload=None, message_id=None, extra=True, raw=None, connection=None,
                properties=None, redelivery_count=0):
        """Sends a command to `connection` (the latest live one when None) in a consumer
        envelope and returns its message id. `raw`: sends that text frame as it is (bytes: a
        binary frame) instead, and returns `message_id`."""
        target = self._target(connection)
        if raw is not None:
            if isinstance(raw, str):
                self._call(self._send, target, 1, raw.encode("utf-8"))
            else:
                self._call(self._send, target, 2, bytes(raw))
            return message_id
        message_id, text = self.envelope(
            payload, message_id, extra, properties, redelivery_count
        )
        self._call(self._send, target, 1, text.encode("utf-8"))
        return message_id

    def send_ping(self, payload=b"", connection=None):
        """Sends a ping to `connection` (the latest live one when None)."""
        self._call(self._send, self._target(connection), 9, bytes(payload))

    def send_frame(self, kind, payload=b"", connection=None):
        """Sends one frame of `kind` (or an opcode number) as it is."""
        opcode = kind if isinstance(kind, int) else KIND_OPCODES[kind]
        self._call(self._send, self._target(connection), opcode, bytes(payload))

    def close_connections(self, code=1000, reason=""):
        """Sends a close frame on every live connection; each then waits for the client's
        close (see close_timeout). Returns those connections."""
        payload = code.to_bytes(2, "big") + reason.encode("utf-8") if code is not None else b""
        return self._call(self._close_all, payload)

    def drop_connections(self):
        """Aborts every live connection's TCP connection, with no close frame. Returns them."""
        return self._call(self._drop_all)

    # --- serving, on the cloud's loop ---------------------------------------------------------

    def _send(self, connection, opcode, payload):
        if not self._write(connection, opcode, payload):
            raise AssertionError(f"broker connection {connection.number} can no longer send")

    def _write(self, connection, opcode, payload):
        """Writes one frame and records it; False when the connection can no longer send."""
        transport = connection._transport
        if connection._close_sent or transport is None or transport.is_closing():
            return False
        transport.write(_frame_bytes(opcode, payload))
        frame = Frame(
            kind=OPCODES.get(opcode, f"opcode-{opcode}"), payload=payload,
            time=time.monotonic(), wall_time=time.time(), opcode=opcode,
        )
        if opcode == 8:
            connection._close_sent = True
            if len(payload) >= 2:
                frame.code = int.from_bytes(payload[:2], "big")
                frame.reason = payload[2:].decode("utf-8", "replace")
        with self._cond:
            connection.sent.append(frame)
            self._cond.notify_all()
        return True

    def _close_all(self, payload):
        closed = []
        for connection in self.live():
            if connection._close_sent or connection._transport.is_closing():
                continue
            self._send(connection, 8, payload)
            connection._close_timer = self._loop.call_later(
                self.close_timeout, self._close_timed_out, connection
            )
            closed.append(connection)
        return closed

    def _close_timed_out(self, connection):
        if connection.live:
            self._end(connection, "broker-close-unanswered")
            connection._transport.abort()

    def _drop_all(self):
        dropped = []
        for connection in self.live():
            self._end(connection, "dropped")
            connection._transport.abort()
            dropped.append(connection)
        return dropped

    def _end(self, connection, outcome):
        with self._cond:
            if connection.outcome is not None:
                return
            connection.outcome = outcome
            connection.ended = time.monotonic()
            self._cond.notify_all()
        if connection._close_timer is not None:
            connection._close_timer.cancel()
        connection._ended_event.set()
        if connection._done is not None and not connection._done.done():
            connection._done.set_result(None)

    def _refusal(self, attempt, request):
        """(status, reason) to refuse `attempt` with, or None to accept it."""
        refuse = self.refuse
        if refuse:
            return (403 if refuse is True else int(refuse)), "refused"
        if self.strict:
            prefix = channel_path(self.cloud.channel) + "/"
            if not (
                attempt.path.startswith(prefix)
                and SUBSCRIPTION.fullmatch(attempt.path[len(prefix):])
            ):
                return 403, f"path is not {prefix}<10 letters or digits>"
            if attempt.query_pairs != subscription_query(self.cloud.token):
                return 403, "query is not the subscription's"
        headers = request.headers
        if request.method != "GET":
            return 400, "not GET"
        if headers.get("Upgrade", "").lower().strip() != "websocket":
            return 400, "no Upgrade: websocket"
        if "upgrade" not in headers.get("Connection", "").lower():
            return 400, "no Connection: upgrade"
        if headers.get("Sec-WebSocket-Version", "") != "13":
            return 400, "Sec-WebSocket-Version is not 13"
        key = headers.get("Sec-WebSocket-Key", "")
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                raise ValueError(key)
        except ValueError:
            return 400, f"bad Sec-WebSocket-Key {key!r}"
        return None

    async def _handle(self, request):
        arrived, wall = time.monotonic(), time.time()
        transport = request.transport
        ssl_object = transport.get_extra_info("ssl_object") if transport else None
        target = request.raw_path
        path, _, query = target.partition("?")
        prefix = channel_path(self.cloud.channel) + "/"
        subscription = path[len(prefix):] if path.startswith(prefix) else path.rsplit("/", 1)[-1]
        with self._cond:
            attempt = Attempt(
                number=len(self._attempts) + 1,
                method=request.method,
                target=target,
                path=path,
                query=query,
                query_pairs=urllib.parse.parse_qsl(query, keep_blank_values=True),
                version=f"HTTP/{request.version.major}.{request.version.minor}",
                headers=[
                    (k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers
                ],
                time=arrived,
                wall_time=wall,
                sni=getattr(ssl_object, "korvane_sni", None),
                subscription=subscription,
            )
            self._attempts.append(attempt)
            self._cond.notify_all()

        refusal = self._refusal(attempt, request)
        if refusal is not None:
            status, reason = refusal
            with self._cond:
                attempt.status, attempt.reason = status, reason
                self._cond.notify_all()
            return web.Response(status=status, text=reason + "\n")

        key = request.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1(key.encode() + WEBSOCKET_GUID).digest()).decode()
        response = web.StreamResponse(
            status=101,
            headers={"Upgrade": "websocket", "Connection": "Upgrade",
                     "Sec-WebSocket-Accept": accept},
        )
        response.content_length = 0  # no body and no chunking; dropped from a 101
        response.force_close()
        with self._cond:
            connection = BrokerConnection(
                number=len(self._connections) + 1, attempt=attempt, opened=time.monotonic(),
                subscription=subscription, _broker=self, _transport=transport,
                _done=asyncio.get_running_loop().create_future(),
            )
        try:
            await response.prepare(request)
        except ConnectionError:
            with self._cond:
                attempt.status, attempt.reason = None, "client gone before the 101"
                self._cond.notify_all()
            return response
        with self._cond:
            attempt.accepted, attempt.status, attempt.connection = True, 101, connection
            self._connections.append(connection)
            self._cond.notify_all()
        request.protocol.set_parser(
            _FrameReader(
                lambda frame: self._received(connection, frame),
                lambda error: self._protocol_error(connection, error),
                lambda: self._end(connection, "broker-close-unanswered"
                                  if connection._close_sent else "lost"),
            )
        )
        try:
            await connection._done
        except asyncio.CancelledError:
            self._end(connection, "stopped")
            transport.abort()
            raise
        if not transport.is_closing():
            transport.close()
        return response

    def _received(self, connection, frame):
        with self._cond:
            connection.frames.append(frame)
            self._cond.notify_all()
        if self.on_frame is not None:
            try:
                self.on_frame(connection, frame)
            except Exception as error:  # noqa: BLE001 - kept for the test to see
                with self._cond:
                    self.errors.append(error)
        if not connection.live:
            return
        if frame.kind == "ping" and self.answer_pings:
            self._write(connection, 10, frame.payload)
        elif frame.kind == "close":
            with self._cond:
                connection.close_code = frame.code
            if connection._close_sent:
                self._end(connection, "broker-close")
            else:
                self._write(connection, 8, frame.payload[:2])
                self._end(connection, "client-close")
            connection._transport.close()

    def _protocol_error(self, connection, error):
        with self._cond:
            connection.error = error
        if connection.live:
            self._write(connection, 8, (1002).to_bytes(2, "big"))
            self._end(connection, "protocol-error")
            connection._transport.close()
