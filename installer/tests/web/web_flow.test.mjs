// The browser-hosted edition: the page served next to its manifest, installing models by filling
// the web model runtime's caches from a model host on another loopback origin.

import test, { before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launch, openPage, advance, advanceUntil, waitFor, WEB, cspWith } from "./harness.mjs";

const SHARDS = Array.from({ length: 10 }, (_, i) => ({ dataPath: `params_shard_${i}.bin`, nbytes: 50000 + i * 1000 }));
const TOKENIZER = ["tokenizer.json", "tokenizer_config.json"];
const bytesOf = (name, n) => Buffer.alloc(n, name.length % 251);

let pageServer;
let modelHost;
let browser;
const held = [];
let inFlight = 0;
let maxInFlight = 0;
const requested = [];

// Holds model files so that the page's parallelism shows: once four are waiting (or nothing new
// arrived for a while), the oldest is answered.
function hold(res, body) {
  inFlight += 1;
  maxInFlight = Math.max(maxInFlight, inFlight);
  held.push({ res, body });
  schedule();
}
let timer = null;
function schedule() {
  clearTimeout(timer);
  timer = setTimeout(release, inFlight >= 4 ? 40 : 150);
}
function release() {
  const next = held.shift();
  if (!next) return;
  inFlight -= 1;
  next.res.writeHead(200, { "Content-Type": "application/octet-stream", "Access-Control-Allow-Origin": "*" });
  next.res.end(next.body);
  if (held.length) schedule();
}

function modelRoutes() {
  const json = (res, value) => {
    res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
    res.end(JSON.stringify(value));
  };
  const base = "/models/tiny/resolve/main/";
  const routes = {
    [`${base}mlc-chat-config.json`]: (req, res) => json(res, { model_type: "llama", tokenizer_files: TOKENIZER }),
    [`${base}tensor-cache.json`]: (req, res) => json(res, { metadata: {}, records: SHARDS }),
    "/libs/tiny-webgpu.wasm": (req, res) => {
      res.writeHead(200, { "Content-Type": "application/wasm", "Access-Control-Allow-Origin": "*" });
      res.end(Buffer.from([0, 97, 115, 109, 1, 0, 0, 0]));
    },
  };
  for (const s of SHARDS) routes[`${base}${s.dataPath}`] = (req, res) => hold(res, bytesOf(s.dataPath, s.nbytes));
  for (const t of TOKENIZER) routes[`${base}${t}`] = (req, res) => hold(res, Buffer.from(`{"name":"${t}"}`));
  for (const [p, fn] of Object.entries(routes)) {
    routes[p] = (req, res) => { requested.push(p); return fn(req, res); };
  }
  return routes;
}

function manifestFor(models) {
  return {
    schema: 1, release: "2026.11.01-web.1",
    platform: { id: "web", name: "Quellbrook Web", edition: "Web Edition", os: "web", channel: "web" },
    brand: { doneHeadline: ["In your", "browser."] }, remote: { base: "https://feed.example/" },
    components: [
      { id: "storage", name: "Storage", kind: "service", required: true, priority: 5, artifacts: [{ file: "persist", method: "persist" }] },
      { id: "tiny", name: "Tiny Model", kind: "models", priority: 30, ui: { lane: "swift" },
        artifacts: [{ file: "tiny", method: "webllm", url: `${models}/models/tiny/`, approxSize: 1000, args: [`${models}/libs/tiny-webgpu.wasm`] }] },
      { id: "gpu-model", name: "GPU Model", kind: "models", ui: { lane: "deep", needs: "webgpu" },
        artifacts: [{ file: "gpu", method: "webllm", url: `${models}/models/gpu` }] },
      { id: "broken", name: "Broken Model", kind: "models", priority: 40,
        artifacts: [{ file: "broken", method: "webllm", url: `${models}/models/missing` }] },
    ],
    launch: { label: "Open Quellbrook Web", url: "/launched?from=installer" },
  };
}

before(async () => {
  modelHost = await startServer({ routes: modelRoutes(), headers: { "Access-Control-Allow-Origin": "*" } });
  pageServer = await startServer({
    mounts: { "/app/": WEB },
    routes: {
      "/app/manifest.json": (req, res) => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(manifestFor(modelHost.origin)));
      },
      "/launched": (req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end("<!doctype html><title>launched</title>"); },
    },
    csp: cspWith(`'self' ${modelHost.origin}`),
  });
  browser = await launch();
});
after(async () => {
  clearTimeout(timer);
  await browser?.close();
  await pageServer?.close();
  await modelHost?.close();
});

