"""The agent's local web server on port 80: its routes over HTTP/1.1 and HTTP/2 with prior
knowledge, "/state" against the connection mode and a running command, "/apps" from the
labels of real containers on the real Engine, also under a crowd of requests, and the bounds
that keep idle, slow and large clients from taking the server or the agent's memory.

The embedded files are read from src/web_server/ui/ at test time: the page changes with its
own work, so no asset name is written down here."""

import base64
import json
import os
import random
import select
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional
from urllib.parse import parse_qs, urlsplit

import pytest

from cloud import DEFAULT_TIMEOUT
from cloud.timeouts import TIMEOUT_SCALE
from conftest import ROOT, VALID_CONFIG, memory_kb, sanitized, wait_until
from deployments import COMPLETED, manifest, online_agent
from docker_env import make_container
from engine_proxy import EngineProxy, StubEngine
from web_client import (
    CLIENTS, Poller, agent_on, connect, h2load, http1, http2, http2_process, http2_upload_status,
    parse_curl, read_reply, request_bytes, wait_for_server,
)

UI = ROOT / "src" / "web_server" / "ui"
OFFLINE_STATE = b'{"state":"offline"}'
ONLINE_STATE = b'{"state":"online"}'
FETCH_FAILED = b"Failed to fetch app info"
LIST_FAILED = "Failed to list containers: "

# The forms of the web server's own Error records.
WEB_RECORDS = ("File not found: ", "Error reading index.html", LIST_FAILED,
               "Failed to connect to Docker: ", "Failed to serialize app info: ",
               "Container skipped", "Web server error: ")


def tree_file(relative):
    path = UI / relative
    assert path.is_file(), f"{relative} is not in the embedded tree {UI}"
    return path.read_bytes()


def tree_with_extension(extension):
    """The tree path (with its leading "/") of one file with `extension`, or None."""
    found = sorted(p for p in UI.rglob(f"*.{extension}") if p.is_file())
    return "/" + found[0].relative_to(UI).as_posix() if found else None


_marks = iter(range(1, 1_000_000))


def settled(agent):
    """The agent's records up to now: asks for a path that is no file and waits for its line,
    which the server writes after every line of the requests answered before it."""
    mark = f"/settle-{next(_marks)}"
    assert http1("GET", mark).status == 404
    line = f"File not found: {mark}"
    agent.wait_for_message(lambda m: m == line)
    records = agent.records()
    return records[:records.index(("ERROR", line))]


def web_records(records, since=0):
    return [(level, message) for level, message in records[since:]
            if message.startswith(WEB_RECORDS)
            and not message.startswith("File not found: /settle-")]


def assert_only_header(reply, content_type):
    """No header of the program's own but "Content-Type", and that only when given."""
    expected = {} if content_type is None else {"content-type": content_type}
    assert reply.own_headers() == expected, f"headers: {reply.headers}"


# --- routes ---------------------------------------------------------------------------------


@dataclass
class Route:
    name: str
    method: str
    target: str
    status: int
    content_type: Optional[str] = None
    body: Optional[bytes] = None
    file: Optional[str] = None  # the tree file whose bytes are the body
    extension: Optional[str] = None  # the body is a tree file with this extension
    record: Optional[str] = None  # the one Error record, "*" at its end: a prefix
    directory: Optional[str] = None  # a tree directory the case asks for by name

    def __str__(self):
        return self.name


