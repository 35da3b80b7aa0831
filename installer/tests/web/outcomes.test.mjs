// How an install ends, as the user sees it, in the preview at the window's minimum size: one table
// over outcomes (clean, a background component failed, a core component failed, downloads that
// stall). For each: a failed row keeps its name with its whole message under it; a stalled
// download says so, with the countdown to its next try, in its row and in the subtitle; a toast
// never lies over the ready card's or the done screen's buttons, and the ready card never speaks
// of a failed component as streaming; a key typed but not sealed keeps the page on the install
// screen (the finish shown in its header) until it is sealed; the done screen, core label, status
// chip, title and mini strip say how it ended, and Launch is not offered without an app to open;
// every size reads the same on the loadout, in the drawer and on the done screen. And as the
// downloads go: one percent per pack, and a stall on a last try said as such until it fails.
// Screenshots of each outcome's screens are kept (QB_PAGE_SHOTS, else a temporary folder).

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { startServer, launch, openPage, advance, advanceUntil, waitFor, REPO, cspWith } from "./harness.mjs";
import { reachable } from "./geometry.mjs";
import { contrast } from "./contrast.mjs";
import { fmtSize } from "../../web/format.js";
import { artifactSize } from "../../web/local_engine.js";

const SHOTS = process.env.QB_PAGE_SHOTS || path.join(tmpdir(), "qb-page-shots");
const SIZE = { width: 940, height: 620 };
const manifestOf = (id) => JSON.parse(readFileSync(path.join(REPO, "page_previews", id, "manifest.json"), "utf8"));

const CODER_ERROR = "GET https://installers.corvantis.example/quellbrook/qwen3-coder-30b-a3b-q4_k_m.gguf: Failed to connect " +
  "to installers.corvantis.example port 443 after 12002 ms: Couldn't connect to server";
const APP_ERROR = "read payload Quellbrook-M5-0.92.7-macos-arm64.dmg: Input/output error (os error 5)";

const OUTCOMES = [
  {
    name: "clean", platform: "mac-m1", query: "",
    failed: [], launch: true, chip: "all lanes online", core: "100% · all lanes online",
    title: "All lanes online", eyebrow: "All lanes online", headline: "Fifteen megabytes.\nAll of Quellbrook.",
    done: "Ready before\nyou blinked.",
  },
  {
    name: "background failed", platform: "mac-m5", query: "fail=qwen3-coder-30b",
    failed: [["Qwen3 Coder 30B", CODER_ERROR]], launch: true, chip: "1 failed", core: "1 failed",
    title: "Finished with errors", eyebrow: "Finished with errors",
    done: "One part didn't install.\nQuellbrook itself is in place.",
    mini: { title: "Finished with errors", sub: "Qwen3 Coder 30B failed — run setup again to retry." },
  },
  {
    name: "core failed", platform: "mac-m5", query: "fail=quellbrook-z1u4",
    failed: [["Quellbrook", APP_ERROR]], launch: false, chip: "1 failed", core: "1 failed",
    title: "Finished with errors", eyebrow: "Finished with errors",
    done: "One part didn't install.\nQuellbrook isn't installed yet.",
  },
  {
    name: "stalled", platform: "mac-m5", query: "stall=qwen3-8b,qwen3-coder-30b", stalls: ["Qwen3 8B", "Qwen3 Coder 30B"],
    failed: [], launch: true, chip: "all lanes online", core: "100% · all lanes online",
    title: "All lanes online", eyebrow: "All lanes online", done: "Every lane\nis lit.",
    mini: { title: "All lanes online ✓", sub: "You can close this — Quellbrook has everything." },
  },
];

let server;
let browser;

before(async () => {
  await mkdir(SHOTS, { recursive: true });
  server = await startServer({ mounts: { "/": REPO }, csp: cspWith("'self'") });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent.trim(), id);
const act = (page) => page.evaluate(() => [...document.querySelectorAll(".act.on")].map((e) => e.id).join());
const shown = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && !el.hidden && el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
}, sel);
const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `outcome-${name}.png`) });
const slug = (outcome) => outcome.name.replace(/ /g, "-");

