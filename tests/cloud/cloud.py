"""The test cloud: an HTTPS server standing in for the Korvane cloud's agent API.

It runs its own asyncio loop in a background thread, records every request exactly as it
arrived, answers the agent API with sensible defaults and lets a test script other replies:
a status and body, a request held open, a connection dropped.
"""

import asyncio
import base64
import json
import ssl
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web

from .broker import DEFAULT_BROKER_PORT, Broker
from .bundles import DEFAULT_BUNDLE_PORT, DEFAULT_BUNDLE_TLS_PORT, BundleServer
from .channels import DEFAULT_CHANNEL_PORT, DEFAULT_CHANNEL_TLS_PORT, ChannelServer
from .recorded import RecordedHeaders, arrival
from .timeouts import DEFAULT_TIMEOUT

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8443
INVALID_CREDENTIALS = {"message": "Invalid agent credentials"}
# Requests on the agent API that answer 401 unless Agent-Id and Agent-Secret match.
AUTHENTICATED_PREFIX = "/agent/authenticated/"
LOCAL_STATE_PATH = "/agent/authenticated/local-state"
CLOUD_LINK_CONFIG_PATH = "/agent/authenticated/cloud-link/config"
RELAY_NOTICE_PATH = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"
NO_CLOUD_LINK = {"message": "No cloud-link configuration for this agent"}


