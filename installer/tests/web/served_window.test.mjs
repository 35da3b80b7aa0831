// The installer's real page served by the installer itself (its window's page, with no display:
// QB_SHELL_SERVE_URL_FILE) in Chromium: the page gets the shell's object, boots the real engine
// in a sandbox folder through the page commands, hears its events and reaches the loadout,
// without a fault or a policy violation. Without the token nothing is served. When the installer
// ends, the page says that it has closed. A second installer on the same sandbox is refused and
// boots by itself once the first has ended. Real installs from a loopback feed: typed keys (a
// seal that fails is said and keeps or gives back the key, the strip never says all is kept while
// a key waits, a reloaded page comes back to its screen with the key and the same clock, a key
// sealed while the opened app runs keeps its note on the done screen), two seals while the app
// downloads (both wait, and both are sealed or handed back), and the app's image failing while a
// background pack downloads (the page says what failed and what goes on, with no word of ready). Screenshots of those sessions are kept (QB_PAGE_SHOTS, else a
// temporary folder).

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, openPage, startServer, advance, advanceUntil, waitFor, REPO } from "./harness.mjs";

const BINARY = process.env.QB_INSTALLER_BINARY;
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
// serving its page; answers its process, the launch address and its folder. With a `feed` (its
// base address) it installs from there; else it stays offline. `vars` go into its environment.
async function startInstaller(shared, { root: own, feed, vars = {} } = {}) {
  const root = shared ?? own ?? await mkdtemp(path.join(tmpdir(), "qb-served-"));
  if (!shared && !own) roots.push(root);
  const urlFile = path.join(root, shared ? "url-2.txt" : "url.txt");
  const env = { ...process.env, HOME: root, CORVANTIS_SANDBOX: path.join(root, "sb"), CORVANTIS_OFFLINE: "1",
    CORVANTIS_PAYLOAD_DIR: path.join(root, "payload"), QB_SHELL_SERVE_URL_FILE: urlFile, ...vars };
  if (feed) {
    delete env.CORVANTIS_OFFLINE;
    env.CORVANTIS_INSTALLERS_URL = feed;
    env.TMPDIR = path.join(root, "tmp");
    await mkdir(env.TMPDIR, { recursive: true });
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

// ---- Typed keys through the real engine

const SHOTS = process.env.QB_PAGE_SHOTS || path.join(tmpdir(), "qb-page-shots");
const STORE = "sb/home/Library/Application Support/com.corvantis.quellbrook-m1-m4";
const APP_BYTES = Buffer.alloc(64 * 1024, "a");
const VOICE_BYTES = Buffer.alloc(64 * 1024, "v");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The compiled-in manifest, as the base of a feed's live one.
async function defaultManifest(release) {
  const manifest = JSON.parse(await readFile(path.join(REPO, "installer/src/manifest/default_manifest.json"), "utf8"));
  manifest.release = release;
  return manifest;
}
const artifact = (file, bytes, method = "none") => ({ file, method, size: bytes.length, sha256: sha256(bytes) });
const voicePack = (bytes) => ({ id: "voices", name: "Voice pack", kind: "models", background: true, artifacts: [artifact("voices.bin", bytes)] });

// A loopback feed: `manifest` as the live manifest, and `files` by name. A file answers {status},
// or its {bytes}: the whole answer once release(name) is called when `gate` is set; with `holdAt`
// the first so many bytes at once and the rest once released; else at once.
async function startFeed(manifest, files) {
  const gates = {};
  for (const name of Object.keys(files)) {
    let open;
    gates[name] = { opened: new Promise((resolve) => { open = resolve; }), open: () => open() };
  }
  const routes = { "/feed/M1+/manifest.json": (req, res) => res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(manifest)) };
  for (const [name, file] of Object.entries(files)) {
    routes[`/feed/M1+/${name}`] = async (req, res) => {
      if (file.status) { res.writeHead(file.status).end(); return; }
      const head = { "Content-Type": "application/octet-stream", "Content-Length": file.bytes.length };
      if (req.method === "HEAD") { res.writeHead(200, head).end(); return; }
      if (file.gate) await gates[name].opened;
      const held = file.holdAt ?? file.bytes.length;
      res.writeHead(200, head).write(file.bytes.subarray(0, held));
      if (held < file.bytes.length) await gates[name].opened;
      res.end(file.bytes.subarray(held));
    };
  }
  const server = await startServer({ routes });
  return { server, base: `${server.origin}/feed/`, release: (name) => gates[name].open() };
}

// The keys sessions' feed: a small app, a background voice pack, and a launch entry the test puts
// in place; each file's answer waits until the test lets it go.
async function keysFeed() {
  const manifest = await defaultManifest("test-keys");
  manifest.components = [
    { ...manifest.components[0], artifacts: [artifact("app.bin", APP_BYTES)], post: [] },
    voicePack(VOICE_BYTES),
  ];
  manifest.launch = { label: "Open Quellbrook", macos: ["{home}/Applications/Stand-in.app"] };
  return startFeed(manifest, { "app.bin": { bytes: APP_BYTES, gate: true }, "voices.bin": { bytes: VOICE_BYTES, gate: true } });
}

// A fresh folder for a keys session and the app's key store folder in it; with `blocked`, a plain
// file stands where that folder belongs.
async function keysRoot(blocked) {
  const root = await mkdtemp(path.join(tmpdir(), "qb-served-keys-"));
  roots.push(root);
  const store = path.join(root, STORE);
  if (blocked) {
    await mkdir(path.dirname(store), { recursive: true });
    await writeFile(store, "not a folder");
  }
  return { root, store };
}

// The installed app as the launch finds it: a bundle whose program ends at once, or (running) one
// that runs until the test ends it: a copy of bash, held by the start-up file that runningApp()'s
// BASH_ENV names for the installer (the program the launch starts inherits it).
async function standInApp(root, { running = false } = {}) {
  const exe = path.join(root, "sb/home/Applications/Stand-in.app/Contents/MacOS/stand-in");
  await mkdir(path.dirname(exe), { recursive: true });
  if (running) await copyFile("/bin/bash", exe);
  else await writeFile(exe, "#!/bin/sh\nexit 0\n");
  await chmod(exe, 0o755);
}

// The installer's environment for a running stand-in app, and how to end that app (its process
// group: the launch starts it in a session of its own). Only the stand-in's bash is held.
async function runningApp(root) {
  const rc = path.join(root, "stand-in.rc");
  const pidFile = path.join(root, "stand-in.pid");
  await writeFile(rc, `case "$BASH" in */Stand-in.app/*) echo $$ > '${pidFile}'; sleep 300;; esac\n`);
  return {
    vars: { BASH_ENV: rc },
    async end() {
      const pid = Number(await readFile(pidFile, "utf8").catch(() => ""));
      if (pid > 0) try { process.kill(-pid, "SIGKILL"); } catch { /* gone already */ }
    },
  };
}

// How a user goes about the keys, one row each, with the real engine behind the served page:
// - blocked: a plain file stands where the app's key store folder belongs;
// - early: Seal keys is pressed while the app still downloads (the seal waits for it to land);
// - launch: the app is opened from the ready card (the strip), and the window comes back;
// - reload: the page is reloaded (as when its web process is killed) in the strip and on the
//   screen that holds the typed key.
// - running: the app opened stays running while the key is sealed after the finish.
const KEY_SESSIONS = [
  { name: "a key typed, the app opened, the page reloaded, sealed when the window comes back", shots: "reloaded", launch: true, reload: true },
  { name: "a key sealed after the finish while the opened app runs: the done screen keeps the note and offers no second open",
    shots: "app-running", launch: true, running: true },
  { name: "a store that cannot be written refuses the seal and keeps the key", shots: "refused", blocked: true },
  { name: "a store that cannot be written when the app lands gives the key back", shots: "given-back", blocked: true, early: true, launch: true },
];

for (const row of KEY_SESSIONS) {
  test(`keys: ${row.name}`, async () => {
    const shot = (page, what, sel = "body") => page.locator(sel).screenshot({ path: path.join(SHOTS, `served-keys-${row.shots}-${what}.png`) });
    await mkdir(SHOTS, { recursive: true });
    const feed = await keysFeed();
    const { root, store } = await keysRoot(row.blocked);
    const why = `mkdir ${store}: Not a directory (os error 20)`;
    const failure = `Couldn't seal the OpenAI key: ${why}`;
    const app = row.running ? await runningApp(root) : null;
    const installer = await startInstaller(undefined, { root, feed: feed.base, vars: app?.vars });
    const page = await openPage(browser.context, { clock: false, viewport: { width: 940, height: 620 } });
    const text = (id) => page.evaluate((i) => document.getElementById(i).textContent.trim(), id);
    const act = () => page.evaluate(() => [...document.querySelectorAll(".act.on")].map((e) => e.id).join());
    const field = 'input[data-provider="openai"]';
    const until = (fn, arg, timeout = 60000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
    const mini = () => page.evaluate(() => document.body.classList.contains("mini"));
    try {
      await page.goto(installer.url);
      await page.waitForSelector("#loadout.on", { timeout: 30000 });
      if (!row.early) feed.release("app.bin");
      await page.click("#cta");
      await page.waitForSelector("#install.on");
      await page.click('#tabs .tab[data-tab="keys"]');
      await page.fill(field, "sk-typed");

      if (row.early) {
        // Saved before the app is in place: the seal waits for it.
        await page.click("#keys-go");
        await until(() => document.getElementById("keys-note").textContent !== "");
        assert.equal(await text("keys-note"), "✓ 1 key waits for Quellbrook — written into its encrypted store the moment it lands.");
        assert.equal(await page.inputValue(field), "");
        feed.release("app.bin");
        // The app landed and the seal failed: the key is back in its field and the failure is said.
        await until((f) => document.querySelector(f).value === "sk-typed", field);
        await until((t) => document.getElementById("keys-note").textContent === t, failure);
        assert.equal(await text("toast"), failure);
        await shot(page, "failed");
      }
      await until(() => !document.getElementById("ready").hidden);
      if (row.launch) {
        await standInApp(root, { running: row.running });
        await page.click("#ready-launch");
        await until(() => document.body.classList.contains("mini"));
        if (row.early) assert.equal(await text("mini-sub"), "Couldn't seal the OpenAI key — open Details.");
        if (row.reload) {
          await page.reload();
          await until(() => document.body.classList.contains("mini"));
          assert.equal(await page.inputValue(field), "sk-typed", "the reloaded page got the typed key back");
        }
        await shot(page, "strip", "#mini");
      } else {
        await page.click("#ready-stay");
      }
      if (row.blocked && !row.early) {
        await page.click("#keys-go");
        await until(() => document.getElementById("keys-note").textContent !== "");
        assert.equal(await text("keys-note"), failure);
        assert.equal(await page.inputValue(field), "sk-typed", "a failed seal keeps the key");
        await shot(page, "failed");
      }

      feed.release("voices.bin");
      await until(() => document.getElementById("in-title").textContent === "All lanes online");
      if (row.launch) {
        // The strip never says the window may be closed while a key waits; the window comes back.
        assert.equal(await mini(), true);
        assert.equal(await text("mini-sub"), row.early ? "Couldn't seal the OpenAI key — open Details." : "A typed key isn't sealed yet — open Details.");
        await until(() => !document.body.classList.contains("mini"), undefined, 20000);
      }
      // The finish, held by the typed key.
      await page.waitForTimeout(1500);
      assert.equal(await act(), "install");
      assert.equal(await page.inputValue(field), "sk-typed");
      assert.equal(await page.isVisible("#pane-keys"), true);
      const sub = await text("in-sub");
      assert.match(sub, /^finished in \d+:\d\d · seal your keys to keep them$/);
      if (row.reload) {
        await page.reload();
        await page.waitForSelector("#install.on");
        await until((f) => document.querySelector(f)?.value === "sk-typed", field);
        await page.waitForTimeout(1500);
        assert.equal(await act(), "install", "the reloaded page comes back to the held screen");
        assert.equal(await mini(), false);
        assert.equal(await text("in-sub"), sub, "the same clock");
        assert.equal(await page.isVisible("#pane-keys"), true);
      }
      await shot(page, "held");

      if (row.early) {
        // The user lets the key go: the done screen follows, and says the key was not sealed.
        await page.fill(field, "");
        await page.waitForSelector("#done.on", { timeout: 5000 });
        assert.equal(await text("done-keys"), failure);
        await page.waitForTimeout(1500);
        await shot(page, "done");
      } else {
        if (row.blocked) await rm(store);
        await page.click("#keys-go");
        await until(() => document.getElementById("keys-note").textContent.startsWith("✓"));
        const note = `✓ 1 key(s) sealed into Quellbrook's encrypted store.${row.launch ? " Quellbrook will use it the next time it starts." : ""}`;
        assert.equal(await text("keys-note"), note);
        await page.waitForSelector("#done.on", { timeout: 5000 });
        if (row.running) {
          // The app that was opened runs: the note stays, and Close is the way on.
          await page.waitForTimeout(1500);
          assert.equal(await text("done-keys"), note);
          assert.equal(await page.isVisible("#done-launch"), false);
          assert.equal(await page.evaluate(() => document.activeElement.id), "done-close");
          await shot(page, "done");
          // Once it has ended, opening it is offered again (it reads the key as it starts).
          await app.end();
          await until(() => !document.getElementById("done-launch").hidden);
          assert.equal(await text("done-keys"), "");
        } else {
          assert.equal(await text("done-keys"), "");
          assert.equal(await page.isVisible("#done-launch"), true);
        }
        const table = JSON.parse(await readFile(path.join(store, "keys.json"), "utf8"));
        assert.deepEqual(Object.keys(table), ["openai"]);
      }
      await page.noFaults();
    } finally {
      await page.close();
      installer.proc.kill("SIGTERM");
      await app?.end();
      await feed.server.close();
    }
  });
}

// ---- Two seals while the app downloads

// Keys sealed one after another before the app lands all wait for it, and the note counts them;
// when it lands every one is sealed, or every one comes back to its field with the reason.
const TWO_SEALS = [
  { name: "both are sealed when the app lands" },
  { name: "a store that cannot be written hands both back", blocked: true },
];

for (const row of TWO_SEALS) {
  test(`two seals while the app downloads: ${row.name}`, async () => {
    const feed = await keysFeed();
    const { root, store } = await keysRoot(row.blocked);
    const installer = await startInstaller(undefined, { root, feed: feed.base });
    const page = await openPage(browser.context, { clock: false, viewport: { width: 940, height: 620 } });
    const note = () => page.evaluate(() => document.getElementById("keys-note").textContent);
    const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 60000, polling: 50 });
    const seal = async (provider, key, said) => {
      await page.fill(`input[data-provider="${provider}"]`, key);
      await page.click("#keys-go");
      await until((t) => document.getElementById("keys-note").textContent === t, said);
      assert.equal(await page.inputValue(`input[data-provider="${provider}"]`), "");
    };
    try {
      await page.goto(installer.url);
      await page.waitForSelector("#loadout.on", { timeout: 30000 });
      await page.click("#cta");
      await page.waitForSelector("#install.on");
      await page.click('#tabs .tab[data-tab="keys"]');
      await seal("openai", "sk-o", "✓ 1 key waits for Quellbrook — written into its encrypted store the moment it lands.");
      await seal("anthropic", "sk-a", "✓ 2 keys wait for Quellbrook — written into its encrypted store the moment it lands.");

      feed.release("app.bin");
      if (row.blocked) {
        const failure = `Couldn't seal the Anthropic and OpenAI keys: mkdir ${store}: Not a directory (os error 20)`;
        await until((t) => document.getElementById("keys-note").textContent === t, failure);
        await until(() => document.querySelector('input[data-provider="openai"]').value === "sk-o" &&
          document.querySelector('input[data-provider="anthropic"]').value === "sk-a");
      } else {
        await until(() => document.getElementById("keys-note").textContent.startsWith("✓ 2 key(s) sealed"));
        assert.equal(await note(), "✓ 2 key(s) sealed into Quellbrook's encrypted store.");
        const table = JSON.parse(await readFile(path.join(store, "keys.json"), "utf8"));
        assert.deepEqual(Object.keys(table).sort(), ["anthropic", "openai"]);
      }
      await page.noFaults();
    } finally {
      await page.close();
      installer.proc.kill("SIGTERM");
      feed.release("voices.bin");
      await feed.server.close();
    }
  });
}