// The shown toast's box against the shown buttons of the ready card and the done screen: the
// names of those it lies over.
const toastOver = (page) => page.evaluate(() => {
  const toast = document.getElementById("toast");
  if (!toast.classList.contains("on")) return null;
  const t = toast.getBoundingClientRect();
  return [...document.querySelectorAll("#ready button, #done button")]
    .filter((b) => b.getClientRects().length > 0 && getComputedStyle(b).visibility === "visible" &&
      !b.closest("[hidden]") && getComputedStyle(b.closest(".act, #ready")).opacity !== "0")
    .filter((b) => {
      const r = b.getBoundingClientRect();
      return Math.min(r.right, t.right) - Math.max(r.left, t.left) > 0 && Math.min(r.bottom, t.bottom) - Math.max(r.top, t.top) > 0;
    })
    .map((b) => b.id);
});

// A headline's size in words ("Fifteen megabytes.") as the page writes sizes.
function spokenSize(line) {
  const ones = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"];
  const tens = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"];
  const m = /^([A-Za-z-]+) megabytes?\./.exec(line);
  if (!m) return null;
  const [a, b] = m[1].toLowerCase().split("-");
  const n = ones.includes(a) ? ones.indexOf(a) : tens.indexOf(a) * 10 + (b ? ones.indexOf(b) : 0);
  return `${n} MB`;
}

async function openLoadout(outcome) {
  const page = await openPage(browser.context, { viewport: SIZE });
  await page.goto(`${server.origin}/installer/web/index.html?platform=${outcome.platform}&speed=25&${outcome.query}`);
  await waitFor(page, () => document.getElementById("core-label") !== null);
  await waitFor(page, () => document.fonts.status === "loaded");
  await advanceUntil(page, () => document.querySelector("#loadout.on") !== null);
  await advance(page, 1500);
  return page;
}

// The loadout's sizes: each selected drawer item's against the manifest, the fleet bar's total
// against their sum, and the headline's and taglines' figures against the item they speak of.
async function loadoutFigures(page, outcome) {
  const m = manifestOf(outcome.platform);
  const sizeOf = (id) => (m.components.find((c) => c.id === id).artifacts || []).reduce((a, x) => a + artifactSize(x), 0);
  await page.click("#customize");
  await advance(page, 600);
  const items = await page.evaluate(() => [...document.querySelectorAll("#dlist .ditem")].map((el) => ({
    id: el.dataset.id, on: el.classList.contains("on"),
    size: el.querySelector(".dsize").firstChild?.textContent.trim() ?? "",
    desc: el.querySelector(".ddesc").textContent,
  })));
  await page.keyboard.press("Escape");
  await advance(page, 600);
  const faults = [];
  const selected = items.filter((i) => i.on);
  for (const i of selected) {
    if (i.size !== fmtSize(sizeOf(i.id))) faults.push(`the drawer shows ${i.id} as ${i.size}, its files are ${fmtSize(sizeOf(i.id))}`);
    const said = / (\d+ [MG]B)$/.exec(i.desc)?.[1];
    if (said && said !== i.size) faults.push(`${i.id}'s tagline says ${said}, the drawer ${i.size}`);
  }
  const total = fmtSize(selected.reduce((a, i) => a + sizeOf(i.id), 0));
  const fleet = /(\S+ [MG]B) total/.exec(await text(page, "fleetbar"))?.[1];
  if (fleet !== total) faults.push(`the fleet bar's total is ${fleet}, the loadout's files ${total}`);
  const spoken = spokenSize((await text(page, "lo-headline")).split("\n")[0]);
  if (spoken && selected.length === 1 && spoken !== selected[0].size) faults.push(`the headline says ${spoken}, the drawer ${selected[0].size}`);
  if (outcome.headline) assert.equal(await page.evaluate(() => document.getElementById("lo-headline").innerText), outcome.headline);
  return { faults, sizeOf };
}

// The rows: a failed one keeps its name and shows its whole message under it.
async function failedRows(page, outcome) {
  const rows = await page.evaluate(() => [...document.querySelectorAll('#rows .row[data-phase="error"]')].map((el) => ({
    name: el.querySelector(".rname-text").textContent, nameWidth: el.querySelector(".rname-text").getBoundingClientRect().width,
    status: el.querySelector(".rstatus").textContent, message: el.querySelector(".rmsg").textContent,
  })));
  assert.deepEqual(rows.map((r) => [r.name, r.message]), outcome.failed, `${outcome.name}: the failed rows`);
  for (const r of rows) {
    assert.equal(r.status, "failed");
    assert.ok(r.nameWidth > 60, `${r.name} keeps room for its name (${r.nameWidth} px)`);
  }
  return reachable(page, [{ name: "failure message", sel: "#rows .rmsg", fit: true }, { name: "row name", sel: "#rows .rname" }]);
}

