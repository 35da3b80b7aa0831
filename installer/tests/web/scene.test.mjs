// The backdrop scene on its own page: it draws the lanes in their colours, follows their states,
// moves the ring to the pill in mini mode, and stops animating under reduced motion and while
// the page is hidden.

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServer, launch, openPage, advance, REPO, cspWith } from "./harness.mjs";

const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures");
const COLORS = { anchor: "#E9C46A", coder: "#9BC995", reasoner: "#B57EDC", vision: "#D98E73" };
let server;
let browser;

before(async () => {
  server = await startServer({
    mounts: { "/installer/web/": path.join(REPO, "installer/web"), "/scene/": path.join(FIXTURES, "scene") },
    csp: cspWith("'self'"),
  });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function scenePage(options = {}, query = "") {
  const page = await openPage(browser.context, options);
  await page.goto(`${server.origin}/scene/index.html${query}`);
  await page.evaluate((colors) => {
    window.scene.setLanes(Object.entries(colors).map(([id, color]) => ({ id, color, active: id !== "vision" })));
    window.scene.ignite();
  }, COLORS);
  return page;
}

const laneAt = (page, id) => page.evaluate((i) => window.lastFrame.lanes.find((l) => l.id === i), id);
const countNear = (page, color, id) => page.evaluate(async ([c, i]) => window.countColor(c, window.lastFrame.lanes.find((l) => l.id === i)), [color, id]);
const frameImage = (page) => page.evaluate(() => document.getElementById("field").toDataURL() + document.getElementById("sky").toDataURL());

test("lanes are drawn in their colours where the scene says they are, and follow their states", async () => {
  const page = await scenePage();
  await advance(page, 3000, 50);
  for (const id of ["anchor", "coder", "reasoner"]) {
    assert.ok(await countNear(page, COLORS[id], id) > 25, `lane ${id} is drawn at its place`);
  }
  const on = await countNear(page, COLORS.anchor, "anchor");
  const off = await countNear(page, COLORS.vision, "vision");
  assert.ok(off < on / 2, `an off lane is only a hollow ring (${off} vs ${on})`);

  const bone = await page.evaluate(() => window.countColor("#e8e4da"));
  const red = await page.evaluate(() => window.countColor("#d4576b"));
  await page.evaluate(() => {
    window.scene.update("coder", { phase: "done", progress: 1 });
    window.scene.update("reasoner", { phase: "error" });
  });
  await advance(page, 1200, 50);
  assert.ok(await page.evaluate(() => window.countColor("#e8e4da")) > bone + 20, "a finished lane settles with a bone ring");
  assert.ok(await page.evaluate(() => window.countColor("#d4576b")) > red + 20, "a failed lane turns red");

  // Downloads stream comets into the core.
  await page.evaluate(() => window.scene.update("anchor", { phase: "fetching", progress: 0.4, rate: 40e6 }));
  const quiet = await page.evaluate(() => window.countColor("#E9C46A"));
  await advance(page, 600, 50);
  assert.ok(await page.evaluate(() => window.countColor("#E9C46A")) > quiet + 20, "comets fly from a fetching lane");
  await page.noFaults();
  await page.close();
});

test("the ring turns and settles into the layouts; mini mode moves it to the pill's left end", async () => {
  const page = await scenePage();
  await advance(page, 2000, 50);
  const a = await laneAt(page, "anchor");
  await advance(page, 1000, 50);
  const b = await laneAt(page, "anchor");
  assert.ok(Math.abs(b.angle - a.angle - 0.04) < 0.005, "the ring turns at 0.04 rad/s outside the side layout");

  await page.evaluate(() => window.scene.setLayout("side"));
  await advance(page, 3000, 50);
  const side = await page.evaluate(() => window.lastFrame.core);
  // 1180 wide: radius clamp((1180 - 494 - 320) / 2) = 183, centre x = 494 + 150 + 183.
  assert.ok(Math.abs(side.x - 827) < 2 && Math.abs(side.y - 0.47 * 720) < 2, JSON.stringify(side));

  await page.evaluate(() => window.scene.setLayout("mini"));
  await advance(page, 3000, 50);
  const mini = await page.evaluate(() => window.lastFrame);
  assert.ok(Math.abs(mini.core.x - 48) < 1 && Math.abs(mini.core.r - (30 * 0.42 + 4)) < 0.1, JSON.stringify(mini.core));
  assert.ok(mini.lanes.every((l) => l.x < 80), "every lane sits around the pill's left end");
  await page.noFaults();
  await page.close();
});

test("reduced motion: nothing moves on its own, a change still draws", async () => {
  const page = await scenePage({ reducedMotion: "reduce" });
  await advance(page, 500, 50);
  assert.ok(await countNear(page, COLORS.anchor, "anchor") > 25, "the lanes are drawn at once, without an intro");
  const frames = await page.evaluate(() => window.frameCount);
  const image = await frameImage(page);
  const angle = (await laneAt(page, "anchor")).angle;
  await advance(page, 2000, 50);
  assert.equal(await page.evaluate(() => window.frameCount), frames, "no frame loop");
  assert.equal(await frameImage(page), image);
  assert.equal((await laneAt(page, "anchor")).angle, angle, "the ring does not turn");

  await page.evaluate(() => window.scene.update("coder", { phase: "fetching", progress: 0.5, rate: 90e6 }));
  await advance(page, 100, 50);
  assert.equal(await page.evaluate(() => window.frameCount), frames + 1, "one frame for the change");
  const fetching = await frameImage(page);
  await advance(page, 1000, 50);
  assert.equal(await frameImage(page), fetching, "no comets, no pulsing");
  await page.noFaults();
  await page.close();
});

test("a hidden page stops the loop; a window without a size yet starts drawing once it has one", async () => {
  const page = await scenePage();
  await advance(page, 300, 50);
  const hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await hide(true);
  const frames = await page.evaluate(() => window.frameCount);
  await advance(page, 1000, 50);
  assert.equal(await page.evaluate(() => window.frameCount), frames);
  await hide(false);
  await advance(page, 500, 50);
  assert.ok(await page.evaluate(() => window.frameCount) > frames + 20);
  await page.close();

  const zero = await scenePage({}, "?zero");
  await advance(zero, 500, 50);
  assert.equal(await zero.evaluate(() => window.frameCount), 0, "nothing is drawn at 0 × 0");
  await zero.evaluate(() => document.documentElement.classList.remove("zero"));
  await advance(zero, 500, 50);
  assert.ok(await zero.evaluate(() => window.frameCount) > 10);
  assert.equal(await zero.evaluate(() => document.getElementById("field").width), 1180);
  assert.ok(await countNear(zero, COLORS.coder, "coder") > 25);
  await zero.noFaults();
  await zero.close();
});
