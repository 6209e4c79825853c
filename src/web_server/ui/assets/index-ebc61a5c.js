// The device screen: app tiles from the agent's "/apps", the cloud state from "/state", apps
// opened in frames that stay loaded, a recent-apps view and a toolbar with a clock.

const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 30000;
const REQUEST_TIMEOUT_MS = 60000;
const PAGE_SIZE = { desktop: 24, tablet: 20, phone: 16 };
const SWIPE_UP_PX = { mouse: 10, touch: 30, pen: 30 };
const SWIPE_SIDEWAYS_PX = 40;
const WHEEL_STEP = 30;
const WHEEL_PAUSE_MS = 450;
const TOOLBAR_REVEAL_PX = 50;
const AUTO_HIDE_MIN_WIDTH = 768;
const MESSAGE_MS = 3000;

const COLOURS = [
  "#F28D35", "#7D7B7B", "#0A74DA", "#F1C40F", "#9B59B6", "#E74C3C", "#16A085", "#2ECC71",
  "#2980B9", "#8E44AD", "#FF6347", "#FFD700", "#00FF7F", "#2F4F4F", "#DC143C", "#00BFFF",
  "#8B0000", "#228B22", "#ADFF2F", "#FF4500", "#6A5ACD", "#FF1493", "#00CED1", "#D2691E",
  "#FF8C00", "#8A2BE2", "#5F9EA0", "#B22222", "#FF00FF", "#A52A2A", "#40E0D0",
];

const DEFAULT_ICON =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
      '<g fill="none" stroke="#fff" stroke-width="4" opacity=".9">' +
      '<rect x="14" y="14" width="15" height="15" rx="4"/><rect x="35" y="14" width="15" height="15" rx="4"/>' +
      '<rect x="14" y="35" width="15" height="15" rx="4"/><rect x="35" y="35" width="15" height="15" rx="4"/>' +
      "</g></svg>",
  );

// Shown when "/apps" fails (the agent cannot reach its container engine, or is away), in the
// answer's own order: the last comes first on screen.
const SAMPLE_APPS = [
  { name: "Recent Apps", appUrl: "none", appIcon: "none", isVisible: true },
  { name: "Settings", appUrl: "http://localhost:8081/", appIcon: "none", isVisible: true },
  { name: "Sensors", appUrl: "http://localhost:8080/", appIcon: "none", isVisible: true },
  { name: "Camera", appUrl: "http://localhost:8000/", appIcon: "none", isVisible: true },
  { name: "Dashboard", appUrl: "http://localhost:3000/", appIcon: "none", isVisible: true },
];

const clockFormat = new Intl.DateTimeFormat("en-GB", {
  timeZone: "Australia/Sydney",
  weekday: "short",
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
  hour12: true,
});

const state = {
  apps: [], // the answer's tiles, as received
  deviceName: "",
  cloud: "offline",
  loading: true,
  recent: [], // {title, address}, newest first
  active: null, // {title, address} or null
  recentShown: false,
  pinned: false,
  mouseNearTop: false,
  page: 0,
};

const frames = new Map(); // address -> iframe, kept loaded while hidden

// --- small DOM helper --------------------------------------------------------------------

function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else if (key === "style") node.style.cssText = value;
    else if (value !== false && value != null) node.setAttribute(key, value === true ? "" : value);
  }
  node.append(...children.flat());
  return node;
}

// --- device type and page layout ---------------------------------------------------------

function deviceType() {
  const ua = navigator.userAgent;
  const androidPhone = /Android/i.test(ua) && /Mobile/i.test(ua);
  if (/iPhone|iPod|Windows Phone|BlackBerry|BB10|webOS/i.test(ua) || androidPhone) return "phone";
  if (/iPad|Android|Tablet|PlayBook|Kindle|Silk/i.test(ua)) return "tablet";
  if (window.innerWidth >= 600 && window.innerWidth <= 1024) return "tablet";
  return "desktop";
}

function isPortrait(type) {
  return type === "desktop" && window.innerHeight > window.innerWidth;
}

// Reversed (the newest container comes first), invisible tiles dropped, cut into equal pages;
// the last page is filled with placeholders (null) so every page keeps the same grid.
function paginate(apps, size) {
  const tiles = apps.slice().reverse().filter((tile) => tile.isVisible !== false);
  const pages = [];
  for (let i = 0; i < tiles.length; i += size) pages.push(tiles.slice(i, i + size));
  const last = pages[pages.length - 1];
  while (last && last.length < size) last.push(null);
  return pages;
}

// --- requests ----------------------------------------------------------------------------

