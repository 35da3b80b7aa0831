// The page inside the installer: a fake shell API object stands in for the window's native side.
// Every operation must reach the right command with the right arguments, and the flow must
// follow the engine's events to the done screen, the launch and the close. The page is served
// with the installer window's content security policy (no network connections of its own).

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { readFileSync } from "node:fs";
import { startServer, launch, openPage, advance, REPO, CSP_INSTALLER } from "./harness.mjs";
import { labelsApart } from "./geometry.mjs";

const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures");
const manifest = JSON.parse(readFileSync(path.join(FIXTURES, "page_previews/test-fleet/manifest.json"), "utf8"));
let server;
let browser;

before(async () => {
  server = await startServer({ mounts: { "/": REPO }, csp: CSP_INSTALLER });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const row = (id, download, extra = {}) => ({
  id, bundled: 0, download, fits: true, installed: false, recommended: false,
  sources: [{ file: `${id}.bin`, label: null, size: download, source: "remote" }], ...extra,
});

const BOOT = {
  autoplay: false, cacheFreeGb: 99.5, manifest, platformId: "test-fleet", version: "1.0.0", payload: "/opt/payload",
  profile: {
    os: "macos", osVersion: "MacOS 14.5 Sonoma", arch: "aarch64", hostname: "studio", cpu: "Apple M9",
    cores: 12, ramGb: 32, gpus: [{ name: "Apple M9 GPU", vramGb: 32 }], appleGen: 9, appleChip: "Apple M9",
    isDgx: false, diskFreeGb: 500.2, diskTotalGb: 1000,
  },
  components: [
    row("core-app", 0, { bundled: 30000000, recommended: true, sources: [{ file: "core-app.dmg", label: "Core App 1.0", size: 30000000, source: "bundled" }] }),
    row("engine", 20000000, { recommended: true }),
    row("small-model", 40000000, { recommended: true }),
    row("big-model", 90000000, { fits: false }),
    row("coder", 150000000, { recommended: true }),
    row("extra", 5000000),
  ],
  dirs: { home: "/home/u", data: "/home/u/.local/share/Corvantis", config: "/home/u/.config/Corvantis", cache: "/home/u/.cache/Corvantis/installer", models: "/home/u/Models", claude: "/home/u/.claude", payload: "/opt/payload" },
  eligibility: { issues: ["This edition is tuned for a different Apple chip than your Apple M9"], ok: false, suggest: "mac-m5" },
};

// The shell object as the window injects it at document start; answers come from window.__answers.
const FAKE_SHELL = `
  window.__calls = [];
  window.__answers = {};
  const listeners = new Map();
  const record = (c) => { window.__calls.push(JSON.parse(JSON.stringify(c))); };
  window.__CORVANTIS_SHELL__ = {
    os: "macos",
    invoke(cmd, args = {}) {
      record({ cmd, args });
      const a = window.__answers[cmd];
      if (a && a.reject !== undefined) return Promise.reject(a.reject);
      return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
    },
    listen(event, cb) {
      record({ listen: event });
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(cb);
      return Promise.resolve(() => {});
    },
    dialog: { open(options) { record({ dialog: options }); return Promise.resolve(window.__answers.dialog ?? null); } },
    window: {
      minimize() { record({ window: "minimize" }); return Promise.resolve(); },
      close() { record({ window: "close" }); return Promise.resolve(); },
      toggleMaximize() { record({ window: "toggleMaximize" }); return Promise.resolve(); },
      startDragging() { record({ window: "startDragging" }); return Promise.resolve(); },
    },
  };
  window.__emit = (event, payload) => (listeners.get(event) || []).forEach((cb) => cb(payload));
`;

async function openInstaller(init = []) {
  const page = await openPage(browser.context, {
    init: [FAKE_SHELL, `window.__answers.boot = ${JSON.stringify(BOOT)};`, ...init],
  });
  await page.goto(`${server.origin}/installer/web/index.html`);
  const calls = async () => {
    const list = await page.evaluate(() => window.__calls.splice(0));
    return list;
  };
  const answer = (cmd, value) => page.evaluate(([c, v]) => { window.__answers[c] = v; }, [cmd, value]);
  const emit = async (event, payload) => {
    await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
    await advance(page, 40);
  };
  return { page, calls, answer, emit };
}

const txt = (page, id) => page.evaluate((i) => document.getElementById(i).innerText.trim(), id);
const act = (page) => page.evaluate(() => [...document.querySelectorAll(".act.on")].map((e) => e.id).join());
const lane = (page, name) => page.locator(".lane", { hasText: name });

function snapshot(rows, extra = {}) {
  const comps = manifest.components.map((c) => ({
    id: c.id, phase: "queued", msg: "Queued", done: 0, total: 0, verified: 0, rate: 0, eta: null, elapsedMs: null, ...(rows[c.id] || {}),
  }));
  return { t: 1000, sig: "", comps, totals: { done: 0, total: 0, rate: 0, eta: null }, core: { done: 0, total: 0, rate: 0, eta: null }, committed: true, coreReady: false, allDone: false, ...extra };
}

async function toLoadoutAndCommit(s) {
  await advance(s.page, 2400);
  assert.equal(await act(s.page), "loadout");
  await s.calls();
  await s.page.click("#cta");
  await advance(s.page, 100);
  assert.equal(await act(s.page), "install");
  for (const c of manifest.components) {
    const planned = ["core-app", "engine", "small-model", "coder"].includes(c.id);
    await s.emit("engine:phase", { id: c.id, phase: planned ? "queued" : "skipped", msg: planned ? "Queued" : "Not selected", t: 5 });
  }
}

test("every operation reaches its command, dialog or window call with the right arguments", async () => {
  const s = await openInstaller();
  const { page } = s;
  await advance(page, 20);
  assert.deepEqual(await s.calls(), [
    { listen: "shell:event_stream" }, { listen: "engine:tick" }, { listen: "engine:phase" }, { listen: "engine:milestone" },
    { cmd: "boot", args: {} },
    { cmd: "snapshot", args: {} },
    { cmd: "prefetch", args: { ids: ["core-app", "engine", "small-model", "coder"] } },
  ]);
  assert.equal(await page.evaluate(() => document.body.dataset.os), "macos");

  await advance(page, 2400);
  assert.equal(await act(page), "loadout");
  assert.equal(await txt(page, "m-verdict"), "! This edition is tuned for a different Apple chip than your Apple M9");
  assert.equal(await txt(page, "suggest-text"), "Your Apple M9 can run the full local runtime — Quellbrook for M5+ fits it best.");
  await advance(page, 1000);

  // Lanes: on with requirements, off with dependants.
  await lane(page, "EXTRA").click();
  await lane(page, "CODER").click();
  await lane(page, "CODER").click();
  await lane(page, "EXTRA").click();
  assert.deepEqual(await s.calls(), [
    { cmd: "prefetch", args: { ids: ["extra", "engine", "core-app"] } },
    { cmd: "deselect", args: { id: "coder" } },
    { cmd: "prefetch", args: { ids: ["coder", "engine", "core-app"] } },
    { cmd: "deselect", args: { id: "extra" } },
  ]);

  // The suggestion opens the suggested edition on the installer feed.
  await page.click("#suggest-btn");
  assert.deepEqual(await s.calls(), [{ cmd: "open_path", args: { path: "https://feed.example/quellbrook/M5+/" } }]);

  // The drawer's folder: free space, then Browse.
  await s.answer("disk_for", { freeGb: 1234.5, totalGb: 2000 });
  await page.click("#customize");
  await advance(page, 50);
  assert.equal(await txt(page, "models-free"), "1.2 TB free on this drive");
  await s.answer("dialog", "/mnt/big");
  await page.click("#models-browse");
  await advance(page, 50);
  assert.deepEqual(await s.calls(), [
    { cmd: "disk_for", args: { path: "/home/u/Models" } },
    { dialog: { directory: true, multiple: false, title: "Where should models live?", defaultPath: "/home/u/Models" } },
    { cmd: "disk_for", args: { path: "/mnt/big" } },
  ]);
  assert.equal(await page.inputValue("#models-dir"), "/mnt/big");
  await page.click("#drawer-done");

  // The page's own window buttons (hidden on macOS, where the system draws them).
  assert.equal(await page.locator("#win-min").isVisible(), false);
  await page.evaluate(() => { document.getElementById("win-min").click(); document.getElementById("win-close").click(); });
  assert.deepEqual(await s.calls(), [{ window: "minimize" }, { window: "close" }]);
  assert.equal(await page.evaluate(() => document.querySelector("[data-shell-drag-region]") === document.getElementById("chrome")), true);

  // Commit with the changed models folder; a refused commit re-enables the button.
  await s.answer("commit", { reject: "Install already started" });
  await page.click("#cta");
  await advance(page, 20);
  assert.equal(await txt(page, "toast"), "Install already started");
  assert.equal(await page.locator("#cta").isEnabled(), true);
  await s.answer("commit", null);
  await page.click("#cta");
  await advance(page, 20);
  assert.deepEqual(await s.calls(), [
    { cmd: "commit", args: { ids: ["core-app", "engine", "small-model", "coder"], modelsDir: "/mnt/big" } },
    { cmd: "commit", args: { ids: ["core-app", "engine", "small-model", "coder"], modelsDir: "/mnt/big" } },
  ]);
  assert.equal(await act(page), "install");
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["First night", "Keys", "Library"]);

  // Panes: mission, keys, library.
  await s.answer("save_mission", { file: "/home/u/.local/share/Corvantis/first-mission.json", willQueue: true });
  await page.fill("#mission", "Sort my photos ");
  await page.click("#mission-go");
  await page.click('.tab[data-tab="keys"]');
  await s.answer("save_keys", { deferred: false, log: ["✓ sealed"] });
  await page.fill('input[data-provider="openai"]', "sk-1");
  await page.fill('input[data-provider="anthropic"]', " sk-2 ");
  await page.check("#keys-share");
  await page.click("#keys-go");
  await advance(page, 20);
  assert.equal(await txt(page, "keys-note"), "✓ 2 key(s) sealed into Quellbrook's encrypted store.");
  assert.equal(await page.locator('label.keyrow:has(input[data-provider="anthropic"]) .klabel').innerText(), "Anthropic <i>");
  await page.click('.tab[data-tab="library"]');
  await s.answer("dialog", ["/src/skill-a", "/src/skill-b"]);
  await s.answer("import_skills", ["skill-a (3 file(s))", "skill-b (1 file(s))"]);
  await page.click("#pick-skills");
  await advance(page, 20);
  await s.answer("dialog", null);
  await page.click("#pick-agents");
  await advance(page, 20);
  await s.answer("dialog", ["/src/reviewer.md"]);
  await s.answer("import_agents", ["reviewer.md (1 file(s))"]);
  await page.click("#pick-agents");
  await advance(page, 20);
  assert.deepEqual(await s.calls(), [
    { cmd: "save_mission", args: { text: "Sort my photos", window: "quiet" } },
    // What the key fields hold goes to the installer's memory as it is typed, field by field (the
    // installer merges them), and is let go once sealed.
    { cmd: "hold_keys", args: { keys: { openai: "sk-1" } } },
    { cmd: "hold_keys", args: { keys: { anthropic: " sk-2 " } } },
    { cmd: "save_keys", args: { keys: { openai: "sk-1", anthropic: "sk-2" }, share: true } },
    { cmd: "hold_keys", args: { keys: { openai: "", anthropic: "" } } },
    { dialog: { directory: true, multiple: true, title: "Pick skill folders" } },
    { cmd: "import_skills", args: { sources: ["/src/skill-a", "/src/skill-b"] } },
    { dialog: { directory: false, multiple: true, title: "Pick agent files" } },
    { dialog: { directory: false, multiple: true, title: "Pick agent files" } },
    { cmd: "import_agents", args: { sources: ["/src/reviewer.md"] } },
  ]);
  assert.equal(await txt(page, "mission-note"), "✓ Saved — it will be queued the moment the runtime wakes.");
  assert.equal(await txt(page, "skills-n"), "✓ 2 imported");
  assert.equal(await txt(page, "agents-n"), "✓ 1 imported");

  // Launch from the ready card, mini mode and back.
  await s.emit("engine:milestone", { kind: "core-ready", ok: true, failed: [], t: 9000 });
  await s.answer("launch", "/Applications/Quellbrook.app");
  await page.click("#ready-launch");
  await advance(page, 50);
  await page.click("#mini-open");
  await advance(page, 50);
  assert.deepEqual(await s.calls(), [
    { cmd: "launch", args: {} },
    { cmd: "set_mini", args: { on: true } },
    { cmd: "set_mini", args: { on: false } },
  ]);
  await page.noFaults();
  await page.close();
});

test("the page follows the engine's events: ticks, phases, milestones, mission, launch, mini mode and the close", async () => {
  const s = await openInstaller();
  const { page } = s;
  await toLoadoutAndCommit(s);
  await s.calls();

  await s.emit("engine:tick", snapshot({
    engine: { phase: "fetching", done: 9000000, total: 20000000, rate: 1200000, eta: 9 },
    "small-model": { phase: "waiting", msg: "Waiting for download", done: 10000000, total: 40000000 },
    coder: { phase: "queued", done: 0, total: 150000000 },
  }, { totals: { done: 19000000, total: 210000000, rate: 1200000, eta: 160 }, core: { done: 19000000, total: 60000000, rate: 1200000, eta: 34 } }));
  const status = (id) => page.locator(`.row[data-id="${id}"] .rstatus`).innerText();
  assert.equal(await status("engine"), "45% · 1.2 MB/s · 9s");
  assert.equal(await status("small-model"), "25% · waiting");
  assert.equal(await status("coder"), "after the core");
  assert.equal(await txt(page, "in-title"), "Ready in ~38s");
  assert.equal(await txt(page, "in-sub"), "1.2 MB/s · 19 MB of 60 MB · 0:00 elapsed");
  assert.match(await lane(page, "ENGINE").locator(".lane-meta").innerText(), /^45% · 1\.2 MB\/s$/);

  // A failed component is toasted, as text.
  await s.emit("engine:phase", { id: "extra", phase: "error", msg: "<b>disk</b> full", t: 10 });
  assert.equal(await txt(page, "toast"), "Extra <img src=x id=injected>: <b>disk</b> full");
  assert.equal(await page.locator("#toast *").count(), 0);

  // Core ready with the coder still going: the ready card.
  await s.emit("engine:phase", { id: "small-model", phase: "done", msg: "Ready", t: 20 });
  await s.emit("engine:milestone", { kind: "core-ready", ok: true, failed: [], t: 9000 });
  assert.equal(await page.locator("#ready").isVisible(), true);
  assert.equal(await txt(page, "ready-title"), "The core is up.");
  assert.match(await txt(page, "ready-text"), /^Core installed in \d+s — Small Model is loaded and answering\.$/);
  await s.emit("engine:milestone", { kind: "mission-queued", jobId: "j-1", status: "queued", window: "quiet", estimatedStart: "2026-10-26T22:05:00", t: 9500 });
  assert.equal(await txt(page, "ready-mission"), "✓ First night queued · j-1 — starts 22:05");

  // Enter launches; mini mode until all-done, which closes the window 4500 ms later.
  await s.answer("launch", "/Applications/Quellbrook.app");
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Enter");
  await advance(page, 50);
  assert.equal(await txt(page, "toast"), "Opening Quellbrook…");
  assert.equal(await page.evaluate(() => document.body.classList.contains("mini")), true);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mini-sim")), false, "inside the installer the window itself shrinks");
  await s.emit("engine:tick", snapshot({ coder: { phase: "fetching", done: 50000000, total: 150000000, rate: 2000000, eta: 50 } },
    { coreReady: true, totals: { done: 110000000, total: 210000000, rate: 2000000, eta: 50 } }));
  assert.equal(await txt(page, "mini-title"), "Finishing Coder");
  assert.match(await txt(page, "mini-sub"), /^\d+% · 100 MB left · ~50s · 2\.0 MB\/s$/);
  assert.deepEqual(await s.calls(), [{ cmd: "launch", args: {} }, { cmd: "set_mini", args: { on: true } }]);

  await s.emit("engine:milestone", { kind: "all-done", ok: true, failed: [], t: 20000 });
  assert.equal(await txt(page, "mini-title"), "All lanes online ✓");
  assert.equal(await txt(page, "mini-sub"), "You can close this — Quellbrook has everything.");
  await advance(page, 4400);
  assert.deepEqual(await s.calls(), []);
  await advance(page, 150);
  // No key field holds text, nor does the installer hold one for it: the window closes.
  assert.deepEqual(await s.calls(), [{ cmd: "held_keys", args: {} }, { window: "close" }]);
  await page.noFaults();
  await page.close();
});

test("without a launch: a hiccup at core-ready, the done screen, the models folder, launch and close", async () => {
  const s = await openInstaller();
  const { page } = s;
  await toLoadoutAndCommit(s);
  await s.emit("engine:phase", { id: "engine", phase: "error", msg: "pkg failed", t: 30 });
  await s.emit("engine:phase", { id: "small-model", phase: "skipped", msg: "Needs Engine", t: 31 });
  await s.emit("engine:milestone", { kind: "core-ready", ok: false, failed: ["engine"], t: 40, appInPlace: true });
  assert.equal(await txt(page, "ready-title"), "Ready, with a hiccup.");
  assert.equal(await txt(page, "ready-text"), "Engine didn't install. You can still launch; rerun setup to retry.");

  await s.emit("engine:phase", { id: "coder", phase: "skipped", msg: "Needs Engine", t: 50 });
  await s.emit("engine:milestone", { kind: "all-done", ok: false, failed: ["engine"], t: 60, appInPlace: true });
  assert.equal(await page.locator("#ready").isVisible(), false);
  await advance(page, 820);
  assert.equal(await act(page), "install");
  await advance(page, 100);
  assert.equal(await act(page), "done");
  // The app is in place although a core component failed: the launch is still offered.
  assert.equal(await page.textContent("#done-eyebrow"), "Finished with errors");
  assert.equal(await txt(page, "done-headline"), "One part didn't install.\nQuellbrook itself is in place.");
  assert.equal(await txt(page, "done-failed"), "Engine\npkg failed");
  assert.equal(await txt(page, "done-fine"), "Engine failed — run setup again to retry; everything else is kept.");
  assert.equal(await txt(page, "done-launch-label"), "Open Quellbrook");
  await s.calls();
  await page.click("#done-models");
  await page.click("#done-close");
  assert.deepEqual(await s.calls(), [{ cmd: "open_path", args: { path: "/home/u/Models" } }, { window: "close" }]);

  // A failed launch is shown for 5000 ms; at the end the window still closes 1600 ms later.
  await s.answer("launch", { reject: "Couldn't find the installed app to launch" });
  await advance(page, 700);
  await page.keyboard.press("Enter");
  await advance(page, 20);
  assert.equal(await txt(page, "toast"), "Couldn't find the installed app to launch");
  await advance(page, 1550);
  assert.deepEqual(await s.calls(), [{ cmd: "launch", args: {} }]);
  await advance(page, 100);
  assert.deepEqual(await s.calls(), [{ window: "close" }]);
  await advance(page, 3200);
  assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("on")), true);
  await advance(page, 300);
  assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("on")), false);
  await page.noFaults();
  await page.close();
});

