"""The device page in a real browser against the real agent: Debian's headless Chromium, driven
by tests/browser/page.mjs (playwright-core, see browser.py), loads http://127.0.0.1/ from the
agent serving in this test's network namespace, with real labelled containers on the test
Engine. The script tells what the screen shows; the tests judge it against the agent's own
"/apps".

Also the page's file tree itself: hashed asset names that match their bytes, every name that
index.html and the style sheets load present, and the tree small enough for a device."""

import base64
import hashlib
import json
import re
import struct
import urllib.request
from dataclasses import dataclass
from datetime import datetime
from typing import Optional
from zoneinfo import ZoneInfo

import pytest

from cloud import DEFAULT_TIMEOUT
from conftest import ROOT
from docker_env import make_container
from web_client import agent_on

UI = ROOT / "src" / "web_server" / "ui"
ARTEFACTS = ROOT / "build" / "artefacts"
PAGE_URL = "http://127.0.0.1/"

# The tile colours by position on a page.
COLOURS = [
    "#F28D35", "#7D7B7B", "#0A74DA", "#F1C40F", "#9B59B6", "#E74C3C", "#16A085", "#2ECC71",
    "#2980B9", "#8E44AD", "#FF6347", "#FFD700", "#00FF7F", "#2F4F4F", "#DC143C", "#00BFFF",
    "#8B0000", "#228B22", "#ADFF2F", "#FF4500", "#6A5ACD", "#FF1493", "#00CED1", "#D2691E",
    "#FF8C00", "#8A2BE2", "#5F9EA0", "#B22222", "#FF00FF", "#A52A2A", "#40E0D0",
]

# The page's sample tiles, in screen order, shown while "/apps" fails.
SAMPLE_TILES = ["Dashboard", "Camera", "Sensors", "Settings", "Recent Apps"]

# A small PNG of the tree as a tile's icon, so the Base64 path of the page is taken.
ICON = base64.b64encode((UI / "android-chrome-192x192.png").read_bytes()).decode()
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def is_png(icon):
    try:
        return base64.b64decode(icon, validate=True).startswith(PNG_SIGNATURE)
    except ValueError:
        return False


def rgb(hex_colour):
    return "rgb({}, {}, {})".format(*(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5)))


def labels(name, url, visible=True, icon=None):
    found = {"kvn.app.appName": name, "kvn.app.appUrl": url,
             "kvn.app.isVisible": "true" if visible else "false"}
    if icon:
        found["kvn.app.appIcon"] = icon
    return found


# --- running the page -----------------------------------------------------------------------


def start_agent(make_agent, cloud, *, online, docker):
    """An agent serving the page. Without `docker` the agent's Engine socket leads nowhere: the
    Engine is down from the start."""
    env = None if docker else {"DOCKER_HOST": "unix:///nonexistent/docker.sock"}
    return agent_on(make_agent, cloud, online=online, docker=docker, env=env)


def answer_of_apps():
    """The agent's own "/apps" list, which the page is judged against."""
    with urllib.request.urlopen(PAGE_URL + "apps", timeout=DEFAULT_TIMEOUT) as reply:
        return json.load(reply)["apps"]["list"]


def run_page(browser, scenario, **options):
    observed = browser(scenario, PAGE_URL, **options)
    assert observed["waited"], f"the page never showed {options}: {observed}"
    return observed


# --- the home screen ------------------------------------------------------------------------


@dataclass(frozen=True)
class Screen:
    device: str  # page.mjs's name for the screen
    page_size: int
    columns: int
    icon: int  # a tile's side in pixels
    toolbar: int  # the toolbar's height in pixels
    portrait: bool = False
    clock: bool = True


DESKTOP = Screen("desktop", page_size=24, columns=6, icon=75, toolbar=25)
SCREENS = [
    Screen("portrait", page_size=24, columns=6, icon=90, toolbar=25, portrait=True),
    Screen("tablet", page_size=20, columns=4, icon=75, toolbar=30),
    Screen("phone", page_size=16, columns=4, icon=65, toolbar=30, clock=False),
]


