"""The test cloud's command-and-control broker: the WebSocket endpoint the agent subscribes to
after authenticating, modelled on a Pulsar WebSocket consumer.

It listens with TLS beside the agent API, on the cloud's loop thread, and takes any path. By
default it accepts only the subscription the cloud handed out:

    GET /<channel>/<10 letters or digits>?subscriptionType=Key_Shared&receiverQueueSize=50
        &token=<token, form-encoded>

Frames are recorded and written by the recording server of cloud.websocket: pings get a pong
only while `answer_pings` is on, a close from the client gets its close echoed.

A test drives it from its own thread: `deliver()` sends a command in a consumer envelope,
`send_ping()`, `close_connections()`, `drop_connections()`; `refuse`, `strict` and
`answer_pings` are read at each connection or frame. Every wait has a deadline.
"""

import base64
import datetime
import json
import re
import threading
import time
from dataclasses import dataclass
from typing import Optional

from .timeouts import DEFAULT_TIMEOUT
from .websocket import (
    Attempt, Connection, WebSocketServer, path_of, refusal_status, upgrade_refusal,
)

DEFAULT_BROKER_PORT = 8444
SUBSCRIPTION = re.compile(r"[A-Za-z0-9]{10}")


def subscription_query(token):
    """The query pairs a subscription must carry, in order."""
    return [("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"), ("token", token)]


def publish_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


@dataclass(eq=False)
class BrokerAttempt(Attempt):
    """An attempt with the subscription name it asked for."""

    subscription: Optional[str] = None  # the path after "/<channel>/", else its last segment


@dataclass(eq=False)
class BrokerConnection(Connection):
    """An accepted subscription; see Connection for its outcomes ("broker-close", ...)."""

    @property
    def subscription(self):
        return self.attempt.subscription


class Ack(dict):
    """An acknowledgement the client sent: its JSON object, plus the frame it came in."""

    def __init__(self, parsed, frame):
        super().__init__(parsed)
        self.frame = frame

    @property
    def message_id(self):
        return self.get("messageId")


class Broker(WebSocketServer):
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

    role = "broker"
    connection_class = BrokerConnection

    def __init__(self, cloud, host, port, strict=True):
        super().__init__(cloud, [(host, port, True)])
        self.host = host
        self.port = port
        self.strict = strict
        self.refuse = False
        self.answer_pings = True
        self._message_count = 0
        self._count_lock = threading.Lock()

    def _new_attempt(self, **fields):
        path = fields["path"]
        prefix = path_of(self.cloud.channel) + "/"
        subscription = path[len(prefix):] if path.startswith(prefix) else path.rsplit("/", 1)[-1]
        return BrokerAttempt(subscription=subscription, **fields)

    def _refusal(self, attempt, request):
        status = refusal_status(self.refuse)
        if status is not None:
            return status, "refused"
        if self.strict:
            prefix = path_of(self.cloud.channel) + "/"
            if not (
                attempt.path.startswith(prefix)
                and SUBSCRIPTION.fullmatch(attempt.path[len(prefix):])
            ):
                return 403, f"path is not {prefix}<10 letters or digits>"
            if attempt.query_pairs != subscription_query(self.cloud.token):
                return 403, "query is not the subscription's"
        return upgrade_refusal(request)

    def _answers_pings(self, connection):
        return self.answer_pings

    # --- acknowledgements ---------------------------------------------------------------------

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

    def wait_for_ack(self, message_id, timeout=DEFAULT_TIMEOUT, connection=None):
        """The text frame acknowledging `message_id` (its "messageId"); compare its payload
        for the exact bytes."""

        return self._wait(lambda: self._ack_of(message_id, connection), timeout,
                          lambda: f"an ack of {message_id!r}")

    def _ack_of(self, message_id, connection):
        for frame, parsed in self._acks(connection):
            if parsed.get("messageId") == message_id:
                return frame
        return None

    # --- commands -----------------------------------------------------------------------------

    def next_message_id(self):
        with self._count_lock:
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

    def deliver_until_acked(self, payload, timeout=DEFAULT_TIMEOUT):
        """Delivers `payload` as Pulsar does to a consumer that reconnects: when the connection
        it went to ends before the client acknowledged it, again on the next one, with the same
        message id and the redelivery count raised. Returns the message id once acknowledged."""
        deadline = time.monotonic() + timeout
        message_id = self.next_message_id()
        redeliveries = 0
        while True:
            connection = self._wait(lambda: self.current, deadline - time.monotonic(),
                                    lambda: "a live connection")
            self.deliver(payload, message_id=message_id, connection=connection,
                         redelivery_count=redeliveries)

            def outcome(connection=connection):
                if self._ack_of(message_id, connection) is not None:
                    return "acked"
                return None if connection.live else "ended"

            if self._wait(outcome, deadline - time.monotonic(),
                          lambda: f"an ack of {message_id!r}") == "acked":
                return message_id
            redeliveries += 1

    def deliver(self, payload=None, message_id=None, extra=True, raw=None, connection=None,
                properties=None, redelivery_count=0):
        """Sends a command to `connection` (the latest live one when None) in a consumer
        envelope and returns its message id. `raw`: sends that text frame as it is (bytes: a
        binary frame) instead, and returns `message_id`."""
        if raw is not None:
            if isinstance(raw, str):
                self.send_text(raw, connection)
            else:
                self.send_binary(bytes(raw), connection)
            return message_id
        message_id, text = self.envelope(
            payload, message_id, extra, properties, redelivery_count
        )
        self.send_text(text, connection)
        return message_id
