// The installer's real page served by the installer itself (its window's page, with no display:
// QB_SHELL_SERVE_URL_FILE) in Chromium: the page gets the shell's object, boots the real engine
// in a sandbox folder through the page commands, hears its events and reaches the loadout,
// without a fault or a policy violation. Without the token nothing is served. When the installer
// ends, the page says that it has closed. A second installer on the same sandbox is refused and
// boots by itself once the first has ended. When the app's image cannot be had from a loopback
// feed while a background pack downloads, the page says what failed and what goes on, with no
// word of ready (screenshots in QB_PAGE_SHOTS, else a temporary folder).

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, openPage, advance, advanceUntil, waitFor, REPO } from "./harness.mjs";

const BINARY = process.env.QB_INSTALLER_BINARY;
const SHOTS = process.env.QB_PAGE_SHOTS || path.join(tmpdir(), "qb-page-shots");
const roots = [];
const installers = [];
let browser;
let url;

// Waits in real time (bounded) for something the test hears from outside the page.
async function until(fn, ms = 30000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`not within ${ms} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function waitForFile(file, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const text = await readFile(file, "utf8").catch(() => "");
    if (text.trim()) return text.trim();
    if (Date.now() > end) throw new Error(`${file} never written`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts an installer in a fresh sandbox folder (or in the one of `shared`, another installer's),
// serving its page; offline, or from `feed` (a base URL) when given. Answers its process, the
// launch address and its folder.
async function startInstaller(shared, feed) {
  const root = shared ?? await mkdtemp(path.join(tmpdir(), "qb-served-"));
  if (!shared) roots.push(root);
  const urlFile = path.join(root, shared ? "url-2.txt" : "url.txt");
  const env = { ...process.env, HOME: root, CORVANTIS_SANDBOX: path.join(root, "sb"), CORVANTIS_OFFLINE: "1",
    CORVANTIS_PAYLOAD_DIR: path.join(root, "payload"), QB_SHELL_SERVE_URL_FILE: urlFile };
  if (feed) {
    delete env.CORVANTIS_OFFLINE;
    env.CORVANTIS_INSTALLERS_URL = feed;
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(BINARY, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  installers.push(proc);
  return { proc, root, url: await waitForFile(urlFile, 20000) };
}

before(async () => {
  assert.ok(BINARY, "QB_INSTALLER_BINARY names the installer");
  ({ url } = await startInstaller());
  browser = await launch();
});
after(async () => {
  await browser?.close();
  for (const proc of installers) if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
  for (const root of roots) await rm(root, { recursive: true, force: true });
});

test("the served page boots the real engine and reaches the loadout", async () => {
  const page = await openPage(browser.context, { clock: false });
  const ticks = [];
  await page.exposeFunction("__tick", (t) => ticks.push(t));
  await page.goto(url);
  assert.equal(await page.evaluate(() => window.__CORVANTIS_SHELL__.os), "macos");
  await page.evaluate(() => window.__CORVANTIS_SHELL__.listen("engine:tick", (s) => window.__tick(s.committed)));
  await page.waitForSelector("#loadout.on", { timeout: 30000 });
  assert.equal(await page.evaluate(() => document.body.dataset.os), "macos");
  const lanes = await page.locator(".lane").count();
  assert.ok(lanes >= 1, "a lane per component");
  const refused = await page.evaluate(() => window.__CORVANTIS_SHELL__.invoke("no_such_command").catch((e) => `${typeof e}:${e}`));
  assert.equal(refused, "string:Command no_such_command not found");
  await page.waitForTimeout(1500);
  assert.ok(ticks.length >= 1 && ticks.every((c) => c === false), "engine ticks arrive");
  await page.noFaults();
});

test("without the token the page is not served", async () => {
  const base = new URL(url);
  const res = await fetch(`${base.origin}/index.html`);
  assert.equal(res.status, 403);
  const wrong = await fetch(`${base.origin}/?token=${"0".repeat(48)}`, { redirect: "manual" });
  assert.equal(wrong.status, 403);
});

test("when the installer ends, the page says it has closed", async () => {
  const own = await startInstaller();
  const page = await openPage(browser.context, { clock: false });
  await page.goto(own.url);
  await page.waitForSelector("#loadout.on", { timeout: 30000 });
  assert.equal(await page.locator("#closed").isHidden(), true, "no notice while the installer runs");
  const ended = new Promise((resolve) => own.proc.once("exit", resolve));
  own.proc.kill("SIGTERM");
  await ended;
  await page.waitForSelector("#closed", { state: "visible", timeout: 30000 });
  assert.equal(await page.locator("#closed-title").innerText(), "The installer has closed");
  assert.equal(await page.evaluate(() => document.activeElement.id), "closed", "the notice takes the focus");
  await page.noFaults();
});

// The refused page asks again every few seconds of its own clock (driven here, in a browser of its
// own: a clock is the whole browser's): while the first runs the refusal stays said; once it has
// ended, the page boots without being reloaded.
test("a second installer on one sandbox says on its page that another one runs, and boots by itself once that one has ended", async (t) => {
  const first = await startInstaller();
  const running = await openPage(browser.context, { clock: false });
  await running.goto(first.url);
  await running.waitForSelector("#loadout.on", { timeout: 30000 });  // booted: it holds the install

  const second = await startInstaller(first.root);
  const clocked = await launch();
  t.after(() => clocked.close());
  const refused = await openPage(clocked.context);
  let boots = 0;  // boot calls answered
  refused.on("response", (r) => { if (/"boot"/.test(r.request().postData() ?? "")) boots += 1; });
  await refused.goto(second.url);
  await waitFor(refused, () => !document.getElementById("startup-error").hidden);
  const refusal = `Setup couldn't start: Another Quellbrook Setup is running (process ${first.proc.pid}); wait for it to finish or close it.`;
  assert.equal(await refused.locator("#startup-error").innerText(), refusal);
  for (let i = 0; i < 2; i++) {
    const asked = boots;
    await advance(refused, 3000);
    await until(() => boots > asked);
    assert.equal(await refused.locator("#startup-error").innerText(), refusal, "the refusal holds while the first runs");
  }
  assert.equal(await refused.locator("#startup-error").innerText(), refusal, "the refusal holds while the first runs");
  assert.equal(await refused.locator("#loadout.on").count(), 0, "no loadout to start an install from");
  assert.equal(await running.locator("#startup-error").isHidden(), true, "the first one is not disturbed");

  const ended = new Promise((resolve) => first.proc.once("exit", resolve));
  first.proc.kill("SIGTERM");
  await ended;
  await advanceUntil(refused, () => document.querySelector("#loadout.on") !== null, null, { limit: Infinity, timeout: 60000 });
  assert.equal(await refused.locator("#startup-error").isHidden(), true);
  await refused.noFaults();
});

