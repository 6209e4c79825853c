// Drives the device page in Debian's headless Chromium and tells what a person would see, for
// the system tests to judge. One Chromium serves a whole test session: each run gets a context
// of its own, so nothing carries over from one run to the next.
//
// Usage: node page.mjs DEADLINE_MS
// Launches Chromium within DEADLINE_MS, writes {"ready": true} on a line of its own and then
// takes one run per line of standard input, a JSON object:
//   {"scenario": "home" | "layout" | "open" | "unsafe" | "gestures", "url": "http://127.0.0.1/",
//    "proxy": "socks5://127.0.0.1:PORT",   where the context's connections go, 127.0.0.1's too
//    "device": "desktop" | "portrait" | "tablet" | "phone",   (desktop by default)
//    "viewport": {"width": W, "height": H},   the window, instead of the device's own
//    "storage": {"key": "value"},          set in local storage before the page's program runs
//    "screenshot": PATH, "waitTexts": [TEXT, ...]}
// and answers each with one line: {"observed": {...}} or {"error": "..."}.
//   home  the home screen once loaded: pages of tiles, the cloud label, the device name
//   layout  where the first page's tiles, their names' words and the page dots are drawn
//   open  opening apps: a new window, a frame opened twice, two apps of one name, a tile
//         without an address, closing an app in the recent-apps view
//   unsafe  touching the tiles whose addresses are not web pages, then the ones that are
//   gestures  keys, page dots, wheel, sideways and upward drags; the clock
// The scenario starts once the loading screen has gone and the page shows every TEXT (the
// answers arrive in their own time); observed.waited tells whether they all came in time.
// Every wait has the deadline DEADLINE_MS; a missed one ends the run with an error.

import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// The system tests' one deadline, stretched for a sanitized agent.
const WAIT_MS = Number(process.argv[2]);

// The screens a device may have; a phone is known by its user agent, a tablet by its width.
const DEVICES = {
  desktop: { viewport: { width: 1280, height: 800 } },
  portrait: { viewport: { width: 1100, height: 1600 } },
  tablet: { viewport: { width: 800, height: 1000 } },
  phone: {
    viewport: { width: 390, height: 800 },
    userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
  },
};

// The flags keep Chromium from reaching out: this machine has no network beyond loopback.
const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

// The mean colour of the opaque pixels of an element's background image, as drawn.
async function iconColour(page, selector) {
  return page.$eval(selector, async (node) => {
    const source = getComputedStyle(node).backgroundImage.match(/^url\("(.*)"\)$/);
    if (!source) return null;
    const image = new Image();
    image.src = source[1];
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 32;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0, 32, 32);
    const { data } = context.getImageData(0, 0, 32, 32);
    const sum = [0, 0, 0];
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] < 128) continue;
      for (let c = 0; c < 3; c++) sum[c] += data[i + c];
      count++;
    }
    return count ? sum.map((value) => Math.round(value / count)) : null;
  });
}

// Waits, until the deadline at most, for every image to be drawn, and takes the screenshot asked
// for; an image that never draws is for the scenario to tell.
async function settle(page, run) {
  await page
    .waitForFunction(() => [...document.images].every((image) => image.complete && image.naturalWidth > 0), null, {
      timeout: WAIT_MS,
    })
    .catch(() => {});
  if (run.screenshot) await page.screenshot({ path: run.screenshot });
}

