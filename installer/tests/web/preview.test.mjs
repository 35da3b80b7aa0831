// The preview: the page opened outside the installer plays the whole flow with its own engine.

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import {
  startServer, launch, openPage, advance, advanceUntil, waitFor, nextNavigation, REPO, WEB, cspWith,
} from "./harness.mjs";

const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures");
let server;
let browser;

before(async () => {
  server = await startServer({
    mounts: { "/": REPO, "/page_previews/test-fleet/": path.join(FIXTURES, "page_previews/test-fleet") },
    csp: cspWith("'self'"),
  });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const txt = (page, id) => page.evaluate((i) => document.getElementById(i).innerText.trim(), id);
const act = (page) => page.evaluate(() => [...document.querySelectorAll(".act.on")].map((e) => e.id).join());
const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !el.hidden && getComputedStyle(el).display !== "none" && getComputedStyle(el).visibility !== "hidden";
}, id);
const toastOn = (page) => page.evaluate(() => document.getElementById("toast").classList.contains("on"));
// Runs until the install title turns "All lanes online"; answers how long ago that was.
async function untilAllDone(page) {
  await page.evaluate(() => {
    const title = document.getElementById("in-title");
    new MutationObserver(() => {
      if (title.innerText === "All lanes online" && window.allDoneAt == null) window.allDoneAt = performance.now();
    }).observe(title, { childList: true, characterData: true, subtree: true });
  });
  await advanceUntil(page, () => window.allDoneAt != null);
  return page.evaluate(() => performance.now() - window.allDoneAt);
}

const preview = (q) => `${server.origin}/installer/web/index.html?${q}`;

// Opens the page and waits until it has read its manifest (in real time) and begun the boot, or
// failed to start: from there on it runs on the page clock alone. The core label goes in once
// the bridge is up, right before the boot is asked for.
async function open(page, url) {
  await page.goto(url);
  await waitFor(page, () => document.getElementById("core-label") !== null ||
    !document.getElementById("startup-error").hidden);
}

test("mac-m1 preview plays start, loadout, install and done with the brand's texts and timings", async () => {
  const page = await openPage(browser.context);
  await open(page, preview("platform=mac-m1&autoplay=1"));
  await advance(page, 50);
  assert.equal(await act(page), "ignite");
  assert.equal(await page.title(), "Quellbrook Setup");

  // Boot answers after 650 ms; telemetry lines follow 420 ms + 230 ms × index later, and the
  // loadout 2300 ms after the boot call began.
  await advanceUntil(page, () => document.getElementById("pill").innerText === "M1–M4", null, { step: 10 });
  assert.equal(await txt(page, "ignite-ed"), "M1–M4 EDITION");
  assert.equal(await page.evaluate(() => document.body.dataset.os), "macos");
  await advance(page, 400, 10);
  assert.equal(await page.locator("#telemetry li").count(), 0);
  await advance(page, 30);
  assert.equal(await page.locator("#telemetry li").count(), 1);
  await advance(page, 230);
  assert.equal(await page.locator("#telemetry li").count(), 2);
  await advance(page, 300);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#telemetry li")].map((li) => [...li.children].map((c) => c.textContent).join(" "))), [
    "CHIP Apple M2 · 8 cores", "MEM 16 GB unified memory · 413 GB free", "FIT Ready for Quellbrook M1–M4",
  ]);
  await advance(page, 1600 - 960);
  assert.equal(await act(page), "ignite");
  await advance(page, 100);
  assert.equal(await act(page), "loadout");
  assert.equal(await txt(page, "lo-eyebrow"), "M1–M4 EDITION · 2026.10.25");
  assert.equal(await txt(page, "lo-headline"), "Fifteen megabytes.\nAll of Quellbrook.");
  assert.equal(await txt(page, "cta-label"), "Install in seconds");
  assert.equal(await txt(page, "m-title"), "YOUR MAC · ADA'S MACBOOK AIR");
  assert.equal(await txt(page, "m-spec"), "Apple M2 · 8 cores\n16 GB unified · 413 GB free");
  assert.equal(await txt(page, "m-verdict"), "✓ Ready for Quellbrook M1–M4");
  assert.equal(await shown(page, "suggest"), false);
  assert.equal(await txt(page, "fine"), "Everything core is inside this installer · ready in seconds");
  assert.equal(await txt(page, "fleetbar"), "1 component · 0 model lanes · 15 MB total");
  assert.equal(await page.locator(".lane").count(), 1);
  assert.equal(await page.locator(".lane .lane-name").innerText(), "QUELLBROOK M1–M4");
  assert.equal(await page.locator(".lane .lane-meta").innerText(), "included");

  // A required lane stays on and says why (for 2600 ms); autoplay commits 3200 ms after the
  // loadout began.
  await advance(page, 1000);
  await page.locator(".lane").click();
  assert.equal(await txt(page, "toast"), "Quellbrook M1–M4 is the heart of the install — it always comes along.");
  assert.match(await page.locator(".lane").getAttribute("class"), /\bon\b.*\blocked\b/);
  await advance(page, 2100 - 50);
  assert.equal(await act(page), "loadout");
  await advance(page, 200);
  assert.equal(await act(page), "install");
  await advance(page, 200);
  assert.equal(await toastOn(page), true);
  await advance(page, 200);
  assert.equal(await toastOn(page), false);
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["Keys"]);
  assert.equal(await txt(page, "fact"), "With a key pasted here, your first night can use cloud lanes the moment the app opens.");
  assert.equal(await page.locator("#rows .row .rname").innerText(), "Quellbrook M1–M4");

  // All lanes online, then the done screen 900 ms later.
  const lag = await untilAllDone(page);
  assert.equal(await shown(page, "ready"), false, "nothing left in the background: no ready card");
  await advance(page, 780 - lag, 10);
  assert.equal(await act(page), "install");
  await advance(page, 140);
  assert.equal(await act(page), "done");
  assert.equal(await txt(page, "done-headline"), "Ready before\nyou blinked.");
  assert.match(await txt(page, "stats"), /^0:\d\d\ntotal time\n1\ncomponent online\n15 MB\nin place$/);
  assert.equal(await txt(page, "done-launch-label"), "Open Quellbrook");
  assert.equal(await shown(page, "done-models"), false);
  assert.equal(await txt(page, "done-fine"), "");
  assert.equal(await txt(page, "status-text"), "all lanes online");
  assert.match(await page.locator(".lane .lane-meta").innerText(), /online ✓/);

  // Launch at the end: the toast, then the window closes 1600 ms later (the preview reloads).
  await advance(page, 700);
  await page.keyboard.press("Enter");
  assert.equal(await txt(page, "toast"), "Opening Quellbrook…");
  const reload = nextNavigation(page);
  await advance(page, 1500);
  assert.equal(reload.seen, false);
  await page.noFaults();
  await advance(page, 200);
  await reload.wait();
  await page.close();
});

