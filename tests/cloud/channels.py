"""The test cloud's program-log channel endpoints: the WebSocket URLs the cloud grants an agent
for its program logs.

One server listens on a plain port (ws://127.0.0.1:8445) and on a TLS port with the cloud's
certificate (wss://localhost:8446), on the cloud's loop thread, and accepts any path. A channel
is its request path: `channels.channel(name)` is the channel a grant for `name` points at, with
its own record (connections, frames) and its own settings, read as things happen:
  answer_pings  whether a client's ping gets its pong (default True)
  refuse        False, True (403) or a status: refuse new connections on this path so
  reading       whether the server reads what the client sends (default True); while False,
                the channel's connections, new ones too once upgraded, leave it in the kernel,
                whose buffers fill until the client can write no more
  ping_every    seconds: the server pings each connection opened while it is set that often
                (default None, no pings)

A test sends on a channel's live connection (`send_text`, the acknowledgement, or
`send_binary`), drops it (`drop_connections`, no close frame) and waits, with a deadline, for a
connection, for frames of a kind, for a connection's end.
"""

from .websocket import RecordView, WebSocketServer, path_of, refusal_status, upgrade_refusal

DEFAULT_CHANNEL_PORT = 8445
DEFAULT_CHANNEL_TLS_PORT = 8446
PROGRAM_LOG_CHANNEL = "program-log-channel"
# The TLS port is reached by the name in the test certificate, as the broker's is.
TLS_HOST = "localhost"


def channel_url(name, secure=False, host="127.0.0.1", port=None):
    """The URL of channel `name` on the plain (or, when `secure`, the TLS) port."""
    if secure:
        return f"wss://{TLS_HOST}:{port or DEFAULT_CHANNEL_TLS_PORT}{path_of(name)}"
    return f"ws://{host}:{port or DEFAULT_CHANNEL_PORT}{path_of(name)}"


def grant(name, program_id, secure=False, type=PROGRAM_LOG_CHANNEL, url=None):  # noqa: A002
    """One entry of the cloud's channel grants, for the default ports unless `url` is given."""
    return {
        "url": channel_url(name, secure) if url is None else url,
        "channelName": name,
        "channelType": {"type": type, "programId": program_id},
    }


class Channel(RecordView):
    """The record and the settings of one channel path."""

    def __init__(self, server, path):
        self._server = server
        self.path = path
        self.answer_pings = True
        self.refuse = False
        self.ping_every = None
        self._reading = True

    @property
    def reading(self):
        return self._reading

    @reading.setter
    def reading(self, reading):
        self._server._call(self._server._set_reading, self, bool(reading))

    def _holds(self, attempt):
        return attempt.path == self.path

    def __repr__(self):
        return f"Channel({self.path!r})"


class ChannelServer(WebSocketServer):
    """The channel endpoints of one TestCloud (`cloud.channels`); the cloud starts and stops
    them. `port` and `tls_port` are the plain and TLS ports (None: not served). As a record
    view it covers every channel at once."""

    def __init__(self, cloud, host, port=DEFAULT_CHANNEL_PORT, tls_port=DEFAULT_CHANNEL_TLS_PORT):
        listeners = [(host, p, tls) for p, tls in ((port, False), (tls_port, True)) if p]
        super().__init__(cloud, listeners)
        self.host = host
        self.port = port
        self.tls_port = tls_port
        self._channels = {}  # path -> Channel, in order of first mention

    def channel(self, name=None, path=None):
        """The channel that a grant for `name` points at, or the one on the raw request path
        `path` (a grant with a URL of its own)."""
        if (name is None) == (path is None):
            raise ValueError("give either a channel name or a path")
        if path is None:
            path = path_of(name)
        with self._cond:
            found = self._channels.get(path)
            if found is None:
                found = self._channels[path] = Channel(self, path)
            return found

    __getitem__ = channel

    def channels(self):
        """Every channel mentioned so far, by a test or a request, in that order."""
        with self._cond:
            return list(self._channels.values())

    def url(self, name, secure=False):
        return channel_url(
            name, secure, self.host, self.tls_port if secure else self.port
        )

    def grant(self, name, program_id, secure=False, type=PROGRAM_LOG_CHANNEL,  # noqa: A002
              url=None):
        """A grant (see grant()) pointing at these endpoints' own ports."""
        return grant(name, program_id, secure, type, self.url(name, secure) if url is None else url)

    def _refusal(self, attempt, request):
        status = refusal_status(self.channel(path=attempt.path).refuse)
        if status is not None:
            return status, "refused"
        return upgrade_refusal(request)

    def _answers_pings(self, connection):
        return self.channel(path=connection.path).answer_pings

    # On the cloud's loop.

    def _set_reading(self, channel, reading):
        channel._reading = reading
        for connection in channel.live():
            self._apply_reading(connection, reading)

    @staticmethod
    def _apply_reading(connection, reading):
        transport = connection._transport
        if transport is None or transport.is_closing():
            return
        if reading:
            transport.resume_reading()
        else:
            transport.pause_reading()

    def _opened(self, connection):
        channel = self.channel(path=connection.path)
        if not channel.reading:
            self._apply_reading(connection, False)
        if channel.ping_every:
            self._ping_later(connection, channel.ping_every)

    def _ping_later(self, connection, every):
        def ping():
            if connection.live and self._write(connection, 9, b""):
                self._ping_later(connection, every)

        connection._ping_timer = self._loop.call_later(every, ping)