# Names of more than one line among the first apps made, which the Engine lists last and every
# screen shows on its first page: two words that each fit a label, a word too long for any
# label, and three words.
LONG_NAMES = {1: "Maintenance Schedule", 2: "Supercalifragilisticexpialidocious",
              3: "Line Controller Settings"}


def many_apps():
    """25 visible apps (every fifth with an icon, one without a name, a few with long names)
    and two invisible ones among them."""
    apps = []
    for i in range(27):
        if i in (4, 17):
            apps.append(labels(f"Hidden {i}", f"http://127.0.0.1/hidden-{i}", visible=False))
        else:
            name = "" if i == 9 else LONG_NAMES.get(i, f"App {i:02d}")
            apps.append(labels(name, f"http://127.0.0.1/app-{i}", icon=ICON if i % 5 == 0 else None))
    return apps


MANY_APPS = many_apps()


@pytest.fixture(scope="module")
def _many_apps_cleanup(docker_env):
    yield
    docker_env.clean()


@pytest.fixture
def many_apps_engine(docker_env, _many_apps_cleanup):
    """The test engine running a container for each of MANY_APPS. Made once and kept for the
    next test that asks (the tests only look), unless a test in between emptied the engine;
    emptied when this module's tests are done."""
    names = [f"page-many-{i:02d}" for i in range(len(MANY_APPS))]
    if sorted(docker_env.docker("ps", "--format", "{{.Names}}").split()) != names:
        docker_env.clean()
        for name, app in zip(names, MANY_APPS):
            make_container(docker_env, name, labels=app)
    return docker_env


@dataclass
class HomeCase:
    name: str
    containers: list  # label maps, created in this order
    online: bool = True
    engine: bool = True
    cloud_label: str = "Cloud Online"
    screenshot: Optional[str] = None
    expected_names: Optional[list] = None  # the tiles on screen; None: those of "/apps"
    screen: Screen = DESKTOP

    def __str__(self):
        return self.name


# The cases that share MANY_APPS come first, so its containers are made once.
HOME_CASES = [
    HomeCase("25 visible apps online", MANY_APPS, screenshot="home.png"),
    *[HomeCase(f"25 visible apps on a {screen.device}", MANY_APPS, screen=screen)
      for screen in SCREENS],
    HomeCase("offline", [labels("Only", "http://127.0.0.1/only")], online=False,
             cloud_label="Cloud Offline"),
    HomeCase("engine down from the start", [], engine=False, online=False,
             cloud_label="Cloud Offline", expected_names=SAMPLE_TILES, screenshot="samples.png"),
    HomeCase("icons that are no PNG", [
        labels("Not Base64", "http://127.0.0.1/a", icon="not Base64 at all!"),
        labels("Not a picture", "http://127.0.0.1/b",
               icon=base64.b64encode(b"plain text, no picture").decode()),
        labels("Picture", "http://127.0.0.1/c", icon=ICON),
    ]),
]


def pages_of(names, size):
    return [names[i:i + size] for i in range(0, len(names), size)]


# --- moving about ---------------------------------------------------------------------------


def sydney_clock(epoch_ms):
    """The clock's text for an instant: en-GB, Sydney time, 12-hour with am/pm."""
    moment = datetime.fromtimestamp(epoch_ms / 1000, ZoneInfo("Australia/Sydney"))
    hour = moment.hour % 12 or 12
    half = "am" if moment.hour < 12 else "pm"
    return f"{moment:%a} {moment.day} {moment:%b}, {hour:02d}:{moment:%M} {half}"


def test_gestures_and_clock(make_agent, cloud, many_apps_engine, browser):
    start_agent(make_agent, cloud, online=True, docker=many_apps_engine)

    observed = run_page(browser, "gestures", wait_texts=["App 26"])

    assert observed["pages"] == 2
    moves = {key: observed[key] for key in
             ("start", "arrowRight", "arrowLeft", "secondDot", "swipeRight", "wheelDown")}
    assert moves == {"start": 0, "arrowRight": 1, "arrowLeft": 0, "secondDot": 1,
                     "swipeRight": 0, "wheelDown": 1}
    assert observed["swipeUp"] and not observed["homeButton"]
    # The toolbar of a wide desktop shows near the top edge, and stays while pinned.
    assert observed["toolbar"] == {"far": False, "near": True, "past": False, "pinned": True}
    assert observed["shortThenLong"], "a drag of 5 pixels toggled the recent apps"
    assert observed["frames"] == 0, "a drag ended in opening an app"
    # The browser runs in UTC; the clock still tells Sydney's time (read within a minute).
    assert observed["clock"] in {sydney_clock(observed["now"] - d) for d in (0, 60_000)}


