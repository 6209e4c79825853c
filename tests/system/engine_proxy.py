"""A unix socket in front of the test engine's, handed to the agent as its Docker socket. It
passes every byte on unchanged, and on the way it can cut the connections which carried a given
request (a followed log stream then breaks off in the middle, as when the engine goes away),
rewrite the replies to requests it is told of (cut short or spoilt, as a failing engine would
give them), and stamps each request with the times its response began and last sent data (how
long the engine took, seen from the agent's side of the socket). It can also hold the responses
to a given request after their head, so that the agent waits inside the body (a pull's progress
stream) for as long as the test likes; such a connection still ends when the engine's end does.
While the engine is down, a connection is accepted and closed at once, as the agent would find a
socket that nobody serves. A stub engine beside it answers every request with one fixed
listing."""

import http.server
import json
import re
import socket
import socketserver
import threading
import time
from dataclasses import dataclass
from typing import Optional

REQUEST_LINE = re.compile(rb"^([A-Z]+) (\S+) HTTP/1\.[01]\r\n")


@dataclass
class Exchange:
    """One request through the proxy (time.monotonic() stamps)."""

    method: str
    target: str
    sent: float  # its head reached the proxy
    head: Optional[float] = None  # the first byte of its response
    last: Optional[float] = None  # the last byte of its response so far
    ended: Optional[float] = None  # the engine's end of its connection closed


class Rewrite:
    """What becomes of the reply to the next `times` requests whose head holds `marker`: the
    reply's bytes pass through `change(data, offset)` (offset: where `data` begins in the
    reply), which gives (the bytes to send instead, whether to end the connection after
    them)."""

    def __init__(self, marker, change, times=1):
        self.marker = marker
        self.change = change
        self.times = times


def cut_after(count):
    """A change that passes the first `count` bytes of a reply and then ends the connection."""
    return lambda data, offset: (data[:max(0, count - offset)], offset + len(data) >= count)


def body_cut_after(count):
    """A change that passes a reply's head and `count` bytes after it, then ends the
    connection (the head comes in the reply's first piece, as the engine writes it)."""
    end = []

    def change(data, offset):
        if offset == 0:
            end.append(data.index(b"\r\n\r\n") + 4 + count)
        return cut_after(end[0])(data, offset)

    return change


def replaced_by(reply, end=False):
    """A change that sends `reply` in place of the engine's whole reply; with `end`, the
    connection ends after it."""
    return lambda data, offset: (reply if offset == 0 else b"", end)


class EngineProxy:
    """In front of `engine` (a DockerEnv); stands in for it where an agent is made with
    `docker=`, so the agent shares the engine's /opt/korvane."""

    def __init__(self, directory, engine):
        directory.mkdir(parents=True, exist_ok=True)
        self.socket_path = str(directory / "docker.sock")
        self.device_opt = engine.device_opt
        self.password = engine.password  # the registry's, which the agent must never log
        self._upstream = engine.socket_path
        self._lock = threading.Lock()
        # [client socket, engine socket, bytes the client sent, exchanges, [the rewrite of the
        # reply under way, its offset], response bytes passed on (None once the link holds what
        # comes after its head)]
        self._links = []
        self._rewrites = []
        self._exchanges = []
        self._held = []  # markers of the requests whose responses are held
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket_path)
        self._listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                upstream.connect(self._upstream)
            except OSError:
                upstream.close()
                client.close()
                continue
            link = [client, upstream, bytearray(), [], [None, 0], bytearray()]
            with self._lock:
                self._links.append(link)
            threading.Thread(target=self._pump, args=(client, upstream, link, True),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, link, False),
                             daemon=True).start()

    def _pump(self, source, sink, link, requests):
        try:
            while data := source.recv(65536):
                now = time.monotonic()
                ending = False
                with self._lock:
                    if requests:
                        link[2] += data
                        # A request head starts a write; a body written on its own does not.
                        match = REQUEST_LINE.match(data)
                        if match:
                            exchange = Exchange(match[1].decode(), match[2].decode(), now)
                            link[3].append(exchange)
                            self._exchanges.append(exchange)
                            link[4] = [self._take_rewrite(data), 0]
                    else:
                        if link[3]:
                            exchange = link[3][-1]
                            exchange.head = exchange.head or now
                            exchange.last = now
                        rewrite, offset = link[4]
                        if rewrite is not None:
                            link[4][1] += len(data)
                            data, ending = rewrite.change(data, offset)
                        data = self._passed(link, data)
                if data:
                    sink.sendall(data)
                if ending:
                    break
        except OSError:
            pass
        if not requests:
            with self._lock:
                for exchange in link[3]:
                    exchange.ended = exchange.ended or time.monotonic()
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _passed(self, link, data):
        """What of a response's bytes goes on to the client (under the lock)."""
        if link[5] is None:
            return b""
        if not any(marker in link[2] for marker in self._held):
            return data
        seen = len(link[5])
        link[5] += data
        end = link[5].find(b"\r\n\r\n")
        if end < 0:
            return data
        link[5] = None
        return data[:max(0, end + 4 - seen)]

    def hold(self, marker):
        """From now on, the responses on connections whose requests hold `marker` stop after
        their head; the rest is never passed on."""
        with self._lock:
            self._held.append(marker)

    def release(self, marker):
        """Connections made from now on pass their responses on whole again."""
        with self._lock:
            self._held.remove(marker)

    def rewrite(self, marker, change, times=1):
        """Rewrites the replies to the next `times` requests whose head holds `marker` (bytes)
        through `change` (see Rewrite)."""
        with self._lock:
            self._rewrites.append(Rewrite(marker, change, times))

    def rewrites_left(self):
        with self._lock:
            return sum(rewrite.times for rewrite in self._rewrites)

    def _take_rewrite(self, head):
        """The rewrite for a request head, counted off; the caller holds the lock."""
        for rewrite in self._rewrites:
            if rewrite.marker in head:
                rewrite.times -= 1
                if rewrite.times <= 0:
                    self._rewrites.remove(rewrite)
                return rewrite
        return None

    def cut(self, marker):
        """Ends, without a word, every connection whose requests held `marker`; their count."""
        with self._lock:
            chosen = [link for link in self._links if marker in link[2]]
        for client, upstream, *_ in chosen:
            for end in (client, upstream):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return len(chosen)

    def exchange(self, since, method, fragment):
        """The first request sent at or after `since` with `method` whose target holds
        `fragment`."""
        with self._lock:
            for exchange in self._exchanges:
                if (exchange.sent >= since and exchange.method == method
                        and fragment in exchange.target):
                    return exchange
        raise LookupError(f"no {method} request for ...{fragment}... since {since}")

    def close(self):
        # A close alone would leave the socket listening under the thread blocked in accept().
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self.cut(b"")


class StubEngine(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """Answers the container listing with a fixed body, for summaries the real Engine never
    gives (labels null, no names)."""

    daemon_threads = True

    def __init__(self, path, listing):
        body = json.dumps(listing).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(str(path), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()