test("fleet preview: lanes, groups, required lanes, the drawer and the models folder", async () => {
  const page = await openPage(browser.context);
  await open(page, preview("platform=test-fleet&mbps=10"));
  await advance(page, 2400);
  assert.equal(await act(page), "loadout");
  assert.equal(await txt(page, "pill"), "TEST-FLEET");
  assert.equal(await txt(page, "lo-headline"), "Your whole fleet,\none install away.");
  assert.equal(await txt(page, "m-spec"), "Apple M2 · 8 cores\n16 GB unified · 413 GB free", "the default sample machine");
  const names = () => page.locator(".lane .lane-name").allInnerTexts();
  const on = () => page.evaluate(() => [...document.querySelectorAll(".lane.on .lane-name")].map((e) => e.innerText));
  assert.deepEqual(await names(), ["CORE APP", "ENGINE", "SMALL MODEL", "CODER", "EXTRA <IMG SRC=X ID=INJECTED>"]);
  assert.deepEqual(await on(), ["CORE APP", "ENGINE", "SMALL MODEL", "CODER"]);
  assert.equal(await page.locator("#injected").count(), 0, "a name from the manifest is text, not markup");
  assert.equal(await txt(page, "fleetbar"), "4 components · 2 model lanes · 240 MB total · models → /Users/you/Models");
  const lane = (name) => page.locator(".lane", { hasText: name });

  // The prefetched model shows its download on its lane before the commit.
  await advance(page, 1000);
  assert.match(await lane("SMALL MODEL").locator(".lane-meta").innerText(), /^\d+% · \d+\.\d MB\/s$/);
  assert.match(await lane("CODER").locator(".lane-meta").innerText(), /^150 MB · after launch$/);
  assert.match(await txt(page, "fine"), /^60 MB now · 150 MB streams in after launch · ● pulling at \d+\.\d MB\/s · ready in ~\d+s$/);

  await lane("ENGINE").click();
  assert.equal(await txt(page, "toast"), "Engine is the heart of the install — it always comes along.");

  // On with its requirements; the group lane turns off and back on with its recommended member.
  await lane("EXTRA").click();
  assert.equal(await txt(page, "fleetbar"), "5 components · 2 model lanes · 245 MB total · models → /Users/you/Models");
  await lane("SMALL MODEL").click();
  assert.deepEqual(await on(), ["CORE APP", "ENGINE", "CODER", "EXTRA <IMG SRC=X ID=INJECTED>"]);
  await lane("SMALL MODEL").click();
  assert.deepEqual(await on(), ["CORE APP", "ENGINE", "SMALL MODEL", "CODER", "EXTRA <IMG SRC=X ID=INJECTED>"]);

  // Hovering a lane shows its tagline in the hint.
  await lane("CODER").hover();
  assert.equal(await txt(page, "hint-pick"), "Writes the code");
  await page.mouse.move(5, 400);
  assert.equal(await txt(page, "hint-pick"), "Click a lane to toggle it");

  // The drawer: sections, a radio group whose other member replaces the first, the folder.
  await page.click("#customize");
  await advance(page, 400);
  assert.deepEqual(await page.locator("#dlist h3").allInnerTexts(), ["CORE", "MODELS", "EVERYDAY · PICK ONE", "EXTRAS"]);
  const item = (id) => page.locator(`.ditem[data-id="${id}"]`);
  assert.equal(await item("big-model").locator(".ddesc").innerText(), "Needs more memory than this machine has (64 GB)");
  assert.equal(await item("coder").locator(".dname").innerText(), "Coder after launch");
  assert.equal(await item("core-app").locator(".dsize").innerText(), "30 MB\nbundled");
  await item("big-model").click();
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".ditem.radio")].map((e) => e.getAttribute("aria-checked"))), ["false", "true"]);
  assert.deepEqual(await names(), ["CORE APP", "ENGINE", "BIG MODEL", "CODER", "EXTRA <IMG SRC=X ID=INJECTED>"]);
  assert.match(await lane("BIG MODEL").getAttribute("class"), /misfit/);
  assert.equal(await page.inputValue("#models-dir"), "/Users/you/Models");
  assert.equal(await txt(page, "models-free"), "413 GB free on this drive");
  await page.fill("#models-dir", "  /Volumes/Fast/Models ");
  assert.match(await txt(page, "fleetbar"), /models → \/Volumes\/Fast\/Models$/);
  await page.keyboard.press("Enter");
  assert.equal(await act(page), "loadout", "Enter in a text field never commits");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("drawer").classList.contains("open")), false);

  // Turning the engine's dependants off: off goes the lane and everything that needs it.
  await item("extra").evaluate((e) => e.click());
  assert.deepEqual(await on(), ["CORE APP", "ENGINE", "BIG MODEL", "CODER"]);

  // Enter commits; rows list the core first, background last.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Enter");
  await advance(page, 100);
  assert.equal(await act(page), "install");
  assert.deepEqual(await page.locator("#rows .rname").allInnerTexts(), ["Core App", "Engine", "Big Model", "Coder background"]);
  await page.noFaults();
  await page.close();
});