// A loopback feed: the live manifest, and files by name. A file is an answer: a status, or bytes
// with how many of them go out before the answer waits for release().
function startFeed(files) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = createServer(async (req, res) => {
    const file = files[decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/feed\/M1\+\//, "")];
    if (!file || file.status) { res.writeHead(file?.status ?? 404).end(); return; }
    res.writeHead(200, { "Content-Length": file.bytes.length, "Content-Type": "application/octet-stream" });
    if (req.method === "HEAD") { res.end(); return; }
    const held = file.holdAt ?? file.bytes.length;
    res.write(file.bytes.subarray(0, held));
    if (held < file.bytes.length) await released;
    res.end(file.bytes.subarray(held));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    base: `http://127.0.0.1:${server.address().port}/feed/`,
    release,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

// The compiled-in manifest as the feed's live one, with a background "Voice pack" beside the app.
async function liveManifest(app, pack) {
  const m = JSON.parse(await readFile(path.join(REPO, "installer/src/manifest/default_manifest.json"), "utf8"));
  m.release = "test-live-1";
  Object.assign(m.components[0].artifacts[0], app);
  m.components.push({
    id: "voices", name: "Voice pack", kind: "models", background: true, priority: 40,
    artifacts: [{ file: "voices.bin", method: "store", size: pack.length, sha256: createHash("sha256").update(pack).digest("hex") }],
  });
  return m;
}

const APP = "Quellbrook M1–M4";
const PACK = Buffer.alloc(4 << 20, 7);
const APP_FAILS = [
  // Every try answered 404: each failed try is said with the next one's countdown, then the app fails.
  { name: "not on the feed", app: { status: 404 }, tries: /^HTTP 404 — try [2-6] of 6 in \d+s$/, why: /^HTTP 404$/ },
  // Bytes that are not the ones the manifest vouches for: it fails at once.
  { name: "another file", app: { bytes: Buffer.alloc(4096, 1) }, manifest: { size: 4096 },
    why: /^checksum mismatch for Quellbrook-M1-M4-0\.92\.7-macos-arm64\.dmg$/ },
];

// While the app's image fails and after, with the pack still streaming: no text says ready; the
// title says the app did not install and why, the subtitle what still downloads; a transfer that
// has stopped shows no time left.
for (const row of APP_FAILS) {
  test(`the app's image ${row.name} while a background pack downloads: the page says what failed and what goes on`, async () => {
    const manifest = await liveManifest(row.manifest ?? {}, PACK);
    const feed = await startFeed({
      "manifest.json": { bytes: Buffer.from(JSON.stringify(manifest)) },
      [manifest.components[0].artifacts[0].file]: row.app,
      "voices.bin": { bytes: PACK, holdAt: PACK.length / 2 },
    });
    try {
      const own = await startInstaller(null, feed.base);
      const page = await openPage(browser.context, { clock: false, viewport: { width: 940, height: 620 } });
      await page.bringToFront();  // a page behind others runs no transitions: the screenshots would catch them halfway
      await page.goto(own.url);
      await page.waitForSelector("#loadout.on", { timeout: 30000 });
      await page.click("#cta");
      await page.waitForSelector("#install.on", { timeout: 30000 });
      await page.waitForSelector("#loadout", { state: "hidden", timeout: 30000 });  // faded out
      const look = () => page.evaluate(() => {
        const rows = [...document.querySelectorAll("#rows .row")].map((el) => ({
          name: el.querySelector(".rname-text").textContent, phase: el.dataset.phase,
          status: el.querySelector(".rstatus").textContent, msg: el.querySelector(".rmsg").textContent,
        }));
        return {
          rows, title: document.getElementById("in-title").firstChild?.textContent ?? "",
          why: document.querySelector("#in-title .title-why")?.textContent ?? null,
          sub: document.getElementById("in-sub").textContent, core: document.getElementById("core-sub").textContent,
          chip: document.getElementById("status-text").textContent,
        };
      });
      const shot = (name) => page.screenshot({ path: path.join(SHOTS, `served-${row.name.replace(/ /g, "-")}-${name}.png`) });
      await mkdir(SHOTS, { recursive: true });

      if (row.tries) {
        await page.waitForFunction((n) => [...document.querySelectorAll("#rows .row.retrying .rname-text")].some((el) => el.textContent === n),
          APP, { timeout: 30000 });
        const at = await look();
        const app = at.rows.find((r) => r.name === APP);
        assert.match(app.msg, row.tries);
        assert.equal(app.status, "0%");
        assert.equal(at.title, "Bringing it online");
        assert.match(at.sub, new RegExp(`^${APP}: HTTP 404 — try [2-6] of 6 in \\d+s · \\d:\\d\\d elapsed$`));
        await shot("try");
      }

      // The app has failed; the pack streams, then stops: no time told from a rate that has gone.
      await page.waitForFunction(() => /^50% · 0\.0 MB\/s/.test([...document.querySelectorAll("#rows .row")]
        .find((el) => el.querySelector(".rname-text").textContent === "Voice pack")?.querySelector(".rstatus").textContent ?? ""),
      null, { timeout: 90000 });
      const at = await look();
      assert.deepEqual(at.rows.map((r) => [r.name, r.phase]), [[APP, "error"], ["Voice pack", "fetching"]]);
      assert.equal(at.rows[1].status, "50% · 0.0 MB/s");
      assert.equal(at.title, `${APP} didn't install`);
      assert.match(at.why, row.why);
      assert.match(at.sub, /^background · Voice pack \d+%$/);
      assert.doesNotMatch(`${at.title} ${at.sub} ${at.core} ${at.chip}`, /ready/i);
      assert.equal(await page.locator("#ready").isHidden(), true, "no ready card: there is no app to open");
      await shot("background-goes-on");

      feed.release();
      await page.waitForSelector("#done.on", { timeout: 60000 });
      assert.equal(await page.locator("#done-eyebrow").textContent(), "Finished with errors");
      await page.noFaults();
      await page.close();
    } finally {
      feed.release();
      await feed.close();
    }
  });
}