# --- the first page in windows of many sizes ------------------------------------------------


@dataclass(frozen=True)
class Window:
    width: int
    height: int
    columns: int
    page_size: int
    icon: Optional[int] = None  # the tiles' own side, where the page fits with it
    device: str = "desktop"  # page.mjs's device, for its user agent
    # Whether a label has room for each word of "Maintenance Schedule": not where the columns
    # had to narrow to the icons' width.
    whole_words: bool = True

    def __str__(self):
        return f"{self.width}x{self.height}"


WINDOWS = [
    Window(800, 480, columns=4, page_size=20),  # a 7-inch touch screen, a tablet by its width
    Window(1024, 600, columns=4, page_size=20),
    Window(1024, 768, columns=4, page_size=20),
    Window(1280, 800, columns=6, page_size=24, icon=75),
    Window(1920, 1080, columns=6, page_size=24, icon=75),
    Window(480, 800, columns=6, page_size=24, whole_words=False),  # a portrait desktop
    Window(390, 844, columns=4, page_size=16, icon=65, device="phone"),
]


def first_page_at(browser, window):
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    observed = run_page(browser, "layout", device=window.device,
                        viewport=(window.width, window.height),
                        wait_texts=["App 26", "Cloud Online"],
                        screenshot=str(ARTEFACTS / f"home-{window}.png"))
    assert len(observed["tiles"]) == window.page_size, "the first page is not full"
    return observed


