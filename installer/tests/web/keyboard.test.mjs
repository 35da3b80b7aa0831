// The page from the keyboard, in the preview: the Tab order of each screen, the drawer holding
// the focus while it is open and handing it back to Customize, the ready card taking the focus
// (but not from someone typing), and lanes that are no Tab stops once the install runs.

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launch, openPage, advance, advanceUntil, waitFor, REPO, cspWith } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startServer({ mounts: { "/": REPO }, csp: cspWith("'self'") });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// What has the focus, as a short name: an id, a lane's key, or a drawer item's component.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return "body";
  if (el.classList.contains("lane")) return `lane:${el.dataset.key}`;
  if (el.classList.contains("ditem")) return `item:${el.dataset.id}`;
  if (el.classList.contains("tab")) return `tab:${el.dataset.tab}`;
  if (el.dataset.provider) return `key:${el.dataset.provider}`;
  return el.id ? `#${el.id}` : el.tagName.toLowerCase();
});

// The focus after each of n presses of a key.
async function walk(page, n, key = "Tab") {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

async function loadout(platform = "mac-m5") {
  const page = await openPage(browser.context);
  await page.goto(`${server.origin}/installer/web/index.html?platform=${platform}&speed=25`);
  await waitFor(page, () => document.getElementById("core-label") !== null);
  await advanceUntil(page, () => document.querySelector("#loadout.on") !== null);
  await advance(page, 1000);
  return page;
}

const LANES = ["quellbrook-z1u4", "metal-runtime", "group:Everyday model", "qwen3-coder-30b", "deepseek-r1-14b", "vision-pack", "agent-bridge"].map((k) => `lane:${k}`);

test("the loadout's Tab order runs from Install through Customize to the lanes", async () => {
  const page = await loadout();
  assert.equal(await focused(page), "#cta", "Install has the focus");
  const order = await walk(page, 8);
  assert.deepEqual(order, ["#customize", ...LANES]);
  await page.noFaults();
  await page.close();
});

test("the drawer takes the focus, keeps Tab inside while open, and gives it back to Customize", async () => {
  const page = await loadout();
  await page.focus("#customize");
  await page.keyboard.press("Enter");
  await advance(page, 400);
  assert.equal(await page.evaluate(() => document.getElementById("drawer").classList.contains("open")), true);
  assert.equal(await focused(page), "#drawer-done", "the drawer takes the focus");

  const stops = ["#drawer-done", ...["quellbrook-z1u4", "metal-runtime", "qwen3-coder-30b", "deepseek-r1-14b", "vision-pack",
    "qwen3-8b", "llama-3.2-3b", "agent-bridge"].map((id) => `item:${id}`), "#models-dir", "#models-browse"];
  assert.deepEqual(await walk(page, stops.length), [...stops.slice(1), stops[0]], "Tab goes round the drawer");
  assert.deepEqual(await walk(page, 2, "Shift+Tab"), [stops[stops.length - 1], stops[stops.length - 2]], "and Shift+Tab the other way");
  assert.equal(await page.evaluate(() => [...document.querySelectorAll("body > *")].filter((el) => el.inert).map((el) => el.id || el.tagName.toLowerCase()).includes("lanes")), true,
    "what lies behind is inert");

  // A click on the shade puts the focus outside; the next Tab brings it back in.
  await page.evaluate(() => document.activeElement.blur());
  assert.deepEqual(await walk(page, 1), ["#drawer-done"]);

  for (const [how, close] of [
    ["Escape", () => page.keyboard.press("Escape")],
    ["Done", () => page.keyboard.press("Enter")],
    ["the shade", () => page.mouse.click(200, 300)],
  ]) {
    if (how !== "Escape") {
      await page.focus("#customize");
      await page.keyboard.press("Enter");
      await advance(page, 400);
      assert.equal(await focused(page), "#drawer-done", `reopened before closing with ${how}`);
    }
    await close();
    await advance(page, 400);
    assert.equal(await page.evaluate(() => document.getElementById("drawer").classList.contains("open")), false, `closed with ${how}`);
    assert.equal(await focused(page), "#customize", `closing with ${how} gives the focus back to Customize`);
    assert.equal(await page.evaluate(() => [...document.body.children].some((el) => el.inert)), false, `nothing stays inert after ${how}`);
  }
  await page.noFaults();
  await page.close();
});

test("once the install runs the lanes are no Tab stops, and the ready card takes the focus", async () => {
  const page = await loadout();
  await page.keyboard.press("Enter");
  await advance(page, 900);
  assert.equal(await page.evaluate(() => document.querySelector("#install.on") !== null), true);
  const install = await walk(page, 16);
  assert.deepEqual(install.filter((f) => f.startsWith("lane:")), [], `no lane among ${install}`);
  assert.ok(install.includes("tab:mission") && install.includes("#mission-go"), `the panes are reachable: ${install}`);

  await advanceUntil(page, () => !document.getElementById("ready").hidden);
  assert.equal(await focused(page), "#ready-launch", "the ready card takes the focus");
  assert.deepEqual(await walk(page, 1), ["#ready-stay"]);
  await page.keyboard.press("Enter");
  await advance(page, 100);
  assert.equal(await page.evaluate(() => document.getElementById("ready").hidden), true, "Stay and watch hides the card");

  await advanceUntil(page, () => document.querySelector("#done.on") !== null);
  await advance(page, 800);
  assert.equal(await focused(page), "#done-launch");
  const done = await walk(page, 8);
  assert.deepEqual(done.filter((f) => f.startsWith("lane:")), [], `no lane among ${done}`);
  await page.noFaults();
  await page.close();
});

test("the ready card leaves the focus in a field the user is typing in", async () => {
  const page = await loadout();
  await page.keyboard.press("Enter");
  await advance(page, 900);
  await page.click('#tabs .tab[data-tab="keys"]');
  await page.focus('#keys input[data-provider="openai"]');
  await page.keyboard.type("sk-");
  await advanceUntil(page, () => !document.getElementById("ready").hidden);
  assert.equal(await focused(page), "key:openai");
  await page.keyboard.type("abc");
  assert.equal(await page.inputValue('#keys input[data-provider="openai"]'), "sk-abc");
  assert.equal(await page.evaluate(() => document.getElementById("ready").hidden), false, "typing did not launch");
  await page.noFaults();
  await page.close();
});