ROUTES = [
    Route("root", "GET", "/", 200, file="index.html"),
    Route("root-post", "POST", "/", 200, file="index.html"),
    Route("index-file", "GET", "/index.html", 200, "text/html", file="index.html"),
    Route("index-file-query", "GET", "/index.html?v=2", 200, "text/html", file="index.html"),
    Route("favicon", "GET", "/favicon.ico", 200, "application/octet-stream", file="favicon.ico"),
    Route("state", "GET", "/state", 200, body=OFFLINE_STATE),
    Route("state-query", "GET", "/state?x=1", 200, body=OFFLINE_STATE),
    Route("state-post", "POST", "/state", 200, body=OFFLINE_STATE),
    Route("state-delete", "DELETE", "/state", 200, body=OFFLINE_STATE),
    # No engine behind the agent's socket: the listing fails, whatever the query.
    Route("apps-no-engine", "GET", "/apps", 500, body=FETCH_FAILED, record=LIST_FAILED + "*"),
    Route("apps-query-no-engine", "GET", "/apps?a=b", 500, body=FETCH_FAILED,
          record=LIST_FAILED + "*"),
    Route("assets-directory", "GET", "/assets", 404, body=b"Not Found",
          record="File not found: /assets", directory="assets"),
    Route("assets-directory-slash", "GET", "/assets/", 404, body=b"Not Found",
          record="File not found: /assets/", directory="assets"),
    Route("apps-slash", "GET", "/apps/", 404, body=b"Not Found", record="File not found: /apps/"),
    Route("double-slash", "GET", "//index.html", 404, body=b"Not Found",
          record="File not found: //index.html"),
    Route("state-slash", "POST", "/state/", 404, body=b"Not Found",
          record="File not found: /state/"),
    Route("nope", "GET", "/nope?x=1", 404, body=b"Not Found", record="File not found: /nope"),
] + [
    Route(f"extension-{extension}", "GET", "", 200, content_type, extension=extension)
    for extension, content_type in [
        ("html", "text/html"), ("css", "text/css"), ("js", "application/javascript"),
        ("png", "image/png"), ("jpg", "image/jpeg"), ("jpeg", "image/jpeg"),
        ("json", "application/json"), ("svg", "application/octet-stream"),
        ("ico", "application/octet-stream"),
    ]
]


@pytest.mark.parametrize("protocol", ["http1", "http2"])
@pytest.mark.parametrize("route", ROUTES, ids=str)
def test_route(route, protocol, cloud, make_agent, tmp_path):
    target = route.target
    expected = route.body
    if route.file is not None:
        expected = tree_file(route.file)
    if route.directory is not None and not (UI / route.directory).is_dir():
        pytest.skip(f"the embedded tree has no directory {route.directory!r} yet")
    if route.extension is not None:
        target = tree_with_extension(route.extension)
        if target is None:
            pytest.skip(f"the embedded tree holds no .{route.extension} file")
        expected = (UI / target[1:]).read_bytes()
    agent = agent_on(make_agent, cloud, online=False,
                     env={"DOCKER_HOST": f"unix://{tmp_path}/no-engine.sock"})
    since = len(agent.records())

    body = b"ignored body" if route.method == "POST" else b""
    reply = CLIENTS[protocol](route.method, target, body)

    assert reply.status == route.status
    assert reply.body == expected
    assert_only_header(reply, route.content_type)
    records = web_records(settled(agent), since)
    if route.record is None:
        assert records == []
    elif route.record.endswith("*"):
        assert len(records) == 1 and records[0][0] == "ERROR", records
        assert records[0][1].startswith(route.record[:-1])
        assert len(records[0][1]) > len(route.record) - 1, "no error text after the prefix"
    else:
        assert records == [("ERROR", route.record)]


@pytest.mark.parametrize("protocol", ["http1", "http2"])
@pytest.mark.parametrize("online", [True, False], ids=["online", "offline"])
def test_state_follows_the_mode(online, protocol, cloud, make_agent):
    agent = agent_on(make_agent, cloud, online=online)
    if online:
        # The change to online is logged just before the mode is written.
        wait_until(lambda: CLIENTS[protocol]("GET", "/state").body == ONLINE_STATE,
                   what="the online state on /state")
    for method in ("GET", "POST"):
        reply = CLIENTS[protocol](method, "/state")
        assert (reply.status, reply.body) == (200, ONLINE_STATE if online else OFFLINE_STATE)
        assert_only_header(reply, None)
    assert web_records(settled(agent)) == []