async function home(page, context, run) {
  await settle(page, run);
  const colour = await iconColour(page, ".cloud-label .icon");
  const observed = await page.evaluate(() => {
    const text = (node) => (node && !node.hidden ? node.textContent : null);
    const icon = document.querySelector(".cloud-label .icon");
    return {
      loading: !document.querySelector(".loading").hidden,
      header: text(document.querySelector(".header")),
      heading: text(document.querySelector(".heading")),
      columns: getComputedStyle(document.querySelector(".page")).gridTemplateColumns.split(" ").length,
      iconSize: document.querySelector(".tile-icon").offsetWidth,
      toolbarHeight: document.querySelector(".toolbar").offsetHeight,
      clock: text(document.querySelector(".clock")),
      pages: [...document.querySelectorAll(".page")].map((page) => ({
        tiles: [...page.querySelectorAll(".tile:not(.placeholder)")].map((tile) => ({
          name: tile.querySelector(".tile-name").textContent,
          address: tile.dataset.address,
          colour: getComputedStyle(tile.querySelector(".tile-icon")).backgroundColor,
          pngIcon: tile.querySelector("img").src.startsWith("data:image/png;base64,"),
          iconLoaded: tile.querySelector("img").complete && tile.querySelector("img").naturalWidth > 0,
          defaultIcon: tile.querySelector("img").src.startsWith("data:image/svg+xml,"),
        })),
        placeholders: [...page.querySelectorAll(".placeholder")].map((placeholder) => {
          const style = getComputedStyle(placeholder);
          return { visibility: style.visibility, pointerEvents: style.pointerEvents };
        }),
      })),
      dots: document.querySelectorAll(".dot").length,
      cloudText: document.querySelector(".cloud-label").textContent,
      cloudIcon: icon.className,
    };
  });
  return { ...observed, cloudIconColour: colour };
}

// Boxes as drawn, the tiles of the first page with what the points at the middle of their icons
// and names hit, and each word of each name with its width and the lines it is drawn on.
async function layout(page, context, run) {
  await settle(page, run);
  return page.evaluate(() => {
    const box = (node) => {
      const { left, top, right, bottom } = node.getBoundingClientRect();
      return { left, top, right, bottom };
    };
    const shown = (node) => (node.hidden ? null : box(node));
    const hits = (node, tile) => {
      const { left, top, right, bottom } = node.getBoundingClientRect();
      const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      return Boolean(hit && hit.closest(".tile") === tile);
    };
    const lines = (range) => new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    const tiles = [...document.querySelectorAll(".page:first-child .tile:not(.placeholder)")].map((tile) => {
      const icon = tile.querySelector(".tile-icon");
      const name = tile.querySelector(".tile-name");
      const text = name.firstChild;
      const style = getComputedStyle(name);
      const words = [];
      let at = 0;
      for (const word of text.data.split(" ")) {
        const range = document.createRange();
        range.setStart(text, at);
        range.setEnd(text, at + word.length);
        const width = [...range.getClientRects()].reduce((sum, rect) => sum + rect.width, 0);
        words.push({ word, width, lines: lines(range) });
        at += word.length + 1;
      }
      const whole = document.createRange();
      whole.selectNodeContents(name);
      return {
        name: text.data,
        box: box(tile),
        iconSize: icon.offsetWidth,
        iconHit: hits(icon, tile),
        nameHit: hits(name, tile),
        // The widest a line of the name can be: the tile's width within the label's padding.
        room: tile.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
        lines: lines(whole),
        clipped: name.scrollWidth > name.clientWidth,
        words,
      };
    });
    return {
      above: [".toolbar", ".header", ".heading"].map((selector) => shown(document.querySelector(selector))),
      footer: box(document.querySelector(".footer")),
      tiles,
      dots: [...document.querySelectorAll(".dot")].map(box),
    };
  });
}

// The toolbar of a wide desktop shows itself only with the mouse near the top edge.
async function pressToolbar(page, selector) {
  await page.mouse.move(page.viewportSize().width / 2, 5);
  await page.click(selector, { timeout: WAIT_MS });
}

async function recentCaptions(page) {
  await pressToolbar(page, ".recent-button");
  await page.waitForSelector(".recent:not([hidden])", { timeout: WAIT_MS });
  const captions = await page.$$eval(".recent .caption", (nodes) => nodes.map((n) => n.textContent));
  const empty = await page.$$eval(".recent-empty", (nodes) => nodes.map((n) => n.textContent));
  await pressToolbar(page, ".home-button");
  return { captions, empty };
}