@dataclass
class Request(RecordedHeaders):
    """One request as the cloud received it."""

    method: str
    path: str  # raw path, as sent, without the query
    query: str  # raw query string after '?', '' when none
    target: str  # the whole request target as sent
    version: str  # "HTTP/1.1"
    headers: list  # [(name, value)] in arrival order, letters as sent (latin-1 decoded)
    body: bytes
    time: float  # time.monotonic() when it arrived
    wall_time: float  # time.time() when it arrived
    port: int  # the listener it came in on
    connection: int  # serial number of its connection, from 1, per cloud
    sni: Optional[str]  # the server name the client sent in its TLS hello, if any
    status: Optional[int] = None  # what the cloud answered; None while open or unanswered
    # "answered", "cut" (the body cut short), "client-gone" (held and the client left),
    # "dropped", "stopped"; None while open
    outcome: Optional[str] = None
    scripted: bool = False  # a scripted reply took it, rather than the default
    _done: threading.Event = field(default_factory=threading.Event, repr=False)

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def wait_done(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the exchange is over (answered, client gone, dropped); returns self."""
        if not self._done.wait(timeout):
            raise AssertionError(f"{self.method} {self.target} still open after {timeout}s")
        return self

    def _finish(self, outcome, status=None):
        self.outcome = outcome
        self.status = status
        self._done.set()


@dataclass
class _Script:
    path: str
    method: Optional[str]
    status: Optional[int]
    body: Any
    headers: Any
    hold: bool
    drop: bool
    times: Optional[int]
    cut_after: Optional[int] = None

    def matches(self, record):
        return self.path == record.path and self.method in (None, record.method)


class _Listener:
    def __init__(self, host, port, tls, cert):
        self.host = host
        self.port = port
        self.tls = tls
        self.cert = cert  # None: follow the cloud's current certificate
        self.site = None


def _encode_body(body):
    """Body bytes and the content type a body value implies."""
    if body is None:
        return b"", None
    if isinstance(body, (bytes, bytearray)):
        return bytes(body), None
    if isinstance(body, str):
        return body.encode("utf-8"), "text/plain; charset=utf-8"
    return json.dumps(body).encode("utf-8"), "application/json"


def _header_items(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return list(headers.items())
    return list(headers)


class TestCloud:
    """The fake cloud. `start()` binds its listeners and returns once they accept; `stop()`
    closes them and joins the thread.

    Identity and default replies are plain attributes, read at each request: `agent_id`,
    `agent_secret`, `channel`, `token`, `programs`, `grants` (the channel grants, a list of
    cloud.channels.grant() entries), `wireguard_config` (the cloud-link configuration file as
    bytes or text, served Base64-encoded as {"wireguardConfigFile": ...}; `wireguard_served`
    keeps every one served, in order).

    Every agent that goes online starts a WireGuard refresh, so the defaults keep that refresh
    away from the machine: the local-state report and the relay notice answer 200, and the
    configuration request answers 404 while `wireguard_config` is None (the default), which
    ends the refresh before any interface command runs.

    `broker` is its command-and-control broker (see cloud.broker), on wss://localhost:8444
    (`broker_port`; None for none) with the same certificate, accepting the subscription to
    `channel` with `token`.

    `channels` are its program-log channel endpoints (see cloud.channels), on
    ws://127.0.0.1:8445 (`channel_port`) and wss://localhost:8446 (`channel_tls_port`) with the
    same certificate; None for no port, and `channels` is None when neither is served.

    `bundles` is its bundle server (see cloud.bundles), on http://127.0.0.1:8447
    (`bundle_port`) and https://localhost:8448 (`bundle_tls_port`) with the same certificate;
    None for no port, and `bundles` is None when neither is served.
    """

    __test__ = False  # not a pytest test class

    def __init__(
        self,
        certs,
        agent_id="agent-1",
        agent_secret="secret-1",
        channel="persistent://korvane/c2c/agent-1",
        token="c2c-token-1",
        programs=None,
        grants=None,
        wireguard_config=None,
        cert="good",
        host=DEFAULT_HOST,
        port=DEFAULT_PORT,
        on_request=None,
        broker_port=DEFAULT_BROKER_PORT,
        broker_strict=True,
        channel_port=DEFAULT_CHANNEL_PORT,
        channel_tls_port=DEFAULT_CHANNEL_TLS_PORT,
        bundle_port=DEFAULT_BUNDLE_PORT,
        bundle_tls_port=DEFAULT_BUNDLE_TLS_PORT,
    ):
        self.certs = certs
        self.agent_id = agent_id
        self.agent_secret = agent_secret
        self.channel = channel
        self.token = token
        self.programs = [] if programs is None else programs
        self.grants = [] if grants is None else grants
        self.wireguard_config = wireguard_config
        self.wireguard_served = []
        self.on_request = on_request  # called on the cloud's thread with each Request
        self._cert = cert
        certs.server_context(cert)  # fails early on an unknown name
        self._listeners = [_Listener(host, port, True, None)]
        self.broker = None
        if broker_port is not None:
            self.broker = Broker(self, host, broker_port, strict=broker_strict)
        self.channels = None
        if channel_port is not None or channel_tls_port is not None:
            self.channels = ChannelServer(self, host, channel_port, channel_tls_port)
        self.bundles = None
        if bundle_port is not None or bundle_tls_port is not None:
            self.bundles = BundleServer(self, host, bundle_port, bundle_tls_port)
        self._cond = threading.Condition()
        self._requests = []
        self._handshakes = []
        self._scripts = []
        self._held = []  # (Request, asyncio.Event) of requests held open
        self._connections = weakref.WeakKeyDictionary()  # transport -> serial number
        self._connection_count = 0
        self._stopping = False
        self._loop = None
        self._runner = None
        self._thread = None

    # --- life cycle -------------------------------------------------------------------------

    def start(self):
        self._stopping = False
        started = threading.Event()
        failure = []
        self._thread = threading.Thread(
            target=self._run, args=(started, failure), name="test-cloud", daemon=True
        )
        self._thread.start()
        if not started.wait(DEFAULT_TIMEOUT):
            raise RuntimeError(f"test cloud did not start within {DEFAULT_TIMEOUT}s")
        if failure:
            self._thread.join(DEFAULT_TIMEOUT)
            raise failure[0]
        return self

    def stop(self):
        if self._thread is None:
            return
        loop = self._loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self._begin_stop)
            except RuntimeError:
                pass  # the loop already ended
        self._thread.join(DEFAULT_TIMEOUT)
        if self._thread.is_alive():
            raise RuntimeError(f"test cloud thread did not end within {DEFAULT_TIMEOUT}s")
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self, started, failure):
        loop = asyncio.new_event_loop()
        self._loop = loop
        asyncio.set_event_loop(loop)
        try:
            try:
                loop.run_until_complete(self._setup())
            except BaseException as error:  # noqa: BLE001 - handed to start()
                failure.append(error)
                started.set()
                loop.run_until_complete(self._cleanup())
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(self._cleanup())
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _setup(self):
        app = web.Application(client_max_size=256 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        for listener in self._listeners:
            await self._start_listener(listener)
        for server in self._servers():
            await server._start(
                lambda host, port: self._listener_context(_Listener(host, port, True, None))
            )

    async def _cleanup(self):
        for server in self._servers():
            await server._cleanup()
        if self._runner is not None:
            await self._runner.cleanup()

    def _servers(self):
        """The servers beside the agent API that share the cloud's loop and certificate."""
        return [s for s in (self.broker, self.channels, self.bundles) if s is not None]

    async def _start_listener(self, listener):
        context = self._listener_context(listener) if listener.tls else None
        listener.site = web.TCPSite(
            self._runner, listener.host, listener.port, ssl_context=context,
            shutdown_timeout=1.0, reuse_address=True,
        )
        await listener.site.start()

    def _begin_stop(self):
        self._stopping = True
        for _, event in self._held:
            event.set()
        self._loop.stop()

    def listen(self, port, host=DEFAULT_HOST, tls=True, cert=None):
        """Adds a listener: TLS with the cloud's current certificate (or `cert` for this one
        only), or plain HTTP with tls=False. Works before or after start()."""
        listener = _Listener(host, port, tls, cert)
        if cert is not None:
            self.certs.server_context(cert)
        self._listeners.append(listener)
        if self._thread is not None:
            future = asyncio.run_coroutine_threadsafe(self._start_listener(listener), self._loop)
            future.result(DEFAULT_TIMEOUT)
        return self

    # --- certificates ---------------------------------------------------------------------

    @property
    def cert(self):
        return self._cert

    @cert.setter
    def cert(self, name):
        """Selects the server certificate for the connections that follow."""
        self.certs.server_context(name)
        self._cert = name

    def _listener_context(self, listener):
        # A listener's context picks, at each handshake, the context of the certificate
        # wanted now, and keeps the server name the client asked for.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.certs.cert(listener.cert or self._cert))

        def pick(ssl_object, server_name, _context):
            ssl_object.korvane_sni = server_name
            with self._cond:
                self._handshakes.append((time.monotonic(), server_name))
                self._cond.notify_all()
            ssl_object.context = self.certs.server_context(listener.cert or self._cert)

        context.sni_callback = pick
        return context

    # --- the record -----------------------------------------------------------------------

    def handshakes(self):
        """(time, server name) of every TLS client hello so far, whether or not the handshake
        went on to succeed: a client that rejects the certificate still leaves one here."""
        with self._cond:
            return list(self._handshakes)

    def requests(self, path=None, method=None):
        """Requests received so far, oldest first; only those on `path` / `method` if given."""
        with self._cond:
            return [r for r in self._requests if self._selects(r, path, method)]

    def wait_for_requests(self, path=None, count=1, timeout=DEFAULT_TIMEOUT, method=None):
        """Waits until `count` requests on `path` arrived; returns the first `count`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._requests if self._selects(r, path, method)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n".join(f"  {r.method} {r.target}" for r in self._requests)
                    raise AssertionError(
                        f"{count} request(s) to {path or 'any path'} expected within "
                        f"{timeout}s, got {len(found)}; all requests:\n{seen or '  (none)'}"
                    )
                self._cond.wait(left)

    def wait_for_request(self, path=None, count=1, timeout=DEFAULT_TIMEOUT, method=None):
        """The `count`-th request on `path`, waiting for it until `timeout`."""
        return self.wait_for_requests(path, count, timeout, method)[count - 1]

    @staticmethod
    def _selects(record, path, method):
        return (path is None or record.path == path) and (
            method is None or record.method == method
        )

    # --- scripting ------------------------------------------------------------------------

    def script(
        self, path, status=None, body=None, headers=None, hold=False, times=None, method=None,
        drop=False, cut_after=None,
    ):
        """Scripts the replies on `path` (and `method`, any when None), overriding the default.

        A reply with `times=n` answers the next n matching requests; such replies are used in
        the order scripted. A reply with `times=None` is sticky: it answers every request once
        the counted ones are used up, until another sticky reply for the same path and method
        replaces it or `clear_script` removes it.

        `status=None` answers with the path's default reply (plus `headers`); otherwise `body`
        is sent: bytes as is, str as UTF-8 text, anything else as JSON, None as nothing.
        `headers`: a dict or a list of (name, value), added to the reply. `hold=True`: the request stays open, unanswered, until
        `release()` (then it gets this reply) or the client goes away. `drop=True`: the
        connection is closed without an answer. `cut_after=n`: the head announces the whole
        body in Content-Length, but the connection closes after its first n bytes.
        """
        entry = _Script(path, method, status, body, headers, hold, drop, times, cut_after)
        with self._cond:
            if times is None:
                self._scripts = [
                    s for s in self._scripts
                    if not (s.times is None and s.path == path and s.method == method)
                ]
            self._scripts.append(entry)

    def clear_script(self, path=None):
        """Removes the scripted replies of `path` (of every path when None)."""
        with self._cond:
            self._scripts = [s for s in self._scripts if path is not None and s.path != path]

    def release(self, path=None):
        """Lets the held requests (of `path`, or all) go on to their scripted reply."""
        loop = self._loop

        def wake():
            for record, event in self._held:
                if path is None or record.path == path:
                    event.set()

        loop.call_soon_threadsafe(wake)

    def held(self, path=None):
        """Requests held open right now."""
        with self._cond:
            return [r for r, _ in self._held if path is None or r.path == path]

    def _take_script(self, record):
        """The scripted reply for `record`, if any; the caller holds self._cond."""
        counted = [s for s in self._scripts if s.times is not None and s.matches(record)]
        if counted:
            entry = counted[0]
            entry.times -= 1
            if entry.times <= 0:
                self._scripts.remove(entry)
            return entry
        sticky = [s for s in self._scripts if s.times is None and s.matches(record)]
        # A reply for this very method wins over one for any method.
        sticky.sort(key=lambda s: s.method is None)
        return sticky[0] if sticky else None

    # --- serving --------------------------------------------------------------------------

    def _connection_number(self, transport):
        if transport is None:
            return 0
        with self._cond:
            number = self._connections.get(transport)
            if number is None:
                self._connection_count += 1
                number = self._connections[transport] = self._connection_count
            return number

    async def _handle(self, request):
        facts = arrival(request)
        url = request.rel_url
        body = await request.read()
        record = Request(
            method=request.method,
            path=url.raw_path,
            query=url.raw_query_string,
            target=request.raw_path,
            body=body,
            connection=self._connection_number(request.transport),
            **facts,
        )
        # The record and, for a held request, its place among the held ones appear together.
        with self._cond:
            entry = self._take_script(record)
            record.scripted = entry is not None
            held = None
            if entry is not None and entry.hold and not entry.drop:
                held = (record, asyncio.Event())
                self._held.append(held)
            self._requests.append(record)
            self._cond.notify_all()
        if self.on_request is not None:
            self.on_request(record)

        if entry is not None and entry.drop:
            return self._drop(request, record, "dropped")
        if held is not None:
            outcome = await self._hold(request, held)
            if outcome != "released":
                return self._drop(request, record, outcome)
        if entry is None or entry.status is None:
            status, reply_body, _ = self._default_reply(record)
        else:
            status, reply_body = entry.status, entry.body
        headers = entry.headers if entry is not None else None

        data, content_type = _encode_body(reply_body)
        cut_after = entry.cut_after if entry is not None else None
        if cut_after is None:
            response = web.Response(status=status, body=data)
        else:
            response = web.StreamResponse(status=status)
            response.content_length = len(data)
        items = _header_items(headers)
        if content_type and not any(k.lower() == "content-type" for k, _ in items):
            response.headers["Content-Type"] = content_type
        for name, value in items:
            if name.lower() == "content-type":
                response.headers[name] = value
            else:
                response.headers.add(name, value)
        try:
            await response.prepare(request)
            if cut_after is not None:
                await response.write(data[:cut_after])
                return self._cut(request, record, status)
            await response.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            record._finish("client-gone")
            raise
        record._finish("answered", status)
        return response

    def _cut(self, request, record, status):
        transport = request.transport
        if transport is not None:
            # Unlike an abort, a close still sends what was written.
            transport.close()
        record._finish("cut", status)
        return web.Response(status=500)

    def _drop(self, request, record, outcome):
        transport = request.transport
        if transport is not None:
            transport.abort()
        record._finish(outcome)
        # Nothing can be written any more; aiohttp gives up on this response quietly.
        return web.Response(status=500)

    async def _hold(self, request, held):
        record, event = held
        try:
            while not event.is_set():
                transport = request.transport
                if transport is None or transport.is_closing():
                    record._finish("client-gone")
                    return "client-gone"
                try:
                    await asyncio.wait_for(event.wait(), 0.1)
                except asyncio.TimeoutError:
                    pass
            return "stopped" if self._stopping else "released"
        except asyncio.CancelledError:
            # The client closed the connection.
            record._finish("client-gone")
            raise
        finally:
            with self._cond:
                self._held.remove(held)

    # --- the default agent API ------------------------------------------------------------

    def _default_reply(self, record):
        if record.path == "/agent/authenticate":
            if record.method != "POST":
                return 405, {"message": "Method not allowed"}, None
            try:
                credentials = record.json()
            except ValueError:
                credentials = None
            if (
                isinstance(credentials, dict)
                and credentials.get("agentId") == self.agent_id
                and credentials.get("agentSecret") == self.agent_secret
            ):
                grant = {"channel": self.channel, "token": self.token}
                return 200, {"commandAndControlChannel": grant}, None
            return 401, INVALID_CREDENTIALS, None

        routes = {
            "/agent/authenticated/programs": ("GET", lambda: {"programs": self.programs}),
            "/agent/authenticated/web-socket-channels": ("GET", lambda: self.grants),
            "/agent/authenticated/programs/report-status": ("POST", dict),
            "/agent/authenticated/builds/add-log": ("POST", dict),
            "/agent/authenticated/builds/set-status/failed": ("POST", dict),
            "/agent/authenticated/builds/set-status/completed": ("POST", dict),
            LOCAL_STATE_PATH: ("POST", dict),
            CLOUD_LINK_CONFIG_PATH: ("GET", self._cloud_link_config),
            RELAY_NOTICE_PATH: ("POST", dict),
        }
        if record.path in routes:
            method, reply = routes[record.path]
            if record.method != method:
                return 405, {"message": "Method not allowed"}, None
            if (
                record.header("Agent-Id") != self.agent_id
                or record.header("Agent-Secret") != self.agent_secret
            ):
                return 401, INVALID_CREDENTIALS, None
            answer = reply()
            if isinstance(answer, tuple):
                return (*answer, None)
            return 200, answer, None
        return 404, {"message": "Not found"}, None

    def _cloud_link_config(self):
        config = self.wireguard_config
        if config is None:
            return 404, NO_CLOUD_LINK
        if isinstance(config, str):
            config = config.encode("utf-8")
        self.wireguard_served.append(config)
        return 200, {"wireguardConfigFile": base64.b64encode(config).decode("ascii")}
