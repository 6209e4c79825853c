"""Clients of the agent's local web server on 127.0.0.1:80 of the test's network namespace: raw
HTTP/1.1 over a socket, where every header that comes back counts, and HTTP/2 with prior
knowledge through curl. Both give a Reply with the header names in lower case. Clients that
keep their connection and ask again and again, over either protocol, and h2load for a crowd of
HTTP/2 requests. And the agent that serves them, online or not."""

import re
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

from cloud import DEFAULT_TIMEOUT
from cloud.cloud import INVALID_CREDENTIALS
from cloud.fixtures import listening
from conftest import VALID_CONFIG

HOST = "127.0.0.1"
PORT = 80

# Headers an HTTP server writes by itself to frame a message; anything beyond them and the one
# "Content-Type" would be a header of the program's own.
FRAMING = {"content-length", "connection", "keep-alive", "transfer-encoding"}


@dataclass
class Reply:
    status: int
    headers: list = field(default_factory=list)  # (lower-case name, value), in order
    body: bytes = b""

    def names(self):
        return [name for name, _ in self.headers]

    def own_headers(self):
        """The headers beyond the server's framing ones, as a dict."""
        own = [(name, value) for name, value in self.headers if name not in FRAMING]
        assert len({name for name, _ in own}) == len(own), f"a header twice: {self.headers}"
        return dict(own)


def wait_for_server(agent, timeout=DEFAULT_TIMEOUT):
    """Waits until the agent listens on port 80 (in the test's namespace, which it shares)."""
    deadline = time.monotonic() + timeout
    while not listening(PORT, "0.0.0.0"):
        assert agent.running(), "the agent ended before it listened on port 80"
        assert time.monotonic() < deadline, f"nothing listened on port {PORT} within {timeout}s"
        time.sleep(0.1)


AUTHENTICATE = "/agent/authenticate"
ONLINE = "Transitioning from autonomous mode to online mode."


def agent_on(make_agent, cloud, *, online, config=None, docker=None, env=None):
    """An agent serving on port 80 (with the harness's valid configuration unless `config`).
    Offline: the cloud refuses its identity, which keeps the mode Autonomous; online: it waits
    for the change to Online."""
    if not online:
        cloud.script(AUTHENTICATE, status=401, body=INVALID_CREDENTIALS)
    agent = make_agent(env=env, docker=docker)
    agent.write_config(VALID_CONFIG if config is None else config)
    agent.start()
    wait_for_server(agent)
    if online:
        agent.wait_for_message(ONLINE)
    else:
        cloud.wait_for_request(AUTHENTICATE)
    return agent


def connect(timeout=DEFAULT_TIMEOUT):
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def request_bytes(method, target, body=b"", headers=()):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {HOST}", *headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class _Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError(f"connection closed; so far {self.buffer[:200]!r}")
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            self.more()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def exactly(self, count):
        while len(self.buffer) < count:
            self.more()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def rest(self):
        while True:
            try:
                self.more()
            except EOFError:
                return self.buffer


def read_reply(sock):
    """One HTTP/1.1 response from `sock`: by Content-Length, chunks, or up to the close."""
    reader = _Reader(sock)
    version, status, *_ = reader.line().split(" ", 2)
    assert version == "HTTP/1.1", f"status line of {version!r}"
    headers = []
    while line := reader.line():
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    reply = Reply(int(status), headers)
    fields = dict(headers)
    if "content-length" in fields:
        reply.body = reader.exactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        while size := int(reader.line().split(";")[0], 16):
            reply.body += reader.exactly(size)
            reader.line()
        while reader.line():
            pass
    else:
        reply.body = reader.rest()
    return reply


def http1(method, target, body=b"", timeout=DEFAULT_TIMEOUT):
    """One request on a connection of its own."""
    with connect(timeout) as sock:
        sock.sendall(request_bytes(method, target, body))
        return read_reply(sock)


def http2(method, target, body=b"", timeout=DEFAULT_TIMEOUT):
    """One request through curl speaking HTTP/2 from the first byte (prior knowledge)."""
    command = ["curl", "-sS", "-i", "--http2-prior-knowledge", "--max-time", str(int(timeout)),
               "-X", method]
    if body:
        command += ["--data-binary", "@-"]
    completed = subprocess.run(
        [*command, f"http://{HOST}:{PORT}{target}"], input=body, capture_output=True,
        timeout=2 * timeout,
    )
    assert completed.returncode == 0, f"curl exited {completed.returncode}: {completed.stderr}"
    return parse_curl(completed.stdout)


def http2_upload_status(target, body, timeout=DEFAULT_TIMEOUT):
    """The status of a POST of `body` over HTTP/2 through nghttp. curl 7.88 stalls when the
    answer is complete before its upload is (which is how this server answers), so a large
    body goes through nghttp instead."""
    with tempfile.NamedTemporaryFile() as upload:
        upload.write(body)
        upload.flush()
        completed = subprocess.run(
            ["nghttp", "-v", "-t", str(int(timeout)), "-d", upload.name,
             f"http://{HOST}:{PORT}{target}"],
            capture_output=True, timeout=2 * timeout,
        )
    assert completed.returncode == 0, f"nghttp exited {completed.returncode}: {completed.stderr}"
    found = re.search(rb"recv \(stream_id=\d+\) :status: (\d+)", completed.stdout)
    assert found, "nghttp saw no status"
    return int(found.group(1))