// A core and a background download stall, then tries of each fail until the sixth goes through.
// A transfer that has moved nothing for two seconds shows no rate and no time left (none told from
// a rate fading to nothing); one that moved nothing for ten is stalled; a failed try is no stall:
// its row, the subtitle and the ready card's line say why it failed and count down to the next.
async function stalls(page, [core, bg], note) {
  const look = () => page.evaluate(() => ({
    rows: [...document.querySelectorAll("#rows .row.stalled, #rows .row.retrying")].map((el) => [el.querySelector(".rname-text").textContent,
      `${el.querySelector(".rstatus").textContent} · ${el.querySelector(".rmsg").textContent}`]),
    title: document.getElementById("in-title").textContent,
    sub: document.getElementById("in-sub").textContent,
    ready: document.getElementById("ready").hidden ? null : document.getElementById("ready-bg").textContent,
  }));
  const statusOf = (name) => page.evaluate((n) => [...document.querySelectorAll("#rows .row")]
    .find((el) => el.querySelector(".rname-text").textContent === n)?.querySelector(".rstatus").textContent ?? "", name);
  const limit = { limit: 60000 };

  await advanceUntil(page, (n) => [...document.querySelectorAll("#rows .row")]
    .some((el) => el.querySelector(".rname-text").textContent === n && el.querySelector(".rstatus").textContent.startsWith("66% · 0.0 MB/s")), core, limit);
  assert.equal(await statusOf(core), "66% · 0.0 MB/s", "no time left from a rate that has gone");
  // Once nothing else moves, the title tells no time either, well before the stall is said.
  await advanceUntil(page, () => document.getElementById("in-title").textContent === "Bringing it online" ||
    document.querySelector("#rows .row.stalled") !== null, null, limit);
  assert.equal((await look()).rows.length, 0, "the title told a time until the stall");

  await advanceUntil(page, () => document.querySelector("#rows .row.stalled") !== null, null, limit);
  let at = await look();
  assert.deepEqual(at.rows, [[core, "66% · stalled — retrying"]]);
  assert.equal(at.title, "Bringing it online");
  assert.match(at.sub, new RegExp(`^${core} stalled — retrying · 0:\\d\\d elapsed$`));
  await shot(page, "stalled-core");
  await advanceUntil(page, () => document.querySelector("#rows .row.retrying") !== null, null, limit);
  at = await look();
  assert.deepEqual(at.rows, [[core, "66% · Connection reset by peer — try 2 of 6 in 1s"]]);
  assert.match(at.sub, new RegExp(`^${core}: Connection reset by peer — try 2 of 6 in 1s · 0:\\d\\d elapsed$`));
  // The countdown goes down with the page clock (in the longest pause between tries).
  await advanceUntil(page, () => / in \d\ds$/.test(document.querySelector("#rows .row.retrying .rmsg")?.textContent ?? ""), null, limit);
  at = await look();
  assert.match(at.rows[0][1], /^66% · HTTP 503 — try 6 of 6 in \d\ds$/);
  await shot(page, "try-core");
  const before = Number(/in (\d+)s/.exec(at.rows[0][1])[1]);
  await advance(page, 3000);
  at = await look();
  assert.equal(Number(/in (\d+)s/.exec(at.rows[0][1])[1]), before - 3, "the countdown follows the clock");

  const held = (n) => [...document.querySelectorAll("#rows .row.stalled, #rows .row.retrying")].some((el) => el.querySelector(".rname-text").textContent === n);
  await advanceUntil(page, held, bg, { limit: 120000 });
  at = await look();
  assert.deepEqual(at.rows, [[bg, "66% · stalled — retrying"]]);
  assert.match(at.sub, new RegExp(`^background · ${bg} \\d+% · stalled — retrying$`));
  if (at.ready != null) assert.match(at.ready, new RegExp(`^${bg} stalled — retrying · \\S+ [MG]B left$`));
  note(await reachable(page, [{ name: "stalled row's name", sel: "#rows .row.stalled .rname-text", fit: true }]));
  await shot(page, "stalled-background");
  await advanceUntil(page, () => document.querySelector("#rows .row.retrying .rmsg")?.textContent.startsWith("HTTP 503"), null, limit);
  at = await look();
  assert.deepEqual(at.rows.map(([n]) => n), [bg]);
  assert.match(at.rows[0][1], /^66% · HTTP 503 — try \d of 6 in \d+s$/);
  assert.match(at.sub, new RegExp(`^background · ${bg} \\d+% · HTTP 503 — try \\d of 6 in \\d+s$`));
  if (at.ready != null) assert.match(at.ready, new RegExp(`^${bg}: HTTP 503 — try \\d of 6 in \\d+s · \\S+ [MG]B left$`));
  await shot(page, "try-background");
}