// The window reloads the page when its web process ends; the page boots against the same engine,
// which has committed: it shows the install where it stands and commits nothing again.
test("a page that comes back while the engine installs shows the install as it stands, without a second commit", async () => {
  const rows = {
    "core-app": { phase: "done", msg: "Ready", elapsedMs: 64000 },
    engine: { phase: "installing", msg: "Installing", elapsedMs: 30000 },
    "small-model": { phase: "fetching", done: 10000000, total: 40000000, rate: 1000000, eta: 30, elapsedMs: 20000 },
    "big-model": { phase: "skipped" },
    coder: { phase: "queued" },
    extra: { phase: "skipped" },
  };
  const cases = [
    { name: "installing", snap: snapshot(rows), act: "install", ready: false },
    { name: "core ready", snap: snapshot({ ...rows, engine: { phase: "done" }, "small-model": { phase: "done" } }, { coreReady: true }), act: "install", ready: true },
    { name: "all done", snap: snapshot({ ...rows, engine: { phase: "done" }, "small-model": { phase: "done" }, coder: { phase: "done" } }, { coreReady: true, allDone: true }), act: "done", ready: false },
  ];
  for (const c of cases) {
    const s = await openInstaller([`window.__answers.snapshot = ${JSON.stringify(c.snap)};`]);
    const { page } = s;
    await advance(page, 20);
    await advance(page, 3000);
    assert.equal(await act(page), c.act, c.name);
    const shown = await page.evaluate(() => [...document.querySelectorAll("#rows .row")].map((r) => r.dataset.id).sort());
    assert.deepEqual(shown, ["coder", "core-app", "engine", "small-model"], c.name);
    assert.equal(await page.locator("#ready").isVisible(), c.ready, c.name);
    assert.equal(await page.evaluate(() => document.body.className), "side installing", `${c.name}: the ring beside the column`);
    assert.deepEqual(await labelsApart(page, { sceneLeft: 494 }), [], `${c.name}: the labels shown in their place`);
    const cmds = (await s.calls()).map((call) => call.cmd).filter(Boolean);
    assert.deepEqual(cmds, c.act === "done" ? ["boot", "snapshot", "held_keys", "held_keys"] : ["boot", "snapshot", "held_keys"], c.name);
    await page.noFaults();
    await page.close();
  }
});

test("a stream of events that ends shows the closed notice, and one that comes back takes it away", async () => {
  const s = await openInstaller();
  const shown = () => s.page.evaluate(() => !document.getElementById("closed").hidden);
  await advance(s.page, 100);
  assert.equal(await shown(), false);
  await s.emit("shell:event_stream", { open: true });
  assert.equal(await shown(), false, "an open stream says nothing");
  await s.emit("shell:event_stream", { open: false });
  assert.equal(await shown(), true);
  assert.equal(await s.page.evaluate(() => document.activeElement.id), "closed");
  await s.emit("shell:event_stream", { open: false });
  assert.equal(await shown(), true, "retries that fail keep it");
  await s.emit("shell:event_stream", { open: true });
  assert.equal(await shown(), false);
  await s.page.noFaults();
  await s.page.close();
});