async function frameCount(page, address) {
  return page.$$eval("iframe.frame", (nodes, name) => nodes.filter((n) => n.name === name).length, "APP-" + address);
}

async function open(page, context) {
  const tiles = await page.$$eval(".tile:not(.placeholder)", (nodes) =>
    nodes.map((n) => ({ name: n.querySelector(".tile-name").textContent, address: n.dataset.address })),
  );
  const tile = (address) => `.tile[data-address="${address}"]`;
  const result = {};

  // A new window for "newtab=1;", and nothing remembered.
  const newTab = tiles.find((t) => t.address.startsWith("newtab=1;"));
  const [popup] = await Promise.all([context.waitForEvent("page", { timeout: WAIT_MS }), page.click(tile(newTab.address))]);
  await popup.waitForLoadState("domcontentloaded", { timeout: WAIT_MS }).catch(() => {});
  result.popupUrl = popup.url();
  await popup.close();
  result.afterNewTab = await recentCaptions(page);

  // The same app twice: one frame, the very same element, still loaded.
  const plain = tiles.filter((t) => !t.address.startsWith("newtab=1;") && t.address !== "none");
  const first = plain[0];
  await page.click(tile(first.address));
  await page.waitForSelector(`iframe.frame[name="APP-${first.address}"]:not([hidden])`, { timeout: WAIT_MS });
  await page.$eval(`iframe.frame[name="APP-${first.address}"]`, (frame) => (frame.dataset.seen = "1"));
  await pressToolbar(page, ".home-button");
  result.hiddenAfterHome = await page.$eval(`iframe.frame[name="APP-${first.address}"]`, (f) => f.hidden);
  await page.click(tile(first.address));
  result.framesAfterTwice = await frameCount(page, first.address);
  result.sameFrame = await page.$eval(
    `iframe.frame[name="APP-${first.address}"]`,
    (frame) => frame.dataset.seen === "1" && !frame.hidden,
  );
  await pressToolbar(page, ".home-button");

  // Every other app, in screen order: a title already in the list is not added again.
  for (const other of plain.slice(1)) {
    await page.click(tile(other.address));
    await page.waitForSelector(`iframe.frame[name="APP-${other.address}"]:not([hidden])`, { timeout: WAIT_MS });
    await pressToolbar(page, ".home-button");
  }
  result.opened = plain.map((t) => t.address);
  result.recent = await recentCaptions(page);
  result.frames = await page.$$eval("iframe.frame", (nodes) => nodes.map((n) => n.name));

  // A tile without an address opens the recent apps; closing one there drops its frame.
  await page.click(tile("none"));
  await page.waitForSelector(".recent:not([hidden]) .card", { timeout: WAIT_MS });
  await page.click(".recent .card .close");
  await page.waitForSelector(".toast:not([hidden])", { timeout: WAIT_MS });
  result.closed = {
    message: await page.$eval(".toast", (node) => node.textContent),
    frames: await page.$$eval("iframe.frame", (nodes) => nodes.map((n) => n.name)),
    view: await page.$eval(".recent", (node) => node.innerText),
  };
  return result;
}

// The browser's windows, as Chromium itself counts them: a window opened on a javascript:
// address does not always reach the context's "page" event.
async function windowCount(context) {
  const session = await context.browser().newBrowserCDPSession();
  try {
    const { targetInfos } = await session.send("Target.getTargets");
    return targetInfos.filter((target) => target.type === "page").length;
  } finally {
    await session.detach();
  }
}