def parse_curl(output):
    head, _, body = output.partition(b"\r\n\r\n")
    status_line, *lines = head.decode("latin-1").split("\r\n")
    version, status = status_line.split()[:2]
    assert version == "HTTP/2", f"curl did not speak HTTP/2: {status_line!r}"
    headers = []
    for line in lines:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return Reply(int(status), headers, body)


def http2_process(method, target):
    """An HTTP/2 request left running; read it with `parse_curl(process.communicate()[0])`."""
    return subprocess.Popen(
        ["curl", "-sS", "-i", "--http2-prior-knowledge", "-X", method,
         f"http://{HOST}:{PORT}{target}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )


CLIENTS = {"http1": http1, "http2": http2}


@dataclass
class LoadResult:
    """What h2load reports of a run: requests done, by status class, and the bytes of the
    bodies that came back."""
    done: int
    succeeded: int
    statuses: dict  # "2xx" and the like: count
    data_bytes: int
    output: str


def h2load(target, requests, connections, streams, timeout=DEFAULT_TIMEOUT):
    """`requests` requests for `target` over `connections` HTTP/2 connections (prior knowledge)
    of `streams` concurrent streams each, through h2load."""
    completed = subprocess.run(
        ["h2load", "-n", str(requests), "-c", str(connections), "-m", str(streams),
         f"http://{HOST}:{PORT}{target}"],
        capture_output=True, text=True, timeout=timeout,
    )
    out = completed.stdout + completed.stderr
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
    statuses = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    traffic = re.search(r"traffic: .* \((\d+)\) data", out)
    assert done and statuses and traffic, f"h2load exited {completed.returncode}: {out}"
    return LoadResult(
        int(done.group(1)), int(done.group(2)),
        dict(zip(("2xx", "3xx", "4xx", "5xx"), (int(n) for n in statuses.groups()))),
        int(traffic.group(1)), out)


def _http2_frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big")
            + payload)


# The preface, then SETTINGS and a connection WINDOW_UPDATE so large that flow control never
# holds an answer back.
HTTP2_WIDE_OPENING = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                      + _http2_frame(4, 0, 0, (4).to_bytes(2, "big") + (2**31 - 1).to_bytes(4, "big"))
                      + _http2_frame(8, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big")))
END_STREAM = 0x1


class Http1Connection:
    """One kept-alive HTTP/1.1 connection; a request whose connection the server closed raises
    EOFError or ConnectionError."""

    def __init__(self, timeout=DEFAULT_TIMEOUT):
        self.sock = connect(timeout)

    def get(self, target):
        self.sock.sendall(request_bytes("GET", target))
        return read_reply(self.sock)

    def close(self):
        self.sock.close()


class Http2Connection:
    """One HTTP/2 connection (prior knowledge) with one request at a time, framed here: a
    request whose connection the server closed, or sent a GOAWAY on, raises EOFError or
    ConnectionError. Its reply's status is 200 or, for any other, None."""

    def __init__(self, timeout=DEFAULT_TIMEOUT):
        self.sock = connect(timeout)
        self.sock.sendall(HTTP2_WIDE_OPENING)
        self.reader = _Reader(self.sock)
        self.next_stream = 1

    def get(self, target):
        stream, self.next_stream = self.next_stream, self.next_stream + 2
        authority = HOST.encode()
        # HPACK: :method GET, :scheme http, :path and :authority as literals.
        block = (b"\x82\x86\x44" + bytes([len(target)]) + target.encode()
                 + b"\x41" + bytes([len(authority)]) + authority)
        self.sock.sendall(_http2_frame(1, 0x4 | END_STREAM, stream, block))
        reply = Reply(0)
        while True:
            head = self.reader.exactly(9)
            length, kind, flags = int.from_bytes(head[:3], "big"), head[3], head[4]
            on = int.from_bytes(head[5:], "big") & 0x7FFFFFFF
            payload = self.reader.exactly(length)
            if kind == 4 and not flags & 0x1:
                self.sock.sendall(_http2_frame(4, 0x1, 0))
            elif kind == 7:
                raise EOFError("GOAWAY")
            elif kind == 3 and on == stream:
                raise EOFError("RST_STREAM")
            elif kind == 1 and on == stream:
                # A status of 200 is the static table's entry 8.
                reply.status = 200 if payload[:1] == b"\x88" else None
            elif kind == 0 and on == stream:
                reply.body += payload
            if on == stream and kind in (0, 1) and flags & END_STREAM:
                return reply

    def close(self):
        self.sock.close()


KEPT_CONNECTIONS = {"http1": Http1Connection, "http2": Http2Connection}


class Poller(threading.Thread):
    """A client that keeps one connection and asks for `target` on it every `period` seconds
    until `stop` is set, as the device page polls. When the server has closed its connection
    it connects again and asks once more, as a browser does. `replies` are the answers,
    `error` what ended it otherwise."""

    def __init__(self, protocol, target, period, stop):
        super().__init__(daemon=True)
        self.connection_type = KEPT_CONNECTIONS[protocol]
        self.target, self.period, self.stop = target, period, stop
        self.replies = []
        self.reconnects = 0
        self.error = None

    def run(self):
        connection = None
        due = time.monotonic()
        try:
            while not self.stop.is_set():
                if connection is None:
                    connection = self.connection_type()
                try:
                    reply = connection.get(self.target)
                except (EOFError, ConnectionError):
                    connection.close()
                    connection = None
                    self.reconnects += 1
                    continue
                self.replies.append(reply)
                due += self.period
                self.stop.wait(max(0.0, due - time.monotonic()))
        except Exception as error:  # noqa: BLE001 - the test reports it
            self.error = error
        finally:
            if connection is not None:
                connection.close()
