// The page fits its window: one table of cases over the sample editions (one to seven lanes, the
// longest names, seven providers) and the window's minimum and default sizes, through every
// screen of the preview's flow, plus the mini strip. Every shown control and text is inside its
// containers and the window, reachable with a visible scroll bar where something scrolls; the
// lane labels stay in the scene and apart from each other and the core label while the ring
// turns; the column stays put while texts, tabs and notes change; every shown text has a
// contrast of 4.5:1 (3:1 when large) on its background; the lowest ratio of each screen is
// reported. Screenshots of every screen are kept (QB_PAGE_SHOTS, else a temporary folder).

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { startServer, launch, openPage, advance, advanceUntil, waitFor, REPO, cspWith } from "./harness.mjs";
import { reachable, labelsApart, topOf } from "./geometry.mjs";
import { contrast } from "./contrast.mjs";

const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures/page_previews");
const SHOTS = process.env.QB_PAGE_SHOTS || path.join(tmpdir(), "qb-page-shots");

const EDITIONS = [
  { id: "mac-m1", what: "one lane, seven providers, keys first" },
  { id: "mac-m5", what: "seven lanes with a group, mission and keys" },
  { id: "layout-pair", what: "two lanes" },
  { id: "layout-longest", what: "seven lanes with the longest names, seven providers" },
];
const SIZES = [{ width: 940, height: 620 }, { width: 1180, height: 720 }];

// What each screen must show whole.
const HEADER = [{ name: "wordmark", sel: "#chrome .wordmark" }, { name: "pill", sel: "#pill" }, { name: "status chip", sel: "#status-chip" }];
const LOADOUT = [
  ...HEADER,
  { name: "eyebrow", sel: "#lo-eyebrow" }, { name: "headline", sel: "#lo-headline" }, { name: "lead", sel: "#lo-lead" },
  { name: "machine card", sel: "#loadout .machine" }, { name: "suggestion", sel: "#suggest" },
  { name: "Install", sel: "#cta" }, { name: "Customize", sel: "#customize" }, { name: "fine line", sel: "#fine" },
  { name: "hint", sel: "#hint-pick" }, { name: "fleet bar", sel: "#fleetbar" },
];
const DRAWER = [
  { name: "Done", sel: "#drawer-done" }, { name: "drawer item", sel: "#dlist .ditem" },
  { name: "models folder", sel: "#models-dir" }, { name: "Browse", sel: "#models-browse" },
];
const INSTALL = [
  ...HEADER,
  { name: "title", sel: "#in-title" }, { name: "subtitle", sel: "#in-sub" }, { name: "row", sel: "#rows .row" },
  { name: "background tag", sel: "#rows .tag" },
  { name: "tab", sel: "#tabs .tab" }, { name: "fact line", sel: "#engage .factline" },
];
const PANES = {
  mission: [
    { name: "mission text", sel: "#mission" }, { name: "mission chip", sel: "#mission-chips .chip-btn" },
    { name: "window toggle", sel: "#mission-window button" }, { name: "Queue my first night", sel: "#mission-go" },
  ],
  keys: [
    { name: "key field", sel: "#keys input" }, { name: "share box", sel: "#keys-share-wrap" }, { name: "Seal keys", sel: "#keys-go" },
    { name: "keys note", sel: "#keys-note" },
  ],
};
const READY = [
  { name: "ready title", sel: "#ready-title" }, { name: "ready text", sel: "#ready-text" }, { name: "ready background line", sel: "#ready-bg" },
  { name: "Launch now", sel: "#ready-launch" }, { name: "Stay and watch", sel: "#ready-stay" },
];
const DONE = [
  ...HEADER,
  { name: "done headline", sel: "#done-headline" }, { name: "statistic", sel: "#stats .stat" },
  { name: "Launch", sel: "#done-launch" }, { name: "Open models folder", sel: "#done-models" }, { name: "Close", sel: "#done-close" },
  { name: "done line", sel: "#done-fine" },
];
const MINI = [
  { name: "mini title", sel: "#mini-title", fit: true }, { name: "mini line", sel: "#mini-sub", fit: true },
  { name: "mini bar", sel: ".mini-track" }, { name: "Details", sel: "#mini-open" },
];

let server;
let browser;

before(async () => {
  await mkdir(SHOTS, { recursive: true });
  server = await startServer({
    mounts: {
      "/": REPO,
      "/page_previews/layout-pair/": path.join(FIXTURES, "layout-pair"),
      "/page_previews/layout-longest/": path.join(FIXTURES, "layout-longest"),
    },
    csp: cspWith("'self'"),
  });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Where the ring area begins: right of the text column.
const sceneLeft = (width) => (width < 1060 ? 444 : 494);
const shown = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && !el.hidden && el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
}, sel);

// Opens the preview at a size and runs it into the loadout, with its fonts in place.
async function openLoadout(edition, size) {
  const page = await openPage(browser.context, { viewport: size });
  await page.goto(`${server.origin}/installer/web/index.html?platform=${edition.id}&speed=25`);
  await waitFor(page, () => document.getElementById("core-label") !== null);
  await waitFor(page, () => document.fonts.status === "loaded");
  await advanceUntil(page, () => document.querySelector("#loadout.on") !== null);
  await advance(page, 1500);
  return page;
}

// The lane labels at several moments while the ring turns.
async function labelsWhileTurning(page, size, moments, others = []) {
  const faults = [];
  for (let i = 0; i < moments; i++) {
    if (i) await advance(page, 5000, 250);
    for (const f of await labelsApart(page, { sceneLeft: sceneLeft(size.width), others })) {
      if (!faults.includes(f)) faults.push(f);
    }
  }
  return faults;
}