async function getJson(path) {
  const base = localStorage.getItem("core_api_url");
  const url = base ? base.replace(/\/+$/, "") + path : path;
  const headers = { Accept: "application/json", "Content-Type": "application/json" };
  const token = localStorage.getItem("auth_token");
  if (token) headers.Authorization = "Bearer " + token;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(url, { method: "GET", headers, signal: abort.signal });
    if ([400, 401, 403].includes(response.status)) {
      console.error(`GET ${path}: ${response.status} ${response.statusText}`);
    }
    if (!response.ok) throw new Error(`GET ${path}: status ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

let appsInFlight = false;

async function refreshApps() {
  if (appsInFlight) return; // an agent that stalls gets one request at a time, not a pile
  appsInFlight = true;
  try {
    const body = await getJson("/apps");
    state.apps = body.apps.list;
    state.deviceName = body.apps.deviceName;
  } catch {
    state.apps = SAMPLE_APPS;
  } finally {
    appsInFlight = false;
    state.loading = false;
    render();
  }
}

async function refreshState() {
  try {
    const body = await getJson("/state");
    state.cloud = body.state;
    render();
  } catch {
    // The label keeps its last state.
  }
}

// --- actions -----------------------------------------------------------------------------

// Whether an app's address is a web page, absolute or relative to this one. Any other scheme
// (javascript:, data:, ...) would run in this page's origin, in a frame or in a window that
// can reach this page.
function isWebAddress(address) {
  try {
    return ["http:", "https:"].includes(new URL(address, location.href).protocol);
  } catch {
    return false;
  }
}

function openApp(tile) {
  const [first, second = ""] = tile.appUrl.split(";");
  const newWindow = first === "newtab=1";
  const address = newWindow ? second : tile.appUrl;
  if (address === "none" && !newWindow) {
    setRecentShown(true);
    return;
  }
  if (!isWebAddress(address)) {
    console.warn(`Not opened: ${JSON.stringify(tile.appUrl)} is not an http or https address`);
    return;
  }
  if (newWindow) {
    window.open(address, "_blank", "noopener");
    return;
  }
  if (!state.recent.some((app) => app.title === tile.name)) {
    state.recent.unshift({ title: tile.name, address });
  }
  state.active = { title: tile.name, address };
  state.recentShown = false;
  state.pinned = true;
  render();
}

function activate(app) {
  state.active = app;
  state.recentShown = false;
  state.pinned = true;
  render();
}

function setRecentShown(shown) {
  state.recentShown = shown;
  state.pinned = shown;
  render();
}

function goHome() {
  state.active = null;
  state.recentShown = false;
  state.pinned = false;
  render();
}

// The second toolbar button and the swipe up.
function closeAppOrToggleRecent() {
  if (state.active) {
    state.active = null;
    render();
  } else {
    setRecentShown(!state.recentShown);
  }
}

function removeApp(address) {
  const frame = frames.get(address);
  if (!frame) {
    showMessage("Something went wrong.");
    return;
  }
  frame.remove();
  frames.delete(address);
  state.recent = state.recent.filter((app) => app.address !== address);
  state.active = null;
  showMessage(`Successfully removed: ${address}.`);
  render();
}

function goToPage(index) {
  const count = ui.track.children.length;
  state.page = Math.max(0, Math.min(index, count - 1));
  placeTrack();
}

let messageTimer;

function showMessage(text) {
  ui.toast.textContent = text;
  ui.toast.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => (ui.toast.hidden = true), MESSAGE_MS);
}

// --- the screen --------------------------------------------------------------------------

const ui = {};

function build() {
  ui.loading = h("div", { class: "loading" }, h("div", { class: "logo" }), h("div", { class: "spinner" }));
  ui.header = h("header", { class: "header" });
  ui.heading = h("h1", { class: "heading" });
  ui.track = h("div", { class: "track" });
  ui.dots = h("div", { class: "dots" });
  ui.carousel = h("section", { class: "carousel" }, ui.track, ui.dots);
  ui.cloudIcon = h("span", { class: "icon" });
  ui.cloudText = h("span", { class: "cloud-text" });
  ui.home = h(
    "main",
    { class: "home" },
    ui.header,
    ui.heading,
    ui.carousel,
    h(
      "footer",
      { class: "footer" },
      h("div", { class: "cloud-label" }, ui.cloudIcon, ui.cloudText),
      h("div", { class: "logo" }),
    ),
  );
  ui.frames = h("div", { class: "frames" });
  ui.recent = h("div", { class: "recent", hidden: true });
  ui.clock = h("span", { class: "clock" });
  ui.toolbar = h(
    "nav",
    { class: "toolbar" },
    h("button", { class: "home-button", title: "Home", "aria-label": "Home", onclick: goHome }),
    h("button", {
      class: "recent-button",
      title: "Recent apps",
      "aria-label": "Recent apps",
      onclick: closeAppOrToggleRecent,
    }),
    ui.clock,
  );
  ui.toast = h("div", { class: "toast", role: "status", hidden: true });
  document.getElementById("root").append(ui.loading, ui.home, ui.frames, ui.recent, ui.toolbar, ui.toast);
  listen();
}

let tilesKey = "";
let fitKey = "";
let recentKey = "";

function render() {
  const type = deviceType();
  const portrait = isPortrait(type);
  const root = document.getElementById("root");
  root.className = type + (portrait ? " portrait" : "");

  ui.loading.hidden = !state.loading;
  ui.home.hidden = state.loading;

  ui.header.textContent = state.deviceName;
  ui.header.hidden = portrait || window.innerHeight > 1500;
  ui.heading.textContent = state.deviceName;
  ui.heading.hidden = !portrait;

  // Rebuilt only when something shown changes, so a tile being touched is never replaced.
  const key = JSON.stringify([type, portrait, state.apps]);
  if (key !== tilesKey) {
    tilesKey = key;
    renderTiles(paginate(state.apps, PAGE_SIZE[type]), type);
  }
  // Fitted again whenever the tiles, the header's text or the window change.
  const fit = JSON.stringify([key, state.loading, state.deviceName, window.innerWidth, window.innerHeight]);
  if (fit !== fitKey) {
    fitKey = fit;
    fitTiles();
  }

  const online = state.cloud !== "offline";
  ui.cloudText.textContent = "Cloud " + state.cloud.charAt(0).toUpperCase() + state.cloud.slice(1);
  ui.cloudIcon.className = "icon " + (online ? "online" : "offline");

  renderFrames();
  renderRecent();

  const autoHide = type === "desktop" && window.innerWidth > AUTO_HIDE_MIN_WIDTH;
  ui.toolbar.classList.toggle("tucked", autoHide && !state.pinned && !state.mouseNearTop);
  ui.clock.hidden = type === "phone";
}

function renderTiles(pages, type) {
  ui.track.replaceChildren(
    ...pages.map((page) =>
      h(
        "div",
        { class: "page" },
        page.map((tile, i) => (tile ? renderTile(tile, i) : h("div", { class: "tile placeholder", "aria-hidden": "true" }))),
      ),
    ),
  );
  ui.dots.replaceChildren(
    ...pages.map((_, i) =>
      h("button", {
        class: "dot",
        "aria-label": `Page ${i + 1}`,
        disabled: type === "phone",
        onclick: () => goToPage(i),
      }),
    ),
  );
  goToPage(state.page);
}

// An icon that the browser cannot decode shows the default one.
function iconFailed(event) {
  if (event.target.src !== DEFAULT_ICON) event.target.src = DEFAULT_ICON;
}

function renderTile(tile, position) {
  const icon = tile.appIcon === "none" ? DEFAULT_ICON : "data:image/png;base64," + tile.appIcon;
  return h(
    "button",
    {
      class: "tile",
      style: `--colour: ${COLOURS[position % COLOURS.length]}`,
      "data-address": tile.appUrl,
      onclick: () => openApp(tile),
    },
    h("span", { class: "tile-icon" }, h("img", { onerror: iconFailed, src: icon, alt: "", draggable: "false" })),
    h("span", { class: "tile-name" }, tile.name || `App #${position + 1}`),
  );
}

