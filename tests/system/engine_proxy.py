"""A unix socket in front of the test engine's, handed to the agent as its Docker socket. It
passes every byte on unchanged, and on the way it can cut the connections which carried a given
request (a followed log stream then breaks off in the middle, as when the engine goes away) and
stamps each request with the times its response began and last sent data (how long the engine
took, seen from the agent's side of the socket). It can also hold the responses to a given
request after their head, so that the agent waits inside the body (a pull's progress stream)
for as long as the test likes; such a connection still ends when the engine's end does. While
the engine is down, a connection is accepted and closed at once, as the agent would find a
socket that nobody serves."""

import re
import socket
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


class EngineProxy:
    """In front of `engine` (a DockerEnv); stands in for it where an agent is made with
    `docker=`, so the agent shares the engine's /opt/korvane."""

    def __init__(self, directory, engine):
        directory.mkdir(parents=True, exist_ok=True)
        self.socket_path = str(directory / "docker.sock")
        self.device_opt = engine.device_opt
        self._upstream = engine.socket_path
        self._lock = threading.Lock()
        # [client socket, engine socket, bytes the client sent, exchanges, response bytes
        # passed on (None once the link holds what comes after its head)]
        self._links = []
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
            link = [client, upstream, bytearray(), [], bytearray()]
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
                with self._lock:
                    if requests:
                        link[2] += data
                        # A request head starts a write; a body written on its own does not.
                        match = REQUEST_LINE.match(data)
                        if match:
                            exchange = Exchange(match[1].decode(), match[2].decode(), now)
                            link[3].append(exchange)
                            self._exchanges.append(exchange)
                    else:
                        if link[3]:
                            exchange = link[3][-1]
                            exchange.head = exchange.head or now
                            exchange.last = now
                        data = self._passed(link, data)
                if data:
                    sink.sendall(data)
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
        if link[4] is None:
            return b""
        if not any(marker in link[2] for marker in self._held):
            return data
        seen = len(link[4])
        link[4] += data
        end = link[4].find(b"\r\n\r\n")
        if end < 0:
            return data
        link[4] = None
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