// Touches every tile whose address is a script, in a frame or in a new window: none may run it,
// open a window or make a frame, and each says so on the console. Then every tile with a web
// address of a frame, each of which gets its frame loaded.
async function unsafe(page, context) {
  const windows = await windowCount(context);
  const addresses = await page.$$eval(".tile:not(.placeholder)", (nodes) => nodes.map((n) => n.dataset.address));
  const tile = (address) => `.tile[data-address=${JSON.stringify(address)}]`;
  const frame = (address) => `iframe.frame[name=${JSON.stringify("APP-" + address)}]`;
  const result = { refused: {}, warnings: [] };
  page.on("console", (message) => message.type() === "warning" && result.warnings.push(message.text()));
  for (const address of addresses.filter((a) => /^(newtab=1;)?javascript:/i.test(a))) {
    // The page tells at once, in the touch's own handler: past that point nothing more can come.
    const warned = page
      .waitForEvent("console", { predicate: (m) => m.type() === "warning", timeout: WAIT_MS })
      .catch(() => {});
    await page.click(tile(address));
    await warned;
    result.refused[address] = {
      title: await page.title(),
      frames: await page.$$eval("iframe", (nodes) => nodes.length),
      newWindows: (await windowCount(context)) - windows,
    };
  }
  // Whatever a script tile may have shown goes, so the other tiles can be touched.
  await pressToolbar(page, ".home-button");
  result.opened = {};
  for (const address of addresses.filter((a) => !/^(newtab=1;|javascript:|none$)/i.test(a))) {
    await page.click(tile(address));
    await page.waitForFunction(
      (selector) => {
        const node = document.querySelector(selector);
        const loaded = node?.contentDocument?.readyState === "complete";
        return loaded && !node.hidden && node.contentWindow.location.href !== "about:blank";
      },
      frame(address),
      { timeout: WAIT_MS },
    );
    result.opened[address] = await page.$eval(frame(address), (node) => node.contentWindow.location.href);
    await pressToolbar(page, ".home-button");
  }
  result.titleAtEnd = await page.title();
  result.newWindows = (await windowCount(context)) - windows;
  return result;
}

// Which page of tiles shows, from where the carousel's track has moved to.
async function currentPage(page) {
  return page.$eval(".track", (track) => {
    const shift = track.getBoundingClientRect().left - track.parentElement.getBoundingClientRect().left;
    return Math.round(-shift / track.parentElement.clientWidth);
  });
}

// Waits until the carousel settles on `expected` and returns the page it shows then (or the
// last one seen, at the deadline), so a slide still under way is never read as the result.
async function pageAfter(page, expected) {
  await page
    .waitForFunction(
      (want) => {
        const track = document.querySelector(".track");
        const shift = track.getBoundingClientRect().left - track.parentElement.getBoundingClientRect().left;
        return Math.abs(shift + want * track.parentElement.clientWidth) < 1;
      },
      expected,
      { timeout: WAIT_MS },
    )
    .catch(() => {});
  return currentPage(page);
}

async function recentShown(page, expected) {
  await page.waitForFunction((want) => !document.querySelector(".recent").hidden === want, expected, { timeout: WAIT_MS }).catch(() => {});
  return !(await page.$eval(".recent", (node) => node.hidden));
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
}

// Moves the mouse to `y` and tells whether the toolbar shows once it has settled as expected.
async function toolbarShowsAt(page, y, expected) {
  await page.mouse.move(page.viewportSize().width / 2, y);
  const shows = () => document.querySelector(".toolbar").getBoundingClientRect().bottom > 0;
  await page.waitForFunction(`(${shows})() === ${expected}`, null, { timeout: WAIT_MS }).catch(() => {});
  return page.evaluate(shows);
}