// Sets the scale of the tiles (--s): 1 where a page at its own sizes fits the carousel with
// its dots below, otherwise the largest that fits. Lengths in the grid scale together, so its
// height shrinks about in proportion; a few rounds absorb the rounding of lines and pixels.
function fitTiles() {
  ui.carousel.style.setProperty("--s", "1");
  const page = ui.track.firstElementChild;
  if (!page || state.loading) return;
  const css = getComputedStyle(page);
  const length = (name) => parseFloat(css.getPropertyValue(name));
  const columns = length("--columns");
  const padding = (a, b) => parseFloat(css[a]) + parseFloat(css[b]);
  const narrowest = columns * length("--icon") + (columns - 1) * length("--gap-x");
  let scale = Math.min(1, (page.clientWidth - padding("paddingLeft", "paddingRight")) / narrowest);
  const dots = getComputedStyle(ui.dots);
  const room =
    ui.carousel.clientHeight -
    ui.dots.offsetHeight -
    parseFloat(dots.marginTop) -
    parseFloat(dots.marginBottom) -
    padding("paddingTop", "paddingBottom");
  for (let round = 0; round < 4; round++) {
    ui.carousel.style.setProperty("--s", String(scale));
    const height = ui.track.offsetHeight - padding("paddingTop", "paddingBottom");
    if (height <= room) return;
    scale = Math.floor(scale * (room / height) * 1000) / 1000;
  }
}

