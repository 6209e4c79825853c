"""Debian's headless Chromium for the device page's tests, driven by tests/browser/page.mjs
(playwright-core).

One browser serves every test of a pytest process: starting Chromium is the dearest step of a
browser test, and on a busy machine it alone can take minutes. Each run gets a new context of
that browser, so no cookie, storage or cache carries over between tests.

The browser stays in the network namespace it was started in, while every test has a namespace
of its own with its agent on 127.0.0.1:80. A context's connections, 127.0.0.1's included, go
through a SOCKS5 proxy of this process: it listens where the browser runs and connects out
from the namespace of the test it serves, so the page sees the test's agent at the address a
device's browser would use."""

import json
import os
import queue
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
from contextlib import contextmanager
from pathlib import Path

import pytest

from cloud import DEFAULT_TIMEOUT

BROWSER = Path(__file__).resolve().parents[2] / "tests" / "browser"


def _read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("the browser closed its proxy connection in the handshake")
        data += chunk
    return data


class SocksBridge:
    """A SOCKS5 proxy (no authentication, CONNECT only) listening on 127.0.0.1 of the namespace
    it was made in; `serving()` connects out from the namespace of the caller's thread."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = "socks5://127.0.0.1:%d" % self.listener.getsockname()[1]
        # Where the listener is: the browser must run there too.
        self.namespace = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)

    def close(self):
        self.listener.close()
        os.close(self.namespace)

    @contextmanager
    def serving(self):
        """Relays the browser's connections while the block runs; threads started on the
        test's main thread inherit its namespace. Every relay has ended when it exits."""
        stop = threading.Event()
        relays = []
        open_sockets = set()
        lock = threading.Lock()

        def accept():
            while not stop.is_set():
                ready, _, _ = select.select([self.listener], [], [], 0.1)
                if not ready:
                    continue
                client, _ = self.listener.accept()
                relay = threading.Thread(target=self._relay, name="browser-bridge",
                                         args=(client, stop, open_sockets, lock))
                relay.start()
                relays.append(relay)

        acceptor = threading.Thread(target=accept, name="browser-bridge")
        acceptor.start()
        try:
            yield self.url
        finally:
            stop.set()
            acceptor.join()
            with lock:
                for sock in open_sockets:
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            for relay in relays:
                relay.join()

    @staticmethod
    def _relay(client, stop, open_sockets, lock):
        upstream = None
        with lock:
            open_sockets.add(client)
        try:
            client.settimeout(DEFAULT_TIMEOUT)
            _, methods = _read_exactly(client, 2)
            _read_exactly(client, methods)
            client.sendall(b"\x05\x00")
            _, command, _, kind = _read_exactly(client, 4)
            if kind == 1:
                host = socket.inet_ntoa(_read_exactly(client, 4))
            elif kind == 3:
                host = _read_exactly(client, _read_exactly(client, 1)[0]).decode()
            elif kind == 4:
                host = socket.inet_ntop(socket.AF_INET6, _read_exactly(client, 16))
            else:
                return
            (port,) = struct.unpack(">H", _read_exactly(client, 2))
            if command != 1:
                client.sendall(b"\x05\x07\x00\x01" + bytes(6))  # command not supported
                return
            try:
                upstream = socket.create_connection((host, port), timeout=DEFAULT_TIMEOUT)
            except OSError:
                client.sendall(b"\x05\x05\x00\x01" + bytes(6))  # connection refused
                return
            with lock:
                open_sockets.add(upstream)
            client.sendall(b"\x05\x00\x00\x01" + bytes(6))
            client.setblocking(False)
            upstream.setblocking(False)
            SocksBridge._copy(client, upstream, stop)
        except (OSError, ConnectionError, ValueError):
            pass
        finally:
            with lock:
                for sock in (client, upstream):
                    if sock is not None:
                        open_sockets.discard(sock)
                        sock.close()

    @staticmethod
    def _copy(one, other, stop):
        """Both directions until both have ended; an end is passed on as a half close."""
        peer = {one: other, other: one}
        reading = {one, other}
        while reading and not stop.is_set():
            ready, _, _ = select.select(list(reading), [], [], 0.1)
            for sock in ready:
                data = sock.recv(65536)
                if data:
                    peer[sock].setblocking(True)
                    peer[sock].sendall(data)
                    peer[sock].setblocking(False)
                else:
                    reading.discard(sock)
                    peer[sock].shutdown(socket.SHUT_WR)


class BrowserHost:
    """page.mjs with its one Chromium, started on the first run and again after one ended, in
    the network namespace `namespace` (a descriptor) whatever namespace the caller is in."""

    def __init__(self, namespace):
        self.namespace = namespace
        self.process = None
        self.answers = None
        self.errors = None

    def _start(self):
        if not (BROWSER / "node_modules" / "playwright-core").is_dir():
            pytest.fail(f"playwright-core is not installed: run `npm ci` in {BROWSER}")
        node = shutil.which("node")
        assert node, "node is not installed"
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["nsenter", f"--net=/proc/self/fd/{self.namespace}", "--",
             node, str(BROWSER / "page.mjs"), str(int(DEFAULT_TIMEOUT * 1000))],
            cwd=BROWSER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
            text=True, pass_fds=(self.namespace,),
        )
        self.answers = queue.Queue()
        threading.Thread(target=self._read, args=(self.process.stdout, self.answers),
                         name="browser-host", daemon=True).start()
        ready = self._answer(2 * DEFAULT_TIMEOUT, "start Chromium")
        assert ready == {"ready": True}, ready

    @staticmethod
    def _read(stream, answers):
        for line in stream:
            answers.put(line)
        answers.put(None)

    def _answer(self, timeout, what):
        try:
            line = self.answers.get(timeout=timeout)
        except queue.Empty:
            self.stop()
            pytest.fail(f"page.mjs did not {what} within {timeout}s:\n{self._stderr()}")
        if line is None:
            self.process.wait()
            pytest.fail(f"page.mjs ended ({self.process.returncode}) before it could {what}:\n"
                        f"{self._stderr()}")
        return json.loads(line)

    def _stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", "replace")

    def run(self, run):
        if self.process is None or self.process.poll() is not None:
            self._start()
        self.process.stdin.write(json.dumps(run) + "\n")
        self.process.stdin.flush()
        answer = self._answer(4 * DEFAULT_TIMEOUT, f"run {run['scenario']}")
        assert "error" not in answer, f"page.mjs {run['scenario']} failed:\n{answer['error']}"
        return answer["observed"]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="session")
def _browser_host():
    bridge = SocksBridge()
    host = BrowserHost(bridge.namespace)
    yield bridge, host
    host.stop()
    bridge.close()


@pytest.fixture
def browser(network_namespace, _browser_host):
    """Runs a page.mjs scenario in a new context of the session's Chromium, against this test's
    namespace: browser(scenario, url, device=..., viewport=(WIDTH, HEIGHT), storage={...},
    screenshot=PATH, wait_texts=[...]) returns what the scenario observed."""
    bridge, host = _browser_host
    with bridge.serving() as proxy:
        def run(scenario, url, *, device=None, viewport=None, storage=None, screenshot=None,
                wait_texts=()):
            return host.run({
                "scenario": scenario, "url": url, "proxy": proxy, "device": device,
                "viewport": viewport and {"width": viewport[0], "height": viewport[1]},
                "storage": storage or {}, "screenshot": screenshot,
                "waitTexts": list(wait_texts),
            })

        yield run