@pytest.mark.parametrize("window", WINDOWS, ids=str)
def test_first_page_fits_the_window(window, make_agent, cloud, many_apps_engine, browser):
    start_agent(make_agent, cloud, online=True, docker=many_apps_engine)

    observed = first_page_at(browser, window)

    tiles = observed["tiles"]
    rows = {}
    for tile in tiles:
        rows.setdefault(round(tile["box"]["top"]), []).append(tile)
    per_row = [len(row) for row in rows.values()]
    assert per_row == [window.columns] * (window.page_size // window.columns), per_row
    # Between what is drawn above the tiles (toolbar, header or heading) and the footer, and
    # nothing drawn over an icon or a name.
    top = max(box["bottom"] for box in observed["above"] if box)
    bottom = observed["footer"]["top"]
    for tile in tiles:
        box = tile["box"]
        assert 0 <= box["left"] and box["right"] <= window.width, tile
        assert top <= box["top"] and box["bottom"] <= bottom, (top, bottom, tile)
        assert tile["iconHit"] and tile["nameHit"], tile
    if window.icon:
        assert {tile["iconSize"] for tile in tiles} == {window.icon}
    # The dots tell that there is a second page.
    assert len(observed["dots"]) == 2
    lowest = max(tile["box"]["bottom"] for tile in tiles)
    for dot in observed["dots"]:
        assert 0 <= dot["left"] and dot["right"] <= window.width, dot
        assert lowest <= dot["top"] and dot["bottom"] <= bottom, (lowest, bottom, dot)


@pytest.mark.parametrize("window", WINDOWS, ids=str)
def test_names_break_between_words(window, make_agent, cloud, many_apps_engine, browser):
    start_agent(make_agent, cloud, online=True, docker=many_apps_engine)

    tiles = {tile["name"]: tile for tile in first_page_at(browser, window)["tiles"]}

    assert set(LONG_NAMES.values()) <= set(tiles)
    if window.device == "phone":
        # One line each, a long name cut short.
        assert {tile["lines"] for tile in tiles.values()} == {1}
        assert all(tiles[name]["clipped"] for name in LONG_NAMES.values())
        return
    for tile in tiles.values():
        # A word is cut only when it alone is wider than the label; the label holds the pieces.
        # A pixel either side keeps a word exactly as wide as the label out of the judgement.
        for word in tile["words"]:
            if word["width"] < tile["room"] - 1:
                assert word["lines"] == 1, tile
            elif word["width"] > tile["room"] + 1:
                assert word["lines"] > 1, tile
        assert not tile["clipped"], tile
    if window.whole_words:
        two_words = tiles["Maintenance Schedule"]
        assert all(word["width"] < two_words["room"] - 1 for word in two_words["words"]), two_words
        assert two_words["lines"] == 2, two_words


# --- the home screen, case by case -----------------------------------------------------------


@pytest.mark.parametrize("case", HOME_CASES, ids=str)
def test_home_screen(case, make_agent, cloud, docker_env, browser, request):
    # Every case holds the engine (docker_env), so no other test empties it meanwhile.
    if case.containers is MANY_APPS:
        engine = request.getfixturevalue("many_apps_engine")
    else:
        engine = request.getfixturevalue("engine")
        for i, app in enumerate(case.containers):
            make_container(engine, f"page-app-{i:02d}", labels=app)
    start_agent(make_agent, cloud, online=case.online, docker=engine if case.engine else None)

    screen = case.screen
    screenshot = None
    if case.screenshot:
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        screenshot = str(ARTEFACTS / case.screenshot)
    observed = run_page(browser, "home", device=screen.device, wait_texts=[case.cloud_label],
                        screenshot=screenshot)

    if case.expected_names is None:
        answer = answer_of_apps()
        assert len(answer) == len(case.containers)
        shown = [tile for tile in reversed(answer) if tile["isVisible"]]
        expected = [tile["name"] for tile in shown]
    else:
        expected = case.expected_names
    expected_pages = pages_of(expected, screen.page_size)

    assert not observed["loading"]
    got = observed["pages"]
    assert len(got) == len(expected_pages) and observed["dots"] == len(expected_pages)
    for number, (page, names) in enumerate(zip(got, expected_pages)):
        # A tile without a name is called by its position on its page.
        want = [name or f"App #{i + 1}" for i, name in enumerate(names)]
        assert [tile["name"] for tile in page["tiles"]] == want, f"page {number}"
        assert [tile["colour"] for tile in page["tiles"]] == [rgb(c) for c in COLOURS[:len(want)]]
        assert len(page["placeholders"]) == screen.page_size - len(want)
        assert all(p == {"visibility": "hidden", "pointerEvents": "none"}
                   for p in page["placeholders"]), page["placeholders"]
    assert not any(t["name"].startswith("Hidden") for page in got for t in page["tiles"])
    if case.expected_names is None and case.containers:
        # The last app of the answer is the first tile, with its icon decoded from Base64; one
        # that is no PNG shows the default icon, as "none" does.
        assert got[0]["tiles"][0]["address"] == answer[-1]["appUrl"]
        for page in got:
            for tile in page["tiles"]:
                sent = next(t for t in answer if t["appUrl"] == tile["address"])
                assert tile["iconLoaded"], tile
                assert tile["pngIcon"] == is_png(sent["appIcon"]), tile
                assert tile["defaultIcon"] == (not is_png(sent["appIcon"])), tile

    assert observed["cloudText"] == case.cloud_label
    red, green, blue = observed["cloudIconColour"]
    if case.online:
        assert observed["cloudIcon"] == "icon online" and blue > red + 80, observed
    else:
        assert observed["cloudIcon"] == "icon offline" and red > blue + 80 and red > green + 80
    # The device name heads the screen: underlined above the tiles on a portrait screen.
    name = "Line 1" if case.engine else ""
    assert (observed["header"], observed["heading"]) == (
        (None, name) if screen.portrait else (name, None))
    layout = (observed["columns"], observed["iconSize"], observed["toolbarHeight"])
    assert layout == (screen.columns, screen.icon, screen.toolbar)
    assert (observed["clock"] is not None) == screen.clock


# --- the page's requests --------------------------------------------------------------------


@dataclass
class RequestCase:
    name: str
    storage: dict  # local storage before the page starts
    base: str  # where the page's requests go
    authorization: Optional[str]

    def __str__(self):
        return self.name


REQUEST_CASES = [
    RequestCase("the page's own origin", {}, "http://127.0.0.1", None),
    RequestCase("a bearer token", {"auth_token": "t0k.en=="}, "http://127.0.0.1", "Bearer t0k.en=="),
    RequestCase("another base address", {"core_api_url": "http://127.0.0.1/base/", "auth_token": "x"},
                "http://127.0.0.1/base", "Bearer x"),
]


@pytest.mark.parametrize("case", REQUEST_CASES, ids=str)
def test_requests(case, make_agent, cloud, browser):
    agent = start_agent(make_agent, cloud, online=False, docker=None)

    observed = run_page(browser, "home", storage=case.storage)

    requests = observed["requests"]
    assert {r["url"] for r in requests} >= {case.base + "/apps", case.base + "/state"}
    for request in requests:
        assert request["url"] in (case.base + "/apps", case.base + "/state"), request
        assert (request["method"], request["accept"], request["contentType"]) == (
            "GET", "application/json", "application/json")
        assert request.get("authorization") == case.authorization
    if case.base != "http://127.0.0.1":
        # The agent saw them too, and has no such files.
        agent.wait_for_message("File not found: /base/apps")
        agent.wait_for_message("File not found: /base/state")


# --- opening apps ---------------------------------------------------------------------------


def test_opening_apps(make_agent, cloud, engine, browser):
    # Two apps of one name at different addresses, and one that asks for a window of its own;
    # the addresses are files the agent serves, so every frame really loads.
    new_window = "http://127.0.0.1/cloud-icon.png"
    apps = [
        labels("Twin", "http://127.0.0.1/korvane-os-logo.png"),
        labels("Twin", "http://127.0.0.1/android-chrome-192x192.png"),
        labels("Web", "newtab=1;" + new_window),
        labels("Switcher", "none"),
    ]
    for i, app in enumerate(apps):
        make_container(engine, f"page-open-{i}", labels=app)
    start_agent(make_agent, cloud, online=True, docker=engine)
    answer = answer_of_apps()
    in_screen_order = [t["appUrl"] for t in reversed(answer)
                       if t["appUrl"] != "none" and not t["appUrl"].startswith("newtab")]

    observed = run_page(browser, "open", wait_texts=["Twin"])

    assert observed["popupUrl"] == new_window
    assert observed["afterNewTab"] == {"captions": [], "empty": ["No recently used apps"]}
    assert observed["hiddenAfterHome"], "the frame of an app left for the home screen shows"
    assert observed["framesAfterTwice"] == 1
    assert observed["sameFrame"], "opening an app again made a new frame"
    assert observed["opened"] == in_screen_order
    # Both apps got their frames; the recent list keeps the first of the name.
    assert sorted(observed["frames"]) == sorted("APP-" + url for url in in_screen_order)
    assert observed["recent"] == {"captions": [f"Twin : {in_screen_order[0]}"], "empty": []}
    # Closing the one recent app in the view that the "none" tile opened.
    first = in_screen_order[0]
    assert observed["closed"] == {
        "message": f"Successfully removed: {first}.",
        "frames": ["APP-" + url for url in in_screen_order[1:]],
        "view": "No recently used apps",
    }
    assert not [line for line in observed["console"] if line.startswith("error")]


def test_addresses_of_scripts_open_nothing(make_agent, cloud, engine, browser):
    # A script in a frame or in a new window would run with the page's origin and reach it
    # through parent or opener; web addresses, absolute or relative, still open their frames.
    frame_script = "javascript:parent.document.title='frame script ran'"
    window_script = "newtab=1;javascript:opener.document.title='window script ran'"
    web = "http://127.0.0.1/cloud-icon.png"
    relative = "korvane-os-logo.png"
    apps = [labels("Window script", window_script), labels("Frame script", frame_script),
            labels("Web", web), labels("Relative", relative)]
    for i, app in enumerate(apps):
        make_container(engine, f"page-unsafe-{i}", labels=app)
    start_agent(make_agent, cloud, online=True, docker=engine)

    observed = run_page(browser, "unsafe", wait_texts=["Relative"])

    # Nothing ran, no frame and no window, after each of them.
    nothing = {"title": "Korvane OS", "frames": 0, "newWindows": 0}
    assert observed["refused"] == {window_script: nothing, frame_script: nothing}
    # One line on the console for each.
    assert len(observed["warnings"]) == 2
    for address in (frame_script, window_script):
        assert [line for line in observed["warnings"] if json.dumps(address) in line], observed
    assert observed["opened"] == {web: web, relative: PAGE_URL + relative}
    assert observed["titleAtEnd"] == "Korvane OS" and observed["newWindows"] == 0


# --- the file tree --------------------------------------------------------------------------

HASHED = re.compile(r"^(?P<base>.+)-(?P<hash>[0-9a-f]{8})\.(?P<ext>[a-z]+)$")


def tree_files():
    return {p.relative_to(UI).as_posix(): p.read_bytes() for p in UI.rglob("*") if p.is_file()}


def test_tree_names_and_references():
    files = tree_files()
    assets = [name for name in files if name.startswith("assets/")]
    assert assets
    for name in assets:
        match = HASHED.match(name.removeprefix("assets/"))
        assert match, f"{name} has no content hash in its name"
        assert match["hash"] == hashlib.sha256(files[name]).hexdigest()[:8], (
            f"{name} does not match its bytes: run scripts/ui-rename-assets")

    index = files["index.html"].decode()
    loaded = re.findall(r'(?:src|href)="(/[^"]*)"', index)
    for sheet in [name for name in assets if name.endswith(".css")]:
        loaded += re.findall(r"url\((/[^)\"']*)\)", files[sheet].decode())
    assert loaded
    missing = [path for path in loaded if path.removeprefix("/") not in files]
    assert not missing, f"named but not in the tree: {missing}"

    # Every asset that the page loads is one file of its kind: a left-over build stays out.
    for ext in ("js", "css"):
        assert len([a for a in assets if a.endswith("." + ext)]) == 1
    assert "vite.svg" not in files


def test_tree_index_page():
    index = (UI / "index.html").read_text()
    expected = [
        r'<html lang="en">',
        r'<meta charset="UTF-8"',
        r'<link rel="icon" href="/favicon.ico"',
        r'content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no"',
        r'http-equiv="Cache-Control" content="no-cache, no-store, must-revalidate"',
        r'http-equiv="Pragma" content="no-cache"',
        r'http-equiv="Expires" content="0"',
        r"<title>Korvane OS</title>",
        r'<script type="module" src="/assets/index-[0-9a-f]{8}\.js"></script>',
        r'<link rel="stylesheet" href="/assets/index-[0-9a-f]{8}\.css"',
        r'<div id="root"></div>',
    ]
    for pattern in expected:
        assert re.search(pattern, index), pattern
    assert len(re.findall(r"<script", index)) == 1


def png_size(data):
    assert data[:8] == PNG_SIGNATURE
    return struct.unpack(">II", data[16:24])


def test_tree_images():
    files = tree_files()
    assert sum(len(data) for data in files.values()) <= 300 * 1024

    # The icon holds 16, 32 and 48 pixel images.
    ico = files["favicon.ico"]
    reserved, kind, count = struct.unpack("<HHH", ico[:6])
    assert (reserved, kind) == (0, 1)
    sizes = sorted(ico[6 + 16 * i] or 256 for i in range(count))
    assert sizes == [16, 32, 48]

    for name, size in (("android-chrome-192x192.png", (192, 192)),
                       ("android-chrome-512x512.png", (512, 512)),
                       ("cloud-icon.png", (17, 16))):
        assert png_size(files[name]) == size, name
    backgrounds = [name for name in files if re.fullmatch(r"assets/bg-[0-9a-f]{8}\.png", name)]
    assert len(backgrounds) == 1 and files[backgrounds[0]] == files["bg.png"]
    for pattern in (r"korvane-os-logo\.png", r"assets/logo-dark-[0-9a-f]{8}\.png"):
        assert [png_size(files[n]) for n in files if re.fullmatch(pattern, n)], pattern
    assert [n for n in files if re.fullmatch(r"assets/cloud-icon-[0-9a-f]{8}\.svg", n)]