const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) });

for (const edition of EDITIONS) {
  for (const size of SIZES) {
    const name = `${edition.id}-${size.width}x${size.height}`;
    test(`${name} (${edition.what}) fits every screen`, async (t) => {
      const page = await openLoadout(edition, size);
      const faults = [];
      const note = (screen, list) => faults.push(...list.map((f) => `${screen}: ${f}`));
      const check = async (screen, targets) => {
        note(screen, await reachable(page, targets));
        const { faults: dim, lowest } = await contrast(page);
        note(screen, dim);
        if (lowest) t.diagnostic(`${name} ${screen}: lowest text contrast ${lowest.ratio}:1 ("${lowest.text}")`);
      };

      // Loadout: the column, the hint and fleet bar, and the labels as the ring turns.
      await check("loadout", LOADOUT);
      note("loadout", await labelsWhileTurning(page, size, 7, ["#hint-pick", "#fleetbar"]));
      await shot(page, `${name}-loadout`);
      const ctaTop = await topOf(page, "#cta");
      const lane = page.locator(".lane:not(.locked)").first();
      if (await lane.count()) {
        await lane.click();
        await advance(page, 300);
        if (await topOf(page, "#cta") !== ctaTop) note("loadout", [`Install moved from ${ctaTop} to ${await topOf(page, "#cta")} when a lane was turned off`]);
        await lane.click();
        await advance(page, 300);
      }

      // The customize drawer.
      await page.click("#customize");
      await advance(page, 600);
      await check("drawer", DRAWER);
      await shot(page, `${name}-drawer`);
      await page.keyboard.press("Escape");
      await advance(page, 600);
      if (await topOf(page, "#cta") !== ctaTop) note("loadout", [`Install moved from ${ctaTop} to ${await topOf(page, "#cta")} after the drawer`]);

      // Install screen: rows, every tab's pane, the column staying put.
      await page.click("#cta");
      await advance(page, 900);
      await check("install", INSTALL);
      const tabs = await page.locator("#tabs .tab").evaluateAll((list) => list.map((t) => t.dataset.tab));
      const tabsTop = tabs.length ? await topOf(page, "#tabs") : null;
      for (const tab of tabs) {
        await page.click(`#tabs .tab[data-tab="${tab}"]`);
        await advance(page, 100);
        await check(`install, ${tab} tab`, PANES[tab] || []);
        await shot(page, `${name}-install-${tab}`);
        if (await topOf(page, "#tabs") !== tabsTop) note("install", [`the tabs moved from ${tabsTop} to ${await topOf(page, "#tabs")} on the ${tab} tab`]);
      }
      if (tabs.includes("keys")) {
        await page.locator("#keys input").first().fill("sk-test");
        await page.click("#keys-go");
        await advance(page, 100);
        if (await topOf(page, "#tabs") !== tabsTop) note("install", [`the tabs moved from ${tabsTop} to ${await topOf(page, "#tabs")} when the keys note appeared`]);
      }
      if (!tabs.length) await shot(page, `${name}-install`);
      note("install", await labelsWhileTurning(page, size, 2));
      if (tabs.length && await topOf(page, "#tabs") !== tabsTop) note("install", [`the tabs moved from ${tabsTop} to ${await topOf(page, "#tabs")} while the facts turned`]);

      // The ready card when background components remain, then the done screen.
      await advanceUntil(page, () => !document.getElementById("ready").hidden || document.querySelector("#done.on") !== null);
      if (await shown(page, "#ready")) {
        await advance(page, 500);
        await check("ready card", READY);
        await shot(page, `${name}-ready`);
        await page.click("#ready-stay");
      }
      await advanceUntil(page, () => document.querySelector("#done.on") !== null);
      await advance(page, 1500);
      await check("done", DONE);
      note("done", await labelsApart(page, { sceneLeft: sceneLeft(size.width) }));
      await shot(page, `${name}-done`);

      assert.deepEqual(faults, [], `${name}: ${faults.length} layout faults`);
      await page.noFaults();
      await page.close();
    });
  }
}

// The strip the window shrinks to after a launch with background components left: its lines
// fit whole while the background streams in and once everything is done.
for (const edition of EDITIONS.filter((e) => e.id !== "mac-m1")) {
  test(`${edition.id} mini strip (400x104) shows its lines whole`, async () => {
    const page = await openLoadout(edition, SIZES[1]);
    await page.click("#cta");
    await advanceUntil(page, () => !document.getElementById("ready").hidden);
    await page.click("#ready-launch");
    await advance(page, 100);
    const faults = [];
    const box = await page.evaluate(() => { const r = document.body.getBoundingClientRect(); return [r.width, r.height]; });
    assert.deepEqual(box, [400, 104], "the preview shows the strip at the window's size");
    await advanceUntil(page, () => / left/.test(document.getElementById("mini-sub").innerText), null, { limit: 3000, step: 50 });
    faults.push(...(await reachable(page, MINI)).map((f) => `streaming: ${f}`));
    faults.push(...(await contrast(page)).faults.map((f) => `streaming: ${f}`));
    await page.locator("body").screenshot({ path: path.join(SHOTS, `${edition.id}-mini.png`) });
    await advanceUntil(page, () => document.getElementById("mini-title").innerText.startsWith("All lanes online"));
    faults.push(...(await reachable(page, MINI)).map((f) => `all done: ${f}`));
    await page.locator("body").screenshot({ path: path.join(SHOTS, `${edition.id}-mini-done.png`) });
    assert.deepEqual(faults, [], `${edition.id} mini strip: ${faults.length} layout faults`);
    await page.noFaults();
    await page.close();
  });
}