async function runToDone(outcome) {
  const page = await openLoadout(outcome);
  const faults = [];
  const note = (where, list) => faults.push(...list.map((f) => `${where}: ${f}`));
  const { faults: figureFaults, sizeOf } = await loadoutFigures(page, outcome);
  note("loadout", figureFaults);
  await page.click("#cta");
  await advance(page, 900);
  assert.equal(await act(page), "install");

  // A key typed (not sealed) while the install runs.
  await page.click('#tabs .tab[data-tab="keys"]');
  await page.locator("#keys input").first().click();
  await page.keyboard.type("sk-typed");

  if (outcome.stalls) await stalls(page, outcome.stalls, (list) => note("stalled", list));

  // Errors: each toast apart from the ready card's buttons; the card never streams a failure.
  let readySeen = false;
  for (let t = 0; !/^(All lanes online|Finished with errors)$/.test(await text(page, "in-title")); t += 100) {
    assert.ok(t < 300000, `${outcome.name}: no finish within 300 s of page time`);
    const over = await toastOver(page);
    if (over?.length) note("install", [`the toast lies over ${over.join(", ")}`]);
    if (await shown(page, "#ready")) {
      if (!readySeen) await shot(page, `${slug(outcome)}-ready`);
      readySeen = true;
      const line = await text(page, "ready-bg");
      const failedNow = await page.evaluate(() => [...document.querySelectorAll('#rows .row[data-phase="error"] .rname-text')].map((el) => el.textContent));
      for (const name of failedNow) if (line.includes(name)) note("ready card", [`"${line}" speaks of ${name}, which failed`]);
    }
    await page.clock.runFor(100);
  }
  assert.equal(readySeen, outcome.launch && outcome.platform === "mac-m5", `${outcome.name}: the ready card ${readySeen ? "showed" : "did not show"}`);
  note("install", await failedRows(page, outcome));

  // The finish with a key still typed: the install screen stays, with the finish in its header.
  await advance(page, 2000);
  assert.equal(await act(page), "install", "a typed key keeps the install screen");
  assert.equal(await page.inputValue("#keys input >> nth=0"), "sk-typed");
  assert.equal(await shown(page, "#pane-keys"), true);
  assert.equal(await text(page, "status-text"), outcome.chip);
  assert.equal(await text(page, "in-title"), outcome.title);
  assert.match(await text(page, "in-sub"), /^finished in \d+:\d\d · seal your keys to keep them$/);
  await shot(page, `${slug(outcome)}-finished-keys-typed`);
  await page.click("#keys-go");
  await advance(page, 100);
  assert.equal(await text(page, "keys-note"), "✓ 1 key(s) sealed into Quellbrook's encrypted store.");
  await advance(page, 1000);
  assert.equal(await act(page), "done", "sealed: the done screen follows");

  // The done screen, core label, chip and title say how it ended.
  await advance(page, 1500);
  assert.equal(await text(page, "done-eyebrow"), outcome.eyebrow);
  assert.equal(await page.evaluate(() => document.getElementById("done-headline").innerText), outcome.done);
  assert.equal(await text(page, "status-text"), outcome.chip);
  assert.equal(await text(page, "core-sub"), outcome.core);
  assert.equal(await page.title(), outcome.failed.length ? "Quellbrook Setup — finished with errors" : "Quellbrook Setup");
  const listed = await page.evaluate(() => [...document.querySelectorAll("#done-failed li")].map((li) => [li.querySelector("b").textContent, li.querySelector("span").textContent]));
  assert.deepEqual(listed, outcome.failed);
  assert.equal(await shown(page, "#done-launch"), outcome.launch);
  assert.equal(await page.evaluate(() => document.activeElement?.id), outcome.launch ? "done-launch" : "done-close");
  const inPlace = await page.evaluate(() => [...document.querySelectorAll('#rows .row[data-phase="done"]')].map((el) => el.dataset.id));
  const stats = await page.evaluate(() => document.getElementById("stats").innerText);
  const placed = fmtSize(inPlace.reduce((a, id) => a + sizeOf(id), 0));
  if (!stats.includes(`${placed}\nin place`)) note("done", [`"in place" reads ${stats.split("\n")[4]}, the installed files ${placed}`]);
  note("done", await reachable(page, [
    { name: "eyebrow", sel: "#done-eyebrow" }, { name: "headline", sel: "#done-headline" },
    { name: "failure", sel: "#done-failed li", fit: true }, { name: "Launch", sel: "#done-launch" },
    { name: "Close", sel: "#done-close" }, { name: "done line", sel: "#done-fine" }, { name: "status chip", sel: "#status-chip" },
  ]));
  note("done", (await contrast(page)).faults);
  const over = await toastOver(page);
  if (over?.length) note("done", [`the toast lies over ${over.join(", ")}`]);
  await shot(page, `${slug(outcome)}-done`);

  // Enter launches only when there is an app to open.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Enter");
  await advance(page, 50);
  const toast = await page.evaluate(() => document.getElementById("toast").classList.contains("on") ? document.getElementById("toast").textContent : "");
  if (outcome.launch) {
    assert.equal(toast, "Opening Quellbrook…");
    const o = await toastOver(page);
    if (o?.length) note("done", [`the launch toast lies over ${o.join(", ")}`]);
  } else {
    assert.doesNotMatch(toast, /^Opening/, "Enter did not launch");
    assert.equal(await page.evaluate(async () => (await import("./page_state.js")).S.launched), false);
    assert.equal(await act(page), "done");
  }
  assert.deepEqual(faults, [], `${outcome.name}: ${faults.length} faults`);
  await page.noFaults();
  await page.close();
}

