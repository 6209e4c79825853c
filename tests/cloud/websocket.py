"""The WebSocket endpoints of the test cloud: a server that records every frame exactly as it
came off the wire, and views of that record with waits that have a deadline.

The handshake is aiohttp's HTTP; the frames after it are read and written here, so the record
holds every frame as sent (opcode, FIN, mask, payload) and nothing is answered behind the
test's back: a ping gets its pong only while the server says so, a close from the client gets
its close echoed.

A server runs on the cloud's loop thread; a test drives it from its own thread. Every control
hops onto the loop and every wait holds the server's condition, so the record a test sees is
always whole.
"""

import asyncio
import base64
import hashlib
import json
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web

from .recorded import RecordedHeaders, arrival
from .timeouts import DEFAULT_TIMEOUT

WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Characters a path segment carries as they are (RFC 3986 pchar, plus "/").
PATH_SAFE = "/:@!$&'()*+,;="
MAX_FRAME = 64 * 1024 * 1024

OPCODES = {0: "continuation", 1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}
KIND_OPCODES = {kind: opcode for opcode, kind in OPCODES.items()}


def path_of(name):
    """The path "/" + `name`, with what a path cannot hold percent-encoded."""
    return "/" + urllib.parse.quote(name, safe=PATH_SAFE)


@dataclass
class Frame:
    """One WebSocket frame, received from the client or sent by the server."""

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
class Attempt(RecordedHeaders):
    """One request on a server's ports, accepted or not."""

    number: int  # from 1, per server
    method: str
    target: str  # the whole request target, exactly as sent
    path: str  # the target before the first '?'
    query: str  # the target after the first '?', '' when none
    query_pairs: list  # urllib.parse.parse_qsl(query, keep_blank_values=True)
    version: str  # "HTTP/1.1"
    headers: list  # [(name, value)] in arrival order, letters as sent (latin-1 decoded)
    time: float  # time.monotonic() when it arrived
    wall_time: float
    port: int  # the server port it came in on
    sni: Optional[str]  # the server name of the TLS hello; None on a plain port
    accepted: bool = False
    status: Optional[int] = None  # 101 when accepted, else the refusal's status
    reason: str = ""  # why it was refused
    connection: Optional["Connection"] = field(default=None, repr=False)  # when accepted


