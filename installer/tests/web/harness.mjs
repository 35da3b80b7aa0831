// Page-test support: Debian's Chromium through playwright-core (never a downloaded browser), a
// loopback static server for the page, and a page wrapper that fails the test on any page
// error, unhandled rejection or content-security-policy violation.

import { createRequire } from "node:module";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, "../../..");
export const WEB = path.join(REPO, "installer/web");
const require = createRequire(path.join(REPO, "tests/node/package.json"));
const { chromium } = require("playwright-core");

// The installer window's policy (connect-src: only the shell's own channel, so none here).
export const CSP_INSTALLER = [
  "default-src 'self'", "img-src 'self' data:", "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:", "script-src 'self'", "connect-src 'none'",
].join("; ");
export const cspWith = (connect) => CSP_INSTALLER.replace("connect-src 'none'", `connect-src ${connect}`);

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".json": "application/json", ".woff2": "font/woff2", ".txt": "text/plain",
  ".bin": "application/octet-stream", ".wasm": "application/wasm",
};

// Serves files from mounts ({"/url/prefix/": "/folder"}, longest prefix first) on 127.0.0.1.
// routes: {"/path": (req, res) => handled?} run first. Every answer carries the given CSP and
// headers.
export async function startServer({ mounts, routes = {}, csp = null, headers = {} } = {}) {
  const prefixes = Object.keys(mounts || {}).sort((a, b) => b.length - a.length);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (csp) res.setHeader("Content-Security-Policy", csp);
    for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
    try {
      const route = routes[url.pathname];
      if (route && (await route(req, res, url)) !== false) return;
      const prefix = prefixes.find((p) => url.pathname.startsWith(p));
      if (!prefix) { res.writeHead(404).end("not found"); return; }
      const root = mounts[prefix];
      const file = path.join(root, decodeURIComponent(url.pathname.slice(prefix.length)));
      if (!file.startsWith(root)) { res.writeHead(403).end(); return; }
      const info = await stat(file).catch(() => null);
      if (!info || !info.isFile()) { res.writeHead(404).end("not found"); return; }
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
      res.end(await readFile(file));
    } catch (e) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// One browser per test file; each test gets a fresh context and profile folder. Scroll bars are
// drawn (as in the installer's window) unless a test asks for them hidden.
export async function launch({ scrollbars = true } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "qb-page-"));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--allow-file-access-from-files",
    ],
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
    viewport: { width: 1180, height: 720 },
    reducedMotion: "no-preference",
  });
  return {
    context: browser,
    async close() {
      await browser.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

const WATCH = `
  window.__pageFaults = [];
  window.addEventListener("securitypolicyviolation", (e) =>
    window.__pageFaults.push("csp: " + e.violatedDirective + " " + e.blockedURI));
  window.addEventListener("unhandledrejection", (e) =>
    window.__pageFaults.push("unhandled rejection: " + (e.reason && e.reason.stack || e.reason)));
  window.addEventListener("error", (e) => window.__pageFaults.push("error: " + e.message));
`;

// A page that records every fault; check() fails the test on any of them.
export async function openPage(context, { init = [], reducedMotion = "no-preference", viewport, clock = true } = {}) {
  const page = await context.newPage();
  const faults = [];
  page.on("pageerror", (e) => faults.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to|Uncaught/.test(m.text())) faults.push(`console: ${m.text()}`);
  });
  await page.addInitScript(WATCH);
  for (const script of init) await page.addInitScript(script);
  await page.emulateMedia({ reducedMotion });
  if (viewport) await page.setViewportSize(viewport);
  if (clock) {
    // Paused from the start: page time moves only when a test advances it. The installed clock
    // runs in real time until the pause, which must not lie behind it: leave it ten minutes
    // (longer than a test file may take), not a second that a loaded machine can use up.
    await page.clock.install({ time: new Date("2026-10-26T08:50:00") });
    await page.clock.pauseAt(new Date("2026-10-26T09:00:00"));
  }
  page.faults = faults;
  page.noFaults = async () => {
    const inPage = await page.evaluate(() => window.__pageFaults || []).catch(() => []);
    assert.deepEqual([...faults, ...inPage], [], "the page reported faults");
  };
  return page;
}

// Advances the page clock in steps, letting real-time work (network, rendering) interleave.
export async function advance(page, ms, step = 100) {
  for (let left = ms; left > 0; left -= step) await page.clock.runFor(Math.min(step, left));
}

// Advances the clock until fn() (run in the page) is truthy: at most `limit` ms of page time and
// `timeout` ms of real time. A condition that waits on real-time work (network) passes
// limit: Infinity, since how much page time that takes depends on the machine's speed.
export async function advanceUntil(page, fn, arg, { limit = 60000, step = 100, timeout = 300000 } = {}) {
  const deadline = Date.now() + timeout;
  for (let t = 0; t <= limit; t += step) {
    if (await page.evaluate(fn, arg)) return t;
    if (Date.now() > deadline) throw new Error(`condition not met within ${timeout} ms: ${fn}`);
    await page.clock.runFor(step);
  }
  throw new Error(`condition not met within ${limit} ms of page time: ${fn}`);
}

// Waits in real time, with the page clock standing still, until fn() (run in the page) is truthy:
// for the page's real-time work (fetches, the browser's own answers) that its timers wait on.
// The clock runs timers in steps with real tasks between them, so advancing it before that work
// has landed moves everything after it to an unpredictable page time.
export async function waitFor(page, fn, arg, { timeout = 60000 } = {}) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(fn, arg))) {
    if (Date.now() > deadline) throw new Error(`condition not met within ${timeout} ms: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Watches for the page's next navigation. One the page starts itself (a reload) commits in real
// time, after the clock step that asked for it; wait() waits for it and its load, with a bound.
export function nextNavigation(page) {
  let seen = false;
  const happened = new Promise((resolve) => page.once("framenavigated", () => { seen = true; resolve(); }));
  return {
    get seen() { return seen; },
    async wait(timeout = 60000) {
      let timer;
      const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`no navigation within ${timeout} ms`)), timeout);
      });
      try {
        await Promise.race([happened, late]);
      } finally {
        clearTimeout(timer);
      }
      await page.waitForLoadState("load", { timeout });
    },
  };
}

export const text = (page, selector) => page.locator(selector).innerText();