// Launched from the ready card: the mini strip streams on, says so when a download stalls and when
// its tries fail, and says how the install ended.
async function runMini(outcome) {
  const page = await openLoadout(outcome);
  await page.click("#cta");
  await advanceUntil(page, () => !document.getElementById("ready").hidden, null, { limit: 120000 });
  await page.click("#ready-launch");
  await advance(page, 100);
  assert.equal(await page.evaluate(() => document.body.classList.contains("mini")), true);
  if (outcome.stalls) {
    await advanceUntil(page, () => / · stalled — retrying$/.test(document.getElementById("mini-sub").textContent), null, { limit: 120000 });
    await page.locator("body").screenshot({ path: path.join(SHOTS, `outcome-${slug(outcome)}-mini-stalled.png`) });
    await advanceUntil(page, () => / · HTTP 503 — try \d of 6 in \d+s$/.test(document.getElementById("mini-sub").textContent), null, { limit: 60000 });
    await page.locator("body").screenshot({ path: path.join(SHOTS, `outcome-${slug(outcome)}-mini-try.png`) });
  }
  await advanceUntil(page, () => !document.getElementById("mini-sub").textContent.includes(" left"), null, { limit: 200000 });
  await advance(page, 2500);  // the ring settles at the strip's end; the window closes at 4500 ms
  assert.equal(await text(page, "mini-title"), outcome.mini.title);
  assert.equal(await text(page, "mini-sub"), outcome.mini.sub);
  assert.deepEqual(await reachable(page, [{ name: "mini title", sel: "#mini-title", fit: true }, { name: "mini line", sel: "#mini-sub", fit: true }]), []);
  await page.locator("body").screenshot({ path: path.join(SHOTS, `outcome-${slug(outcome)}-mini-end.png`) });
  await page.noFaults();
  await page.close();
}

for (const outcome of OUTCOMES) {
  test(`${outcome.name}: the screens say what happened and keep what was typed`, async () => {
    await runToDone(outcome);
    if (outcome.mini) await runMini(outcome);
  });
}

// ---- Progress as a download goes: a background pack has one percent, in its row and in the
// subtitle; a download that stalls on its last try says so wherever its stall is shown (row,
// subtitle, ready card, mini strip), never that it retries, and shows as failed as soon as the
// time-out ends it.

async function installing(outcome) {
  const page = await openLoadout(outcome);
  await page.click("#cta");
  await advance(page, 900);
  return page;
}

// A row by its name: phase, status, the line under its name, and whether it is shown stalled.
const rowNamed = (page, name) => page.evaluate((n) => {
  const el = [...document.querySelectorAll("#rows .row")].find((r) => r.querySelector(".rname-text").textContent === n);
  return el && { phase: el.dataset.phase, status: el.querySelector(".rstatus").textContent,
    msg: el.querySelector(".rmsg").textContent, stalled: el.classList.contains("stalled") };
}, name);