test("fleet preview install: panes, ready card, mission hand-off, launch into mini mode, closing at the end", async () => {
  const page = await openPage(browser.context);
  await open(page, preview("platform=test-fleet&autoplay=1&mbps=10"));
  await advance(page, 2400 + 3300);
  assert.equal(await act(page), "install");
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["First night", "Keys"]);
  assert.deepEqual(await page.locator("#mission-chips .chip-btn").allInnerTexts(),
    ["Tidy my <script>inbox</script>", "Write tests", "Plan the week"]);
  assert.equal(await txt(page, "keys-share-label"), "Also share with Claude Code");
  assert.match(await txt(page, "in-title"), /^(Ready in ~.+|Bringing it online)$/);

  // Mission pane.
  await page.click("#mission-go");
  assert.equal(await txt(page, "toast"), "Tell Quellbrook what you want by morning.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "mission");
  await page.click('#mission-window [data-window="now"]');
  assert.equal(await txt(page, "mission-when"), "right away");
  await page.fill("#mission", "  Sort my photos  ");
  await page.keyboard.press("Enter");
  assert.equal(await act(page), "install");
  await page.click("#mission-go");
  assert.equal(await txt(page, "mission-note"), "✓ Saved — it will be queued the moment the runtime wakes.");
  assert.match(await page.locator('.tab[data-tab="mission"]').getAttribute("class"), /used/);

  // Keys pane.
  await page.click('.tab[data-tab="keys"]');
  await page.click("#keys-go");
  assert.equal(await txt(page, "toast"), "Paste at least one key — or skip this, it’s optional.");
  await page.fill('input[data-provider="openai"]', "  sk-test  ");
  await page.click("#keys-go");
  assert.equal(await txt(page, "keys-note"), "✓ 1 key waits for Quellbrook — written into its encrypted store the moment it lands.");
  assert.equal(await page.inputValue('input[data-provider="openai"]'), "");

  // Core ready while the coder still streams: the ready card.
  await advanceUntil(page, () => !document.getElementById("ready").hidden);
  assert.equal(await txt(page, "ready-title"), "The core is up.");
  assert.match(await txt(page, "ready-text"), /^Core installed in \d+s — Small Model is loaded and answering\.$/);
  assert.equal(await txt(page, "ready-launch-label"), "Open Quellbrook");
  await advance(page, 200);
  assert.match(await txt(page, "ready-bg"), /^Coder keeps streaming — \d+ MB left( · ~\d+s)?$/);
  assert.equal(await txt(page, "in-title"), "Quellbrook is ready");

  // The saved mission goes out at core-ready and is answered 1800 ms later.
  await advance(page, 1400);
  assert.equal(await txt(page, "ready-mission"), "");
  await advance(page, 300);
  assert.match(await txt(page, "mission-note"), /^✓ First night queued · job_[0-9a-z]{8} — running now$/);
  assert.equal(await txt(page, "ready-mission"), await txt(page, "mission-note"));

  // Launch now: mini mode, the pill shows what is left.
  await page.keyboard.press("Enter");
  assert.equal(await txt(page, "toast"), "Opening Quellbrook…");
  await advance(page, 100);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mini-sim")), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains("mini")), true);
  assert.equal(await txt(page, "mini-title"), "Finishing Coder");
  assert.match(await txt(page, "mini-sub"), /^\d+% · \d+ MB left/);
  await page.click("#mini-open");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mini-sim")), false);
  await page.keyboard.press("Enter");
  await advance(page, 100);
  assert.equal(await page.evaluate(() => document.body.classList.contains("mini")), false, "a second launch before the end does nothing");

  // All done after a launch: no done screen, the window closes 4500 ms later.
  await advanceUntil(page, () => document.getElementById("status-text").innerText === "all lanes online");
  const reload = nextNavigation(page);
  await advance(page, 4300);
  assert.equal(await act(page), "install");
  assert.equal(reload.seen, false);
  await page.noFaults();
  await advance(page, 300);
  await reload.wait();
  await page.close();
});