async function gestures(page) {
  const { width, height } = page.viewportSize();
  const middle = { x: width / 2, y: height / 2 };
  const result = { pages: await page.$$eval(".page", (nodes) => nodes.length) };
  result.toolbar = {
    far: await toolbarShowsAt(page, middle.y, false),
    near: await toolbarShowsAt(page, 40, true),
    past: await toolbarShowsAt(page, 60, false),
  };
  result.start = await currentPage(page);
  await page.keyboard.press("ArrowRight");
  result.arrowRight = await pageAfter(page, 1);
  await page.keyboard.press("ArrowLeft");
  result.arrowLeft = await pageAfter(page, 0);
  await page.click(".dot >> nth=1");
  result.secondDot = await pageAfter(page, 1);
  await drag(page, middle, { x: middle.x + 300, y: middle.y });
  result.swipeRight = await pageAfter(page, 0);
  await page.mouse.move(middle.x, middle.y);
  await page.mouse.wheel(0, 120);
  result.wheelDown = await pageAfter(page, 1);

  // Upwards: 12 pixels open the recent apps; after the home button, 5 pixels do nothing, so
  // the 12 that follow open them again rather than closing them.
  await drag(page, middle, { x: middle.x, y: middle.y - 12 });
  result.swipeUp = await recentShown(page, true);
  result.toolbar.pinned = await toolbarShowsAt(page, middle.y, true);
  await pressToolbar(page, ".home-button");
  result.homeButton = await recentShown(page, false);
  await drag(page, middle, { x: middle.x, y: middle.y - 5 });
  await drag(page, middle, { x: middle.x, y: middle.y - 12 });
  result.shortThenLong = await recentShown(page, true);
  // None of the drags ended in a click on a tile.
  result.frames = await page.$$eval("iframe.frame", (nodes) => nodes.length);
  result.clock = await page.$eval(".clock", (node) => node.textContent);
  result.now = Date.now();
  return result;
}

const scenarios = { home, layout, open, unsafe, gestures };

// One run in a new context of `browser`: the page at run.url through run.proxy, and what the
// scenario observed.
async function runScenario(browser, run) {
  if (!scenarios[run.scenario] || !run.url) throw new Error(`no such run: ${JSON.stringify(run)}`);
  const device = DEVICES[run.device || "desktop"];
  if (!device) throw new Error(`no such device: ${run.device}`);
  const context = await browser.newContext({
    ...device,
    ...(run.viewport && { viewport: run.viewport }),
    timezoneId: "UTC",
    proxy: { server: run.proxy },
  });
  try {
    // Local storage as a device's setup may leave it, before the page's program runs.
    await context.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, run.storage || {});
    const page = await context.newPage();
    const console = [];
    page.on("console", (message) => console.push(`${message.type()}: ${message.text()}`));
    // What the page asks the agent for, and how.
    const requests = [];
    page.on("request", (request) => {
      if (/\/(apps|state)$/.test(new URL(request.url()).pathname)) {
        const { accept, authorization, "content-type": contentType } = request.headers();
        requests.push({ method: request.method(), url: request.url(), accept, contentType, authorization });
      }
    });
    const stateAsked = page.waitForRequest((r) => new URL(r.url()).pathname.endsWith("/state"), { timeout: WAIT_MS });
    // Awaited below; a failed load must not leave it to reject unheard.
    stateAsked.catch(() => {});
    await page.goto(run.url, { timeout: WAIT_MS });
    await stateAsked;
    await page.waitForSelector(".loading[hidden]", { state: "attached", timeout: WAIT_MS });
    const waited = await page
      .waitForFunction((texts) => texts.every((text) => document.body.innerText.includes(text)), run.waitTexts || [], {
        timeout: WAIT_MS,
      })
      .then(() => true, () => false);
    const observed = await scenarios[run.scenario](page, context, run);
    return { ...observed, waited, console, requests };
  } finally {
    await context.close();
  }
}

async function main() {
  if (!(WAIT_MS > 0)) throw new Error("usage: node page.mjs DEADLINE_MS");
  const browser = await chromium.launch({
    executablePath: process.env.KORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: FLAGS,
    timeout: WAIT_MS,
  });
  const answer = (message) => process.stdout.write(JSON.stringify(message) + "\n");
  answer({ ready: true });
  // One run at a time, in the order asked; the browser goes when standard input ends.
  for await (const line of createInterface({ input: process.stdin })) {
    try {
      answer({ observed: await runScenario(browser, JSON.parse(line)) });
    } catch (error) {
      answer({ error: `${error.stack || error}` });
    }
  }
  await browser.close();
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