const txt = (page, id) => page.evaluate((i) => document.getElementById(i).innerText.trim(), id);
const act = (page) => page.evaluate(() => [...document.querySelectorAll(".act.on")].map((e) => e.id).join());

// Opens the edition and waits for its boot: the manifest and the browser's answers (GPU adapter,
// storage estimate) come in real time. The hold before the loadout then runs on the page clock.
async function open(page) {
  await page.goto(`${pageServer.origin}/app/index.html?live`);
  await waitFor(page, () => (document.getElementById("core-word")?.textContent ?? "") !== "" ||
    !document.getElementById("startup-error").hidden);
  await advanceUntil(page, () => document.querySelector("#loadout.on") !== null, null, { limit: 5000 });
}
// The model files come over the network: only a real-time bound means anything here.
const untilDone = (page) =>
  advanceUntil(page, () => document.querySelector("#done.on") !== null, null, { limit: Infinity, timeout: 120000 });

test("the web flow fills the model runtime's caches, four transfers at a time, and launches the edition's page", async () => {
  const page = await openPage(browser.context);
  await open(page);
  assert.equal(await page.evaluate(() => document.body.dataset.os), "web");
  assert.equal(await txt(page, "m-verdict"), "! No WebGPU here — cloud lanes still work");
  assert.match(await txt(page, "m-spec"), /^No WebGPU adapter\n\d+ threads( · \d+ GB browser storage)?$/);
  assert.equal(await txt(page, "core-word"), "this browser");
  const on = await page.evaluate(() => [...document.querySelectorAll(".lane.on .lane-name")].map((e) => e.innerText));
  assert.deepEqual(on, ["STORAGE", "TINY MODEL", "BROKEN MODEL"], "a model that needs WebGPU is not picked without it");

  await page.click("#cta");
  await advance(page, 100);
  assert.equal(await act(page), "install");
  assert.equal(await page.locator("#tabs").isVisible(), false, "the web flow has no keys, library or mission panes");
  await untilDone(page);

  const base = `${modelHost.origin}/models/tiny/resolve/main/`;
  const caches = await page.evaluate(async () => {
    const out = {};
    for (const name of (await caches.keys()).sort()) {
      const cache = await caches.open(name);
      out[name] = (await cache.keys()).map((r) => r.url).sort();
    }
    const shard = await (await caches.open("webllm/model")).match(out["webllm/model"].find((u) => u.endsWith("shard_3.bin")));
    out.shard3 = (await shard.arrayBuffer()).byteLength;
    return out;
  });
  assert.deepEqual(caches, {
    "webllm/config": [`${base}mlc-chat-config.json`],
    "webllm/model": [...SHARDS.map((s) => `${base}${s.dataPath}`), `${base}tensor-cache.json`, ...TOKENIZER.map((t) => `${base}${t}`)].sort(),
    "webllm/wasm": [`${modelHost.origin}/libs/tiny-webgpu.wasm`],
    shard3: SHARDS[3].nbytes,
  });
  assert.equal(maxInFlight, 4, "four model files at a time");

  const tiny = await page.evaluate(async () => {
    const { S } = await import("./page_state.js");
    return (await S.be.snapshot()).comps.find((r) => r.id === "tiny");
  });
  const totalBytes = SHARDS.reduce((a, s) => a + s.nbytes, 0);
  assert.equal(tiny.total, totalBytes, "the total comes from the tensor cache");
  assert.equal(tiny.phase, "done");
  // A component failed: the done screen says so instead of the brand's headline.
  assert.equal(await txt(page, "done-headline"), "One part didn't install.\nQuellbrook itself is in place.");
  assert.equal(await txt(page, "done-fine"),
    "Broken Model failed — run setup again to retry; everything else is kept.");
  assert.equal(await page.locator("#done-models").isVisible(), false);
  // The install screen has been left; it stays shown only for a fade that runs in real time.
  assert.equal(await page.locator('.row[data-id="broken"] .rstatus').textContent(), "failed");
  assert.equal(await page.locator('.row[data-id="broken"] .rmsg').textContent(),
    `HTTP 404 for ${modelHost.origin}/models/missing/resolve/main/mlc-chat-config.json`);
  await page.noFaults();

  // Launching navigates to the edition's page.
  const before = requested.length;
  await page.click("#done-launch");
  await page.waitForURL(`${pageServer.origin}/launched?from=installer`);
  assert.equal(requested.length, before);

  // A second install finds every file in its cache and fetches none of them again.
  await open(page);
  await page.click("#cta");
  await untilDone(page);
  assert.deepEqual(requested.slice(before), []);
  await page.noFaults();
  await page.close();
});