function placeTrack() {
  ui.track.style.transform = `translateX(${-100 * state.page}%)`;
  [...ui.dots.children].forEach((dot, i) => dot.classList.toggle("current", i === state.page));
}

function renderFrames() {
  const active = state.active && state.active.address;
  if (active && !frames.has(active)) {
    const frame = h("iframe", { class: "frame", name: "APP-" + active, src: active });
    frames.set(active, frame);
    ui.frames.append(frame);
  }
  for (const [address, frame] of frames) frame.hidden = address !== active;
}

function renderRecent() {
  ui.recent.hidden = !state.recentShown;
  const key = state.recentShown ? JSON.stringify(state.recent) : "";
  if (key === recentKey) return;
  recentKey = key;
  if (!state.recentShown) {
    ui.recent.replaceChildren(); // the live previews stop loading with the view closed
    return;
  }
  if (state.recent.length === 0) {
    ui.recent.replaceChildren(h("div", { class: "recent-empty" }, "No recently used apps"));
    return;
  }
  ui.recent.replaceChildren(
    h(
      "div",
      { class: "recent-carousel" },
      state.recent.map((app) =>
        h(
          "div",
          { class: "card" },
          h(
            "div",
            { class: "preview", onclick: () => activate(app) },
            h("iframe", { src: app.address, scrolling: "no", tabindex: "-1", title: app.title }),
          ),
          h("div", { class: "caption", onclick: () => activate(app) }, `${app.title} : ${app.address}`),
          h("button", { class: "close", "aria-label": "Close", onclick: () => removeApp(app.address) }, "×"),
        ),
      ),
    ),
  );
}

function tick() {
  ui.clock.textContent = clockFormat.format(new Date());
}

// --- input -------------------------------------------------------------------------------

function listen() {
  // One gesture on the home screen: sideways turns the page, upwards closes the app or
  // toggles the recent apps; either way the click that ends it opens nothing.
  let start = null;
  let swallowClick = false;
  ui.home.addEventListener("pointerdown", (event) => {
    start = { x: event.clientX, y: event.clientY, type: event.pointerType };
    swallowClick = false;
  });
  ui.home.addEventListener("pointerup", (event) => {
    if (!start) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    const type = start.type;
    start = null;
    if (Math.abs(dx) >= SWIPE_SIDEWAYS_PX && Math.abs(dx) > Math.abs(dy)) {
      swallowClick = true;
      goToPage(state.page + (dx < 0 ? 1 : -1));
    } else if (-dy >= (SWIPE_UP_PX[type] ?? SWIPE_UP_PX.touch) && -dy > Math.abs(dx)) {
      swallowClick = true;
      closeAppOrToggleRecent();
    }
  });
  ui.home.addEventListener("pointercancel", () => (start = null));
  ui.home.addEventListener(
    "click",
    (event) => {
      if (swallowClick) {
        swallowClick = false;
        event.stopPropagation();
        event.preventDefault();
      }
    },
    true,
  );

  let wheelPausedUntil = 0;
  ui.home.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      const delta = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
      if (Math.abs(delta) < WHEEL_STEP || event.timeStamp < wheelPausedUntil) return;
      wheelPausedUntil = event.timeStamp + WHEEL_PAUSE_MS;
      goToPage(state.page + (delta > 0 ? 1 : -1));
    },
    { passive: false },
  );

  document.addEventListener("keydown", (event) => {
    if (state.active || state.recentShown || state.loading) return;
    if (event.key === "ArrowRight" || event.key === "PageDown") goToPage(state.page + 1);
    else if (event.key === "ArrowLeft" || event.key === "PageUp") goToPage(state.page - 1);
  });

  document.addEventListener("mousemove", (event) => {
    const near = event.clientY <= TOOLBAR_REVEAL_PX;
    if (near !== state.mouseNearTop) {
      state.mouseNearTop = near;
      render();
    }
  });

  // Touching outside the carousel of recent apps closes the view.
  ui.recent.addEventListener("click", (event) => {
    if (!event.target.closest(".recent-carousel")) setRecentShown(false);
  });

  window.addEventListener("resize", render);
}

build();
render();
tick();
setInterval(tick, 1000);
refreshApps();
setInterval(refreshApps, APPS_PERIOD_MS);
refreshState();
setInterval(refreshState, STATE_PERIOD_MS);