@dataclass(eq=False)
class Connection:
    """One accepted WebSocket connection and everything that crossed it.

    `outcome` is None while it is live, then one of (ROLE is the server's `role`, "server" or
    "broker"):
      client-close          the client's close came first; the server echoed it and closed
      ROLE-close            the server's close came first and the client answered it
      ROLE-close-unanswered the server's close got no answer before the link ended or
                            `close_timeout` passed (then the server aborted it)
      lost                  the TCP connection ended with no close frame from the client
      dropped               a drop aborted it
      protocol-error        a frame the server could not read; it sent close 1002
      stopped               the cloud stopped
    """

    number: int  # from 1, per server, in order of acceptance
    attempt: Attempt
    opened: float  # time.monotonic() of the 101
    frames: list = field(default_factory=list)  # Frame received, in order
    sent: list = field(default_factory=list)  # Frame sent by the server, in order
    ended: Optional[float] = None
    outcome: Optional[str] = None
    close_code: Optional[int] = None  # the code of the client's close frame, if any
    error: Optional[str] = None  # what was wrong, for protocol-error
    _server: Any = field(default=None, repr=False)
    _transport: Any = field(default=None, repr=False)
    _done: Any = field(default=None, repr=False)  # asyncio.Future on the loop
    _ended_event: threading.Event = field(default_factory=threading.Event, repr=False)
    _close_sent: bool = field(default=False, repr=False)
    _close_timer: Any = field(default=None, repr=False)
    _ping_timer: Any = field(default=None, repr=False)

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

    def header(self, name, default=None):
        return self.attempt.header(name, default)

    def received(self, kind=None):
        """Frames received so far, of `kind` if given."""
        with self._server._cond:
            return [f for f in self.frames if kind is None or f.kind == kind]

    def wait_ended(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the connection is over; returns self."""
        if not self._ended_event.wait(timeout):
            raise AssertionError(
                f"{self._server.role} connection {self.number} still live after {timeout}s"
            )
        return self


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
        frame = _frame(opcode, payload, fin=bool(first & 0x80), masked=masked,
                       rsv=(first >> 4) & 0x07)
        if opcode == 8 and length == 0:
            frame.reason = ""
        return frame


def _frame(opcode, payload, **flags):
    """The record of a frame read or written now."""
    frame = Frame(
        kind=OPCODES.get(opcode, f"opcode-{opcode}"), payload=payload,
        time=time.monotonic(), wall_time=time.time(), opcode=opcode, **flags,
    )
    if opcode == 8 and len(payload) >= 2:
        frame.code = int.from_bytes(payload[:2], "big")
        frame.reason = payload[2:].decode("utf-8", "replace")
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


def upgrade_refusal(request):
    """(status, reason) when `request` is no WebSocket handshake this server can take, else
    None."""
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


def refusal_status(refuse):
    """The status a `refuse` setting (False, True or a status) asks for, or None."""
    if not refuse:
        return None
    return 403 if refuse is True else int(refuse)


class RecordView:
    """Queries, waits and controls over the part of a server's record that `_holds` selects.

    A connection given as a number is the view's n-th connection (from 1); None means every
    connection of the view for queries, and the latest live one for controls.
    """

    _server: "WebSocketServer"

    def _holds(self, attempt):
        return True

    def _attempts_held(self):
        return [a for a in self._server._attempts if self._holds(a)]

    def _connections_held(self):
        return [c for c in self._server._connections if self._holds(c.attempt)]

    # --- the record ---------------------------------------------------------------------------

    def attempts(self, accepted=None):
        """Requests so far, oldest first; only accepted or refused ones when `accepted` is True
        or False."""
        with self._server._cond:
            return [
                a for a in self._attempts_held() if accepted is None or a.accepted == accepted
            ]

    def connections(self):
        """Accepted connections so far, oldest first."""
        with self._server._cond:
            return self._connections_held()

    def live(self):
        """The connections open now, oldest first."""
        with self._server._cond:
            return [c for c in self._connections_held() if c.live]

    @property
    def current(self):
        """The latest live connection, or None."""
        live = self.live()
        return live[-1] if live else None

    def _selected(self, connection):
        held = self._connections_held()
        if connection is None:
            return held
        if isinstance(connection, int):
            return held[connection - 1:connection] if connection >= 1 else []
        return [connection]

    def frames(self, kind=None, connection=None):
        """Frames received (on `connection`, else on all, in order of arrival), of `kind`."""
        with self._server._cond:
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

    # --- waits --------------------------------------------------------------------------------

    def _wait(self, find, timeout, describe):
        server = self._server
        deadline = time.monotonic() + timeout
        with server._cond:
            while True:
                found = find()
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{describe()} expected within {timeout}s; {server.role} record:\n"
                        + self._summary()
                    )
                server._cond.wait(left)

    def _summary(self):
        lines = []
        for attempt in self._attempts_held():
            lines.append(
                f"  #{attempt.number} {attempt.method} {attempt.target} (port {attempt.port})"
                f" -> {attempt.status}" + (f" ({attempt.reason})" if attempt.reason else "")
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
            found = [
                a for a in self._attempts_held() if accepted is None or a.accepted == accepted
            ]
            return found[count - 1] if len(found) >= count else None

        return self._wait(find, timeout, lambda: f"{count} connection attempt(s)")

    def wait_for_connection(self, count=1, timeout=DEFAULT_TIMEOUT):
        """The `count`-th accepted connection."""

        def find():
            held = self._connections_held()
            return held[count - 1] if len(held) >= count else None

        return self._wait(find, timeout, lambda: f"{count} accepted connection(s)")

    def wait_for_frames(self, kind="text", count=1, timeout=DEFAULT_TIMEOUT, connection=None):
        """The first `count` frames of `kind` (any kind when None) received on `connection`, or
        on any connection, once that many arrived."""

        def find():
            found = self._frames(kind, connection)
            return found[:count] if len(found) >= count else None

        return self._wait(find, timeout, lambda: f"{count} {kind or 'any'} frame(s)")

    def wait_for_frame(self, kind="text", count=1, timeout=DEFAULT_TIMEOUT, connection=None):
        """The `count`-th frame of `kind` (any kind when None)."""
        return self.wait_for_frames(kind, count, timeout, connection)[count - 1]

    def wait_for_pings(self, count=1, timeout=DEFAULT_TIMEOUT, connection=None):
        """The first `count` pings received."""
        return self.wait_for_frames("ping", count, timeout, connection)

    def wait_for_end(self, connection=None, timeout=DEFAULT_TIMEOUT):
        """Waits until `connection` (else the latest accepted one) is over; returns it."""
        if connection is None:
            connection = self.wait_for_connection(len(self.connections()) or 1, timeout)
        elif isinstance(connection, int):
            connection = self.wait_for_connection(connection, timeout)
        return connection.wait_ended(timeout)

    # --- controls -----------------------------------------------------------------------------

    def _target(self, connection):
        with self._server._cond:
            if connection is None:
                live = [c for c in self._connections_held() if c.live]
                if not live:
                    raise AssertionError(
                        f"no live {self._server.role} connection; record:\n" + self._summary()
                    )
                return live[-1]
            selected = self._selected(connection)
            if not selected:
                raise AssertionError(f"no {self._server.role} connection {connection}")
            return selected[0]

    def send_frame(self, kind, payload=b"", connection=None):
        """Sends one frame of `kind` (or an opcode number) as it is."""
        opcode = kind if isinstance(kind, int) else KIND_OPCODES[kind]
        server = self._server
        server._call(server._send, self._target(connection), opcode, bytes(payload))

    def send_text(self, text, connection=None):
        self.send_frame("text", text.encode("utf-8"), connection)

    def send_binary(self, data, connection=None):
        self.send_frame("binary", data, connection)

    def send_ping(self, payload=b"", connection=None):
        self.send_frame("ping", payload, connection)

    def close_connections(self, code=1000, reason=""):
        """Sends a close frame on every live connection; each then waits for the client's
        close (see close_timeout). Returns those connections."""
        payload = code.to_bytes(2, "big") + reason.encode("utf-8") if code is not None else b""
        return self._server._call(self._server._close_all, self.live(), payload)

    def drop_connections(self):
        """Aborts every live connection's TCP connection, with no close frame. Returns them."""
        return self._server._call(self._server._drop_all, self.live())


class WebSocketServer(RecordView):
    """A recording WebSocket server on one or more ports of the cloud's loop.

    `listeners` are (host, port, tls); the cloud starts and stops the server. Settings read as
    things happen: `close_timeout`, seconds a server close waits for the client's before
    aborting; `on_frame`, called on the cloud's thread with (connection, frame) for each frame
    read, what it raises going to `errors`. A subclass decides which requests to refuse and
    whether a ping gets its pong.
    """

    role = "server"
    connection_class = Connection

    def __init__(self, cloud, listeners):
        self.cloud = cloud
        self.listeners = list(listeners)
        self.close_timeout = 5.0
        self.on_frame = None
        self.errors = []  # what on_frame raised
        self._server = self
        self._cond = threading.Condition()
        self._attempts = []
        self._connections = []
        self._runner = None

    # --- what a kind of server decides ------------------------------------------------------

    def _refusal(self, attempt, request):
        """(status, reason) to refuse `attempt` with, or None to accept it."""
        return upgrade_refusal(request)

    def _answers_pings(self, connection):
        return True

    def _opened(self, connection):
        """Called on the loop once `connection` is accepted and its frames are read."""

    def _new_attempt(self, **fields):
        return Attempt(**fields)

    # --- life cycle, on the cloud's loop ------------------------------------------------------

    async def _start(self, tls_context):
        """Binds every listener; `tls_context(host, port)` gives the context of a TLS one."""
        self._runner = web.ServerRunner(
            web.Server(self._handle, access_log=None), handle_signals=False
        )
        await self._runner.setup()
        for host, port, tls in self.listeners:
            site = web.TCPSite(
                self._runner, host, port, ssl_context=tls_context(host, port) if tls else None,
                shutdown_timeout=1.0, reuse_address=True,
            )
            await site.start()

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

    # --- serving, on the cloud's loop ---------------------------------------------------------

    def _send(self, connection, opcode, payload):
        if not self._write(connection, opcode, payload):
            raise AssertionError(f"{self.role} connection {connection.number} can no longer send")

    def _write(self, connection, opcode, payload):
        """Writes one frame and records it; False when the connection can no longer send."""
        transport = connection._transport
        if connection._close_sent or transport is None or transport.is_closing():
            return False
        transport.write(_frame_bytes(opcode, payload))
        frame = _frame(opcode, payload)
        if opcode == 8:
            connection._close_sent = True
        with self._cond:
            connection.sent.append(frame)
            self._cond.notify_all()
        return True

    def _close_all(self, connections, payload):
        closed = []
        for connection in connections:
            if not connection.live or connection._close_sent or connection._transport.is_closing():
                continue
            self._send(connection, 8, payload)
            connection._close_timer = self._loop.call_later(
                self.close_timeout, self._close_timed_out, connection
            )
            closed.append(connection)
        return closed

    def _close_timed_out(self, connection):
        if connection.live:
            self._end(connection, f"{self.role}-close-unanswered")
            connection._transport.abort()

    def _drop_all(self, connections):
        dropped = []
        for connection in connections:
            if connection.live:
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
        for timer in (connection._close_timer, connection._ping_timer):
            if timer is not None:
                timer.cancel()
        connection._ended_event.set()
        if connection._done is not None and not connection._done.done():
            connection._done.set_result(None)

    async def _handle(self, request):
        facts = arrival(request)
        transport = request.transport
        target = request.raw_path
        path, _, query = target.partition("?")
        with self._cond:
            attempt = self._new_attempt(
                number=len(self._attempts) + 1,
                method=request.method,
                target=target,
                path=path,
                query=query,
                query_pairs=urllib.parse.parse_qsl(query, keep_blank_values=True),
                **facts,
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
            connection = self.connection_class(
                number=len(self._connections) + 1, attempt=attempt, opened=time.monotonic(),
                _server=self, _transport=transport,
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
                lambda: self._end(connection, f"{self.role}-close-unanswered"
                                  if connection._close_sent else "lost"),
            )
        )
        self._opened(connection)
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
        if frame.kind == "ping" and self._answers_pings(connection):
            self._write(connection, 10, frame.payload)
        elif frame.kind == "close":
            with self._cond:
                connection.close_code = frame.code
            if connection._close_sent:
                self._end(connection, f"{self.role}-close")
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