test("reduced motion: CSS motion is cut and the backdrop stops animating", async () => {
  const page = await openPage(browser.context, { reducedMotion: "reduce" });
  await open(page, preview("platform=test-fleet"));
  await advance(page, 2400);
  assert.equal(await act(page), "loadout");
  const style = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById("lo-headline"));
    const t = getComputedStyle(document.getElementById("toast"));
    return [s.animationDuration, s.animationDelay, t.transitionDuration];
  });
  assert.deepEqual(style, ["1e-05s", "0s", "1e-05s"]);
  // Nothing downloads in this window (the lane meta stays), so every frame is the same.
  await page.evaluate(() => document.querySelectorAll(".lane.on").forEach((l) => { if (/SMALL/.test(l.innerText)) l.click(); }));
  await advance(page, 500);
  const frame = () => page.evaluate(() => document.getElementById("field").toDataURL() + document.getElementById("sky").toDataURL());
  const a = await frame();
  await advance(page, 1500);
  assert.equal(await frame(), a, "the scene does not move on its own");
  await page.noFaults();
  await page.close();
});

test("the preview runs from a file address and reports a start-up failure", async () => {
  const page = await openPage(browser.context);
  await open(page, `${pathToFileURL(path.join(WEB, "index.html")).href}?platform=mac-m1`);
  await advance(page, 2400);
  assert.equal(await act(page), "loadout");
  assert.equal(await page.locator(".lane .lane-name").innerText(), "QUELLBROOK M1–M4");
  await page.noFaults();

  await open(page, preview("platform=no-such-edition"));
  await advance(page, 800);
  assert.match(await txt(page, "startup-error"), /^Setup couldn't start: HTTP 404 for http:\/\/127\.0\.0\.1:\d+\/page_previews\/no-such-edition\/manifest\.json$/);
  assert.equal(await act(page), "", "the ignition screen waits for a size and a boot that never comes");
  await page.close();
});