// ---- The app's image fails while a background pack downloads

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
    const manifest = await defaultManifest("test-live-1");
    Object.assign(manifest.components[0].artifacts[0], row.manifest);
    manifest.components.push(voicePack(PACK));
    const feed = await startFeed(manifest, {
      [manifest.components[0].artifacts[0].file]: row.app,
      "voices.bin": { bytes: PACK, holdAt: PACK.length / 2 },
    });
    const own = await startInstaller(undefined, { feed: feed.base });
    const page = await openPage(browser.context, { clock: false, viewport: { width: 940, height: 620 } });
    try {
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
      // The half comes in one burst, so the row can read 0.0 MB/s for a moment before its first
      // rate is measured; the rate has gone once 0.0 has held for longer than that rate would
      // (2 s without a byte), and it holds until the stall, 10 s after the last byte.
      await page.waitForFunction(() => {
        const status = [...document.querySelectorAll("#rows .row")]
          .find((el) => el.querySelector(".rname-text").textContent === "Voice pack")?.querySelector(".rstatus").textContent ?? "";
        if (!/^50% · 0\.0 MB\/s/.test(status)) { window.zeroSince = undefined; return false; }
        window.zeroSince ??= performance.now();
        return performance.now() - window.zeroSince >= 2500;
      }, null, { timeout: 90000, polling: 100 });
      const at = await look();
      assert.deepEqual(at.rows.map((r) => [r.name, r.phase]), [[APP, "error"], ["Voice pack", "fetching"]]);
      assert.equal(at.rows[1].status, "50% · 0.0 MB/s");
      assert.equal(at.title, `${APP} didn't install`);
      assert.match(at.why, row.why);
      assert.match(at.sub, /^background · Voice pack \d+%$/);
      assert.doesNotMatch(`${at.title} ${at.sub} ${at.core} ${at.chip}`, /ready/i);
      assert.equal(await page.locator("#ready").isHidden(), true, "no ready card: there is no app to open");
      await shot("background-goes-on");

      feed.release("voices.bin");
      await page.waitForSelector("#done.on", { timeout: 60000 });
      assert.equal(await page.locator("#done-eyebrow").textContent(), "Finished with errors");
      await page.noFaults();
    } finally {
      await page.close();
      own.proc.kill("SIGTERM");
      feed.release("voices.bin");
      await feed.server.close();
    }
  });
}