def test_state_waits_for_a_running_command(make_cloud, make_agent, engine):
    """The consumer holds the connection mode through a whole deployment: a "/state" asked for
    meanwhile is answered once the command has ended, over either protocol."""
    cloud, agent = online_agent(make_cloud, make_agent, engine, "held")
    wait_for_server(agent)
    cloud.script(COMPLETED, hold=True, times=1)
    data = manifest(engine, cloud.bundles.url("bundle.zip"), "held")
    message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    cloud.wait_for_request(COMPLETED, timeout=DEFAULT_TIMEOUT * 2)

    waiting = connect()
    waiting.sendall(request_bytes("GET", "/state"))
    waiting_h2 = http2_process("POST", "/state")
    # Neither answer may come while the command holds the mode; a second is long beside a
    # "/state" that takes no turn, and the command is held for as long as the test likes.
    readable, _, _ = select.select([waiting, waiting_h2.stdout], [], [], 1.0 * TIMEOUT_SCALE)
    assert readable == [], "a /state answer came while the command held the connection mode"
    assert cloud.broker.acks() == []
    # Files take no lock: they answer meanwhile.
    assert http1("GET", "/index.html").body == tree_file("index.html")

    cloud.release(COMPLETED)
    cloud.broker.wait_for_ack(message)
    reply = read_reply(waiting)
    waiting.close()
    assert (reply.status, reply.body) == (200, ONLINE_STATE)
    output, errors = waiting_h2.communicate(timeout=DEFAULT_TIMEOUT)
    assert waiting_h2.returncode == 0, errors
    assert parse_curl(output).body == ONLINE_STATE


# --- "/apps" --------------------------------------------------------------------------------

URL, VISIBLE = "kvn.app.appUrl", "kvn.app.isVisible"
NAME, ICON = "kvn.app.appName", "kvn.app.appIcon"
# A PNG's Base64 (its signature), with the "+", "/" and "=" that JSON leaves as they are.
ICON_TEXT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB+/8="


@dataclass
class App:
    name: str
    labels: dict
    tile: Optional[dict] = None  # None: not listed
    record: Optional[str] = None  # its skip record
    running: bool = True

    def __str__(self):
        return self.name


def tile(url, visible, name, icon):
    return {"appIcon": icon, "appUrl": url, "isVisible": visible, "name": name}


APPS = [
    App("full", {URL: "http://localhost:8080/", VISIBLE: "true", NAME: 'Say "hi" \\ wave',
                 ICON: ICON_TEXT},
        tile("http://localhost:8080/", True, 'Say "hi" \\ wave', ICON_TEXT)),
    App("hidden", {URL: "newtab=1;http://localhost:81/", VISIBLE: "false", NAME: "Hidden",
                   ICON: "none"},
        tile("newtab=1;http://localhost:81/", False, "Hidden", "none")),
    App("capital-true", {URL: "none", VISIBLE: "True", NAME: "Capital", ICON: "none"},
        tile("none", False, "Capital", "none")),
    App("required-only", {URL: "none", VISIBLE: "true"}, tile("none", True, "Unnamed", "none")),
    App("empty-url-and-more", {URL: "", VISIBLE: "true", NAME: "Extra", "com.example.role": "x"},
        tile("", True, "Extra", "none")),
    # The Engine (20.10) gives a container created without labels an empty map, not null.
    App("no-labels", {}, record="Container skipped due to missing required labels: {}"),
    App("url-only", {URL: "http://localhost:9/", NAME: "No visibility"},
        record=None),  # a two-entry map: its order is the server's own, see below
    App("visible-only", {VISIBLE: "true"},
        record='Container skipped due to missing required labels: {"kvn.app.isVisible": "true"}'),
    App("stopped", {URL: "none", VISIBLE: "true", NAME: "Stopped"}, running=False),
]
URL_ONLY_RECORDS = {
    'Container skipped due to missing required labels: {"kvn.app.appUrl": "http://localhost:9/", '
    '"kvn.app.appName": "No visibility"}',
    'Container skipped due to missing required labels: {"kvn.app.appName": "No visibility", '
    '"kvn.app.appUrl": "http://localhost:9/"}',
}


def app_list_body(device_name, tiles):
    return json.dumps({"apps": {"deviceName": device_name, "list": tiles}}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False).encode()


def running_names(engine):
    """The running containers' names, in the Engine's own listing order (newest first)."""
    status, listing = engine.api("GET", "/containers/json")
    assert status == 200
    return [container["Names"][0][1:] for container in listing]