test("one figure for one pack: the subtitle gives the background pack's percent as its row does", async () => {
  const page = await installing({ platform: "mac-m5", query: "" });
  const figures = new Set();
  for (let t = 0; figures.size < 5; t += 200) {
    assert.ok(t < 200000, `five figures of a streaming pack within 200 s of page time (${[...figures]})`);
    const at = await page.evaluate(() => {
      const m = /^background · (.+?) (\d+)%/.exec(document.getElementById("in-sub").textContent);
      const row = m && [...document.querySelectorAll("#rows .row")].find((el) => el.querySelector(".rname-text").textContent === m[1]);
      return row ? { sub: document.getElementById("in-sub").textContent, pct: Number(m[2]), row: row.querySelector(".rstatus").textContent } : null;
    });
    // A row that installs shows no figure of its own.
    if (at && /^\d+%/.test(at.row)) {
      assert.equal(Number(/^(\d+)%/.exec(at.row)[1]), at.pct, `"${at.sub}" beside its row's "${at.row}"`);
      if (at.pct > 0 && at.pct < 100) figures.add(at.pct);
    }
    await page.clock.runFor(200);
  }
  await page.noFaults();
  await page.close();
});

// Five tries are answered 404; the sixth streams to two thirds and stops, and its read times out
// 45 s after the last byte. Every text that speaks of the stall says it is the last try; none
// says "retrying".
const LAST_TRIES = [
  { where: "core", pack: "Qwen3 8B", id: "qwen3-8b" },
  { where: "background", pack: "Qwen3 Coder 30B", id: "qwen3-coder-30b" },
];

for (const row of LAST_TRIES) {
  test(`a last try that stalls (${row.where}): the stall is said without a retry, and the time-out fails the pack at once`, async () => {
    const page = await installing({ platform: "mac-m5", query: `laststall=${row.id}` });
    // Every text that speaks of a stall, in order, as the clock runs.
    await page.evaluate(() => {
      window.stallTexts = [];
      window.note = () => {
        for (const id of ["rows", "in-sub", "ready-bg", "mini-sub"]) {
          const t = document.getElementById(id).textContent;
          if (/stalled/.test(t)) window.stallTexts.push(t);
        }
      };
    });
    const stalled = (n) => {
      window.note();
      return [...document.querySelectorAll("#rows .row.stalled .rname-text")].some((el) => el.textContent === n);
    };
    await advanceUntil(page, stalled, row.pack, { limit: 200000, step: 200 });
    assert.deepEqual(await rowNamed(page, row.pack), { phase: "fetching", status: "66%", msg: "stalled — last try", stalled: true });
    if (row.where === "core") {
      assert.equal(await text(page, "in-title"), "Bringing it online");
      assert.match(await text(page, "in-sub"), new RegExp(`^${row.pack} stalled — last try · \\d+:\\d\\d elapsed$`));
    } else {
      assert.match(await text(page, "in-sub"), new RegExp(`^background · ${row.pack} 66% · stalled — last try$`));
      assert.equal(await page.evaluate(() => document.getElementById("ready").hidden), false, "the ready card is up");
      assert.match(await text(page, "ready-bg"), new RegExp(`^${row.pack} stalled — last try · \\S+ [MG]B left$`));
      await page.click("#ready-launch");
      await advance(page, 100);
      assert.match(await text(page, "mini-sub"), /^\d+% · \S+ [MG]B left · stalled — last try$/);
    }

    // The read times out 35 s after the stall was said: the pack has failed at the next tick.
    const waited = await advanceUntil(page, (n) => {
      window.note();
      return [...document.querySelectorAll('#rows .row[data-phase="error"] .rname-text')].some((el) => el.textContent === n);
    }, row.pack, { limit: 36000, step: 200 });
    assert.ok(waited >= 34000, `failed ${waited} ms after the stall was said`);
    const failed = await rowNamed(page, row.pack);
    assert.equal(failed.status, "failed");
    assert.match(failed.msg, /read timed out: nothing arrived for 45 s$/);
    if (row.where === "core") {
      assert.equal(await page.evaluate(() => document.getElementById("in-title").firstChild.textContent), `${row.pack} didn't install`);
    }
    else assert.doesNotMatch(await text(page, "mini-sub"), /stalled/);
    const said = await page.evaluate(() => window.stallTexts);
    assert.ok(said.length > 0);
    assert.deepEqual(said.filter((t) => /retrying/.test(t)), [], "no text promised a retry");
    await page.noFaults();
    await page.close();
  });
}
