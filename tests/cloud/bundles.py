"""The test cloud's bundle server: program bundles (ZIP archives) that a deployment manifest
names by URL, on plain HTTP (http://127.0.0.1:8447) and HTTPS (https://localhost:8448, the
cloud's certificate), on the cloud's loop thread.

A test adds a bundle under a name (`add(name, data)` or `add_file(name, path)` for one too
large to hold) and hands the agent `url(name)`. Every request is recorded (see
cloud.Request); `script(name, status, ...)` answers the next `times` requests for a name (all,
when None) with another status, cuts the body short after `cut_after` bytes, stalls it after
`stall_after` bytes, or sends a page that never ends. A name nobody added answers 404.
"""

import asyncio
import threading
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

from aiohttp import web

from .recorded import arrival
from .timeouts import DEFAULT_TIMEOUT

DEFAULT_BUNDLE_PORT = 8447
DEFAULT_BUNDLE_TLS_PORT = 8448
TLS_HOST = "localhost"
PREFIX = "/bundles/"
CHUNK = 256 * 1024
# An endless page goes out slowly: a client that stores it fills a disk only over hours.
ENDLESS_PAGE = b"<p>This page goes on and on.</p>\n" * 128
ENDLESS_PAUSE = 0.02


@dataclass
class _Reply:
    status: int
    body: Any
    times: Optional[int]
    cut_after: Optional[int]
    stall_after: Optional[int]
    endless: bool


class BundleServer:
    """The bundle server of one TestCloud (`cloud.bundles`); the cloud starts and stops it."""

    def __init__(self, cloud, host, port=DEFAULT_BUNDLE_PORT, tls_port=DEFAULT_BUNDLE_TLS_PORT):
        self.cloud = cloud
        self.host = host
        self.port = port
        self.tls_port = tls_port
        self._cond = threading.Condition()
        self._bundles = {}  # path -> bytes or Path
        self._replies = {}  # path -> [_Reply], counted ones first
        self._requests = []
        self._runner = None

    # --- the bundles ----------------------------------------------------------------------

    @staticmethod
    def path(name):
        return PREFIX + urllib.parse.quote(name)

    def url(self, name, secure=False):
        if secure:
            return f"https://{TLS_HOST}:{self.tls_port}{self.path(name)}"
        return f"http://{self.host}:{self.port}{self.path(name)}"

    def add(self, name, data):
        """Serves `data` (bytes) as bundle `name`; returns its plain-HTTP URL."""
        with self._cond:
            self._bundles[self.path(name)] = bytes(data)
        return self.url(name)

    def add_file(self, name, path):
        """Serves the file at `path` as bundle `name`, read in pieces at each request."""
        with self._cond:
            self._bundles[self.path(name)] = Path(path)
        return self.url(name)

    def script(self, name, status=200, body=None, times=None, cut_after=None, stall_after=None,
               endless=False):
        """Answers requests for `name` with `status` and `body` (bytes; None: the bundle for a
        2xx status, nothing otherwise), the next `times` of them or every one (None). With
        `cut_after`, the bundle's full length is announced and the connection is closed after
        that many bytes of it; with `stall_after`, nothing follows that many bytes until the
        client goes away. `endless`: a page without a length (`body`, or ENDLESS_PAGE for None)
        sent over and over, slowly, until the client goes away."""
        reply = _Reply(status, body, times, cut_after, stall_after, endless)
        with self._cond:
            replies = self._replies.setdefault(self.path(name), [])
            if times is None:
                replies[:] = [r for r in replies if r.times is not None]
            replies.append(reply)

    def clear_script(self, name):
        with self._cond:
            self._replies.pop(self.path(name), None)

    # --- the record -----------------------------------------------------------------------

    def requests(self, name=None):
        with self._cond:
            return [r for r in self._requests if name is None or r.path == self.path(name)]

    def wait_for_request(self, name=None, count=1, timeout=DEFAULT_TIMEOUT):
        """The `count`-th request for `name` (any, when None), waiting until `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._requests if name is None or r.path == self.path(name)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{count} bundle request(s) for {name or 'any bundle'} expected within "
                        f"{timeout}s, got {len(found)}"
                    )
                self._cond.wait(left)

    # --- serving --------------------------------------------------------------------------

    def _take_reply(self, path):
        replies = self._replies.get(path, [])
        counted = [r for r in replies if r.times is not None]
        if counted:
            reply = counted[0]
            reply.times -= 1
            if reply.times <= 0:
                replies.remove(reply)
            return reply
        return replies[0] if replies else None

    async def _handle(self, request):
        from .cloud import Request  # the record type the cloud's own requests use

        url = request.rel_url
        record = Request(
            method=request.method, path=url.raw_path, query=url.raw_query_string,
            target=request.raw_path, body=await request.read(), connection=0,
            **arrival(request),
        )
        with self._cond:
            bundle = self._bundles.get(record.path)
            reply = self._take_reply(record.path)
            self._requests.append(record)
            self._cond.notify_all()
        status = reply.status if reply else (200 if bundle is not None else 404)
        body = reply.body if reply else None
        if reply and reply.endless:
            return await self._endless(request, record, status, body or ENDLESS_PAGE)
        if body is None and 200 <= status < 300:
            body = bundle
        if body is None:
            body = b""
        size = body.stat().st_size if isinstance(body, Path) else len(body)
        response = web.StreamResponse(status=status)
        response.content_length = size
        response.content_type = "application/zip"
        try:
            await response.prepare(request)
            limit = size
            for cut in (reply.cut_after, reply.stall_after) if reply else ():
                if cut is not None:
                    limit = min(limit, cut)
            sent = 0
            for piece in _pieces(body):
                piece = piece[:limit - sent]
                if piece:
                    await response.write(piece)
                    sent += len(piece)
                if sent >= limit:
                    break
            if reply and reply.stall_after is not None and sent < size:
                await _until_gone(request)
                record._finish("client-gone", status)
                return response
            if sent < size:
                await asyncio.sleep(0)  # let the written part go out first
                request.transport.close()
                record._finish("dropped", status)
                return response
            await response.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            record._finish("client-gone", status)
            raise
        record._finish("answered", status)
        return response

    async def _endless(self, request, record, status, page):
        response = web.StreamResponse(status=status)
        response.content_type = "text/html"
        try:
            await response.prepare(request)
            while not _gone(request):
                await response.write(page)
                await asyncio.sleep(ENDLESS_PAUSE)
        except (ConnectionError, asyncio.CancelledError):
            record._finish("client-gone", status)
            raise
        record._finish("client-gone", status)
        return response

    async def _start(self, tls_context):
        self._runner = web.ServerRunner(web.Server(self._handle, access_log=None),
                                        handle_signals=False)
        await self._runner.setup()
        for port, tls in ((self.port, False), (self.tls_port, True)):
            if port:
                site = web.TCPSite(self._runner, self.host, port,
                                   ssl_context=tls_context(self.host, port) if tls else None,
                                   shutdown_timeout=1.0, reuse_address=True)
                await site.start()

    async def _cleanup(self):
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None


def _gone(request):
    transport = request.transport
    return transport is None or transport.is_closing()


async def _until_gone(request):
    while not _gone(request):
        await asyncio.sleep(0.05)


def _pieces(body):
    if isinstance(body, Path):
        with body.open("rb") as source:
            while piece := source.read(CHUNK):
                yield piece
    else:
        for at in range(0, len(body), CHUNK):
            yield body[at:at + CHUNK]