def make_apps(engine, apps):
    for app in apps:
        make_container(engine, f"web-{app.name}", labels=app.labels)
        if not app.running:
            engine.docker("stop", "-t", "1", f"web-{app.name}")


def skip_records(records):
    return [message for level, message in records
            if level == "ERROR" and message.startswith("Container skipped")]


def test_app_list_from_labels(make_agent, cloud, engine, tmp_path):
    make_apps(engine, APPS)
    proxy = EngineProxy(tmp_path / "engine-proxy", engine)
    agent = agent_on(make_agent, cloud, online=False, docker=proxy)
    order = running_names(engine)
    assert "web-stopped" not in order and len(order) == len(APPS) - 1
    by_name = {f"web-{app.name}": app for app in APPS}
    expected = app_list_body("Line 1", [by_name[name].tile for name in order
                                        if by_name[name].tile is not None])
    since = len(agent.records())
    asked = time.monotonic()

    replies = [CLIENTS[protocol]("GET", target) for protocol, target in
               [("http1", "/apps"), ("http2", "/apps"), ("http1", "/apps?all=true")]]

    for reply in replies:
        assert (reply.status, reply.body) == (200, expected)
        assert_only_header(reply, "application/json")
    listing = urlsplit(proxy.exchange(asked, "GET", "/containers/json").target)
    assert listing.path.endswith("/containers/json")
    assert parse_qs(listing.query) == {"all": ["false"], "size": ["false"], "filters": ["{}"]}
    assert "filters=%7B%7D" in listing.query
    # Every request logs each skipped container again, and nothing else of the web server.
    records = settled(agent)[since:]
    skipped = skip_records(records)
    fixed = [app.record for app in APPS if app.record is not None]
    assert sorted(m for m in skipped if m not in URL_ONLY_RECORDS) == sorted(fixed * len(replies))
    assert sum(m in URL_ONLY_RECORDS for m in skipped) == len(replies)
    assert len(web_records(records)) == len(skipped)


@pytest.mark.parametrize("config,device_name", [
    (VALID_CONFIG, "Line 1"),
    ('agent_id: "agent-1"\nagent_secret: "secret-1"\n', "Korvane"),
    ('agent_id: "agent-1"\nagent_secret: "secret-1"\ndevice_name: 42\n', "42"),
], ids=["named", "no-name", "numeric-name"])
def test_app_list_without_running_containers(config, device_name, make_agent, cloud, engine):
    make_apps(engine, [app for app in APPS if not app.running])
    agent = agent_on(make_agent, cloud, online=False, config=config, docker=engine)
    assert running_names(engine) == []
    reply = http1("GET", "/apps")
    assert (reply.status, reply.body) == (200, app_list_body(device_name, []))
    assert web_records(settled(agent)) == []


def test_app_list_fails_while_the_engine_is_away(make_agent, cloud, engine, tmp_path):
    make_apps(engine, APPS[:1])
    proxy = EngineProxy(tmp_path / "engine-proxy", engine)
    agent = agent_on(make_agent, cloud, online=False, docker=proxy)
    assert http1("GET", "/apps").body == app_list_body("Line 1", [APPS[0].tile])
    since = len(agent.records())

    proxy.close()
    reply = http1("GET", "/apps")

    assert (reply.status, reply.body) == (500, FETCH_FAILED)
    assert_only_header(reply, None)
    assert (http1("GET", "/state").body, http1("GET", "/").body, http1("GET", "/index.html").body
            ) == (OFFLINE_STATE, tree_file("index.html"), tree_file("index.html"))
    records = web_records(settled(agent), since)
    assert len(records) == 1 and records[0][0] == "ERROR", records
    assert records[0][1].startswith(LIST_FAILED) and len(records[0][1]) > len(LIST_FAILED)


def summary(container_id, names, labels):
    entry = {"Id": container_id, "Image": "korvane/test-program:latest", "ImageID": "sha256:00",
             "Command": "/bin/sh", "Created": 1700000000, "Ports": [], "Labels": labels,
             "State": "running", "Status": "Up 1 second", "HostConfig": {"NetworkMode": "host"},
             "NetworkSettings": {"Networks": {}}, "Mounts": []}
    if names is not None:
        entry["Names"] = names
    return entry


