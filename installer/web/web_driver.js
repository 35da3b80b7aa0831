// The browser-hosted edition's driver: its models run in the browser through a web model runtime,
// so "installing" a model means filling that runtime's caches, in the layout it reads them from:
//   webllm/config  <base>mlc-chat-config.json
//   webllm/model   <base>tensor-cache.json, every record's dataPath, every tokenizer file
//   webllm/wasm    the model library named by the artifact's first argument
// where <base> is the artifact's url without a final "/" followed by "/resolve/main/". Keys are
// the absolute addresses; an address already cached is not fetched again.

const PARALLEL = 4;

async function probe() {
  const out = {};
  const cores = navigator.hardwareConcurrency || 0;
  out.cores = cores;
  out.cpu = `${cores} threads`;
  out.ramGb = navigator.deviceMemory || 8;
  out.webgpu = false;
  out.gpus = [];
  try {
    const adapter = navigator.gpu ? await navigator.gpu.requestAdapter() : null;
    if (adapter) {
      const info = adapter.info || (adapter.requestAdapterInfo ? await adapter.requestAdapterInfo() : {}) || {};
      const name = [info.vendor, info.architecture].filter(Boolean).join(" · ") || info.description || "WebGPU adapter";
      out.webgpu = true;
      out.gpus = [{ name, vramGb: null }];
    }
  } catch { /* no adapter granted: no WebGPU */ }
  try {
    const est = navigator.storage?.estimate ? await navigator.storage.estimate() : null;
    if (est && Number.isFinite(est.quota)) {
      out.diskFreeGb = Math.round(((est.quota - (est.usage || 0)) / 1e9) * 10) / 10;
    }
  } catch { /* no estimate */ }
  const brand = (navigator.userAgentData?.brands || []).find((b) => !String(b.brand).includes("Not"));
  out.osVersion = brand ? `${brand.brand} ${brand.version}` : "Web browser";
  return out;
}

function needsWebgpu(c) {
  const needs = c.ui?.needs;
  return Array.isArray(needs) ? needs.includes("webgpu") : needs === "webgpu";
}

// Reads the body through a counter and stores it under the address.
async function cacheOne(cache, url, job, counted) {
  if (job.cancel) throw new Error("cancelled");
  if (await cache.match(url)) return;
  const res = await fetch(url);
  if (!res.ok) throw new Error(`HTTP ${res.status} for ${url}`);
  const counter = new TransformStream({
    transform(chunk, ctl) {
      if (counted) job.done += chunk.byteLength;
      ctl.enqueue(chunk);
    },
  });
  const body = res.body ? res.body.pipeThrough(counter) : null;
  await cache.put(url, new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers }));
}

async function cachedJson(cache, url) {
  const res = await cache.match(url);
  return res ? res.json() : null;
}

async function fillWebllm(job) {
  const base = `${String(job.art.url || "").replace(/\/$/, "")}/resolve/main/`;
  const abs = (name) => new URL(name, base).href;
  const [config, model, wasm] = await Promise.all(
    ["webllm/config", "webllm/model", "webllm/wasm"].map((n) => caches.open(n)));

  const configUrl = abs("mlc-chat-config.json");
  const tensorUrl = abs("tensor-cache.json");
  await cacheOne(config, configUrl, job, true);
  await cacheOne(model, tensorUrl, job, true);
  const cfg = (await cachedJson(config, configUrl)) || {};
  const tensors = (await cachedJson(model, tensorUrl)) || {};
  const records = Array.isArray(tensors.records) ? tensors.records : [];
  const sum = records.reduce((acc, r) => acc + (Number(r.nbytes) || 0), 0);
  if (sum > 0) job.total = sum;

  const files = [...new Set([
    ...records.map((r) => r.dataPath).filter((p) => typeof p === "string"),
    ...(Array.isArray(cfg.tokenizer_files) ? cfg.tokenizer_files : []).filter((p) => typeof p === "string"),
  ].map(abs))];
  let next = 0;
  const worker = async () => {
    while (next < files.length) {
      const url = files[next++];
      await cacheOne(model, url, job, true);
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, files.length) }, worker));

  const lib = (job.art.args || [])[0];
  if (typeof lib === "string" && lib) await cacheOne(wasm, abs(lib), job, false);
}

export function webDriver(manifest) {
  return {
    probe,
    fits: (c, p) => (needsWebgpu(c) ? !!p.webgpu : true),
    carried: () => false,
    async unpack() {},
    async install() {},

    async fetch(job) {
      const method = job.art.method;
      if (method === "persist") {
        if (navigator.storage?.persist) await navigator.storage.persist();
      } else if (method === "webllm") {
        await fillWebllm(job);
      }
    },

    // Opens the edition's page. Only web addresses: a manifest must not make the page run a
    // script address or leave for another kind of target.
    async launch() {
      const url = manifest.launch?.url;
      if (!url) throw new Error("Couldn't find the installed app to launch");
      const target = new URL(url, document.baseURI);
      if (target.protocol !== "https:" && target.protocol !== "http:") {
        throw new Error(`Can't open ${url}`);
      }
      window.location.assign(target.href);
      return url;
    },
  };
}
