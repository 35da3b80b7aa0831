// The installer's real page served by the installer itself (its window's page, with no display:
// QB_SHELL_SERVE_URL_FILE) in Chromium: the page gets the shell's object, boots the real engine
// in a sandbox folder through the page commands, hears its events and reaches the loadout,
// without a fault or a policy violation. Without the token nothing is served. When the installer
// ends, the page says that it has closed.

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, openPage } from "./harness.mjs";

const BINARY = process.env.QB_INSTALLER_BINARY;
const roots = [];
const installers = [];
let browser;
let url;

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
// serving its page; answers its process, the launch address and its folder.
async function startInstaller(shared) {
  const root = shared ?? await mkdtemp(path.join(tmpdir(), "qb-served-"));
  if (!shared) roots.push(root);
  const urlFile = path.join(root, shared ? "url-2.txt" : "url.txt");
  const env = { ...process.env, HOME: root, CORVANTIS_SANDBOX: path.join(root, "sb"), CORVANTIS_OFFLINE: "1",
    CORVANTIS_PAYLOAD_DIR: path.join(root, "payload"), QB_SHELL_SERVE_URL_FILE: urlFile };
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

test("a second installer on one sandbox says on its page that another one runs, and boots once that one has ended", async () => {
  const first = await startInstaller();
  const running = await openPage(browser.context, { clock: false });
  await running.goto(first.url);
  await running.waitForSelector("#loadout.on", { timeout: 30000 });  // booted: it holds the install

  const second = await startInstaller(first.root);
  const refused = await openPage(browser.context, { clock: false });
  await refused.goto(second.url);
  await refused.waitForSelector("#startup-error", { state: "visible", timeout: 30000 });
  assert.equal(await refused.locator("#startup-error").innerText(),
    `Setup couldn't start: Another Quellbrook Setup is running (process ${first.proc.pid}); wait for it to finish or close it.`);
  assert.equal(await refused.locator("#loadout.on").count(), 0, "no loadout to start an install from");
  assert.equal(await running.locator("#startup-error").isHidden(), true, "the first one is not disturbed");

  const ended = new Promise((resolve) => first.proc.once("exit", resolve));
  first.proc.kill("SIGTERM");
  await ended;
  await refused.reload();
  await refused.waitForSelector("#loadout.on", { timeout: 30000 });
  assert.equal(await refused.locator("#startup-error").isHidden(), true);
  await refused.noFaults();
});