def test_containers_without_a_label_map_are_skipped(make_agent, cloud, tmp_path):
    listing = [summary("a" * 64, ["/ghost", "/alias"], None), summary("b" * 64, None, None),
               summary("c" * 64, ["/shown"], {URL: "none", VISIBLE: "true", NAME: "Shown"})]
    stub = StubEngine(tmp_path / "stub.sock", listing)
    try:
        agent = agent_on(make_agent, cloud, online=False,
                         env={"DOCKER_HOST": f"unix://{tmp_path}/stub.sock"})
        reply = http1("GET", "/apps")
        assert (reply.status, reply.body) == (
            200, app_list_body("Line 1", [tile("none", True, "Shown", "none")]))
        assert skip_records(settled(agent)) == [
            'Container skipped (no labels): Some(["/ghost", "/alias"])',
            "Container skipped (no labels): None",
        ]
    finally:
        stub.shutdown()
        stub.server_close()


CROWD_APPS = 20
ICON_BYTES = 100 * 1024
CROWD_CONNECTIONS = 32
CROWD_STREAMS = 16
CROWD_REQUESTS = 2048
CROWD_PEAK_GROWTH_KB = 64 * 1024


def crowd_icon(index):
    """Base64 text of ICON_BYTES, different for every app, as a deployment stores an icon."""
    return base64.b64encode(random.Random(index).randbytes(ICON_BYTES * 3 // 4)).decode()


def test_a_crowd_on_the_app_list_shares_its_listings(make_agent, cloud, engine):
    """2,048 "/apps" requests over 32 HTTP/2 connections of 16 streams each, on an answer of
    2 MB (20 apps with 100 KB icons): every one is answered in full, and the agent's peak
    memory grows by at most 64 MiB, because requests that come while a listing runs share it
    and its one body."""
    apps = [App(f"crowd-{i}", {URL: f"http://localhost:{8100 + i}/", VISIBLE: "true",
                               NAME: f"App {i}", ICON: crowd_icon(i)}) for i in range(CROWD_APPS)]
    # The first pulls the image; the others are created side by side.
    make_apps(engine, apps[:1])
    with ThreadPoolExecutor(max_workers=len(apps) - 1) as pool:
        list(pool.map(lambda app: make_apps(engine, [app]), apps[1:]))
    # AddressSanitizer's quarantine would count every freed buffer; a normal build ignores it.
    agent = agent_on(make_agent, cloud, online=False, docker=engine,
                     env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
    by_name = {f"web-{app.name}": app for app in apps}
    expected = app_list_body("Line 1", [tile(by_name[name].labels[URL], True,
                                             by_name[name].labels[NAME], by_name[name].labels[ICON])
                                        for name in running_names(engine)])
    assert len(expected) > CROWD_APPS * ICON_BYTES
    first = http2("GET", "/apps")
    assert (first.status, first.body) == (200, expected)
    _, before = memory_kb(agent.process.pid)

    load = h2load("/apps", CROWD_REQUESTS, CROWD_CONNECTIONS, CROWD_STREAMS)

    _, peak = memory_kb(agent.process.pid)
    assert (load.done, load.succeeded, load.statuses["2xx"]) == (CROWD_REQUESTS,) * 3, load.output
    assert load.data_bytes == CROWD_REQUESTS * len(expected), load.output
    assert peak - before <= CROWD_PEAK_GROWTH_KB, (
        f"peak resident memory grew by {peak - before} kB under the crowd")
    assert http1("GET", "/apps").body == expected
    assert web_records(settled(agent)) == []


# --- bounds ---------------------------------------------------------------------------------

# The server's own settings, as the README gives them.
MAX_CONNECTIONS = 32
IDLE_TIMEOUT = 30
REQUEST_TIMEOUT = 10
SLOW_HEADER = b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
# An HTTP/2 client's opening (the preface and an empty SETTINGS frame) that asks for nothing.
HTTP2_OPENING = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def cut_off(sock):
    """Whether the server has ended `sock`: the end of the stream or a reset. A reply it may
    send first (a 408) is read past."""
    try:
        return sock.recv(4096) == b""
    except ConnectionError:
        return True


@pytest.mark.parametrize("kind", ["idle", "dribbling", "http2-idle"])
def test_held_clients_leave_room_for_a_new_one(kind, make_agent, cloud):
    """As many clients as the server serves at once, idle or sending one header byte a second:
    the server cuts each of them, and a new "/state" is answered once a slot is free. An HTTP/2
    client that opened its connection and asks for nothing is held the same way."""
    agent = agent_on(make_agent, cloud, online=False)
    held = [connect() for _ in range(MAX_CONNECTIONS)]
    if kind == "http2-idle":
        for sock in held:
            sock.sendall(HTTP2_OPENING)
    sent = {sock: 0 for sock in held}
    probe = connect()
    probe.sendall(request_bytes("GET", "/state"))
    # Room for three of the server's cuts (IDLE_TIMEOUT, REQUEST_TIMEOUT) one after another.
    deadline = time.monotonic() + 2 * DEFAULT_TIMEOUT
    rounds, first_cut, answered, reply = 0, None, None, None
    next_byte = time.monotonic()
    try:
        while held or answered is None:
            assert time.monotonic() < deadline, (
                f"{len(held)} of {MAX_CONNECTIONS} {kind} clients still held, "
                f"probe answered: {answered is not None}")
            rounds += 1
            if kind == "dribbling" and time.monotonic() >= next_byte:
                next_byte += 1.0
                for sock in list(held):
                    byte = SLOW_HEADER[sent[sock]:sent[sock] + 1] or b"a"
                    try:
                        sock.send(byte)
                        sent[sock] += 1
                    except (BrokenPipeError, ConnectionError):
                        held.remove(sock)
                        sock.close()
                        first_cut = first_cut or rounds
            waiting = held + ([probe] if answered is None else [])
            readable, _, _ = select.select(waiting, [], [], 0.2)
            for sock in readable:
                if sock is probe:
                    reply, answered = read_reply(probe), rounds
                elif cut_off(sock):
                    held.remove(sock)
                    sock.close()
                    first_cut = first_cut or rounds
    finally:
        for sock in held + [probe]:
            sock.close()
    assert (reply.status, reply.body) == (200, OFFLINE_STATE)
    # The server closes a held client before it takes the new one in (a close reaches this
    # side before any byte sent after it).
    assert first_cut is not None and answered >= first_cut, (
        "the new client was served while every slot was held")
    assert agent.running()
    assert http1("GET", "/state").body == OFFLINE_STATE


POLL_PERIOD = 3
# The goal is 5 s, scaled like every deadline of the harness for slower builds. The new client
# is let in as soon as it is there, so the time is all margin.
NEW_CLIENT_DEADLINE = 5 * TIMEOUT_SCALE


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_clients_that_keep_their_connections_leave_room_for_a_new_one(protocol, make_agent,
                                                                     cloud):
    """As many clients as the server serves at once, each keeping its connection and asking for
    a page every 3 s as the device page polls: a new client is let in at once, by closing the
    connection idle the longest, and the client whose connection was closed connects again and
    goes on being answered like the others."""
    agent = agent_on(make_agent, cloud, online=False)
    page = tree_file("index.html")
    stop = threading.Event()
    pollers = [Poller(protocol, "/index.html", POLL_PERIOD, stop) for _ in range(MAX_CONNECTIONS)]
    for poller in pollers:
        poller.start()
    try:
        wait_until(lambda: all(p.replies or p.error for p in pollers),
                   what="every held client answered")
        asked = time.monotonic()
        with connect() as sock:
            sock.sendall(request_bytes("GET", "/"))
            readable, _, _ = select.select([sock], [], [], NEW_CLIENT_DEADLINE)
            assert readable, (f"a new client waited over {NEW_CLIENT_DEADLINE} s beside "
                              f"{MAX_CONNECTIONS} clients that keep their connections")
            reply = read_reply(sock)
        assert (reply.status, reply.body) == (200, page), f"after {time.monotonic() - asked:.2f} s"
        answered = [len(p.replies) for p in pollers]
        wait_until(lambda: all(len(p.replies) > n or p.error for p, n in zip(pollers, answered)),
                   what="every held client answered again")
    finally:
        stop.set()
        for poller in pollers:
            poller.join(DEFAULT_TIMEOUT)
    assert [p.error for p in pollers if p.error] == []
    assert all((r.status, r.body) == (200, page) for p in pollers for r in p.replies)
    assert sum(p.reconnects for p in pollers) >= 1, "no held connection was closed"
    assert agent.running()


MAX_HEADER_BYTES = 8 * 1024


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_a_header_over_the_limit_is_refused(protocol, make_agent, cloud):
    agent = agent_on(make_agent, cloud, online=False)
    field = "X-Big: " + "b" * (2 * MAX_HEADER_BYTES)
    if protocol == "http1":
        with connect() as sock:
            sock.sendall(request_bytes("GET", "/state", headers=[field]))
            status = read_reply(sock).status
    else:
        completed = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
             "-H", field, "http://127.0.0.1/state"],
            capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
        status = int(completed.stdout or 0)
    assert status == 431
    assert http1("GET", "/state").body == OFFLINE_STATE
    assert agent.running()


BODY_SIZE = 50 * 1024 * 1024
CHUNK = 256 * 1024
MEMORY_LIMIT_KB = 8 * 1024
# Under AddressSanitizer the thousand connections alone grow the peak by some 15 MB (its
# allocator keeps what it was given); its bound still fails a 50 MB body held whole, the normal
# build's is the real figure.
SANITIZER_LIMIT_KB = 40 * 1024
CONNECTIONS = 1000
HTTP2_CONNECTIONS = 100


def post_large_body(target):
    """POSTs BODY_SIZE bytes to `target` while reading the reply beside it: the server may
    answer before the body is through, and then stop reading it."""
    sock = connect()
    replies = []
    reader = threading.Thread(target=lambda: replies.append(read_reply(sock)), daemon=True)
    reader.start()
    sock.sendall(f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {BODY_SIZE}\r\n\r\n"
                 .encode())
    chunk = os.urandom(CHUNK)
    try:
        for _ in range(BODY_SIZE // CHUNK):
            sock.sendall(chunk)
    except (BrokenPipeError, ConnectionError):
        pass
    reader.join(DEFAULT_TIMEOUT)
    sock.close()
    assert replies, "no reply to the large request"
    return replies[0]


def outcome(call):
    """What `call` returns, or the text of the assertion it failed with."""
    try:
        return call()
    except AssertionError as error:
        return str(error)


def test_memory_stays_bounded(make_agent, cloud):
    # AddressSanitizer's quarantine would count every freed buffer; a normal build ignores it.
    agent = agent_on(make_agent, cloud, online=False, env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
    pid = agent.process.pid
    limit_kb = SANITIZER_LIMIT_KB if sanitized(pid) else MEMORY_LIMIT_KB
    http1("GET", "/")
    _, before = memory_kb(pid)

    large = [(post_large_body(target).status, status) for target, status in
             [("/state", 200), ("/nope", 404)]]
    large.append((outcome(lambda: http2_upload_status("/state", os.urandom(BODY_SIZE))), 200))
    batch = min(50, MAX_CONNECTIONS // 2)
    for _ in range(CONNECTIONS // batch):
        socks = [connect() for _ in range(batch)]
        for sock in socks:
            sock.sendall(request_bytes("GET", "/state"))
        for sock in socks:
            assert read_reply(sock).body == OFFLINE_STATE
            sock.close()
    for _ in range(HTTP2_CONNECTIONS):
        assert http2("GET", "/state").body == OFFLINE_STATE

    rss, peak = memory_kb(pid)
    assert peak - before < limit_kb, f"peak resident memory grew by {peak - before} kB"
    assert rss - before < limit_kb, f"resident memory grew by {rss - before} kB"
    assert http1("GET", "/state").body == OFFLINE_STATE
    # A body is not looked at: its request is answered like any other.
    assert [got for got, _ in large] == [wanted for _, wanted in large]
