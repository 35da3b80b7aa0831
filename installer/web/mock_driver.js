// The preview's driver: pretends to unpack, download and install with believable timings, so the
// whole flow plays in a plain browser. Query parameters: speed (default 1), mbps (megabytes per
// second shared by the running downloads, default 95), bundled=0 (carry nothing).

import { sleep } from "./local_engine.js";

const INSTALL_MS = { nsis: 4200, msi: 4500, dmg: 2600, store: 350, webllm: 300, persist: 400, none: 200 };

function installMs(job) {
  const method = job.art.method;
  if (method === "deb") return job.total > 1e9 ? 7000 : 4200;
  return INSTALL_MS[method] ?? 1500;
}

function randomId() {
  let s = "";
  for (let i = 0; i < 8; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export function mockDriver(params) {
  const speed = Number(params.get("speed")) || 1;
  const mbps = params.has("mbps") && Number.isFinite(Number(params.get("mbps"))) ? Number(params.get("mbps")) : 95;
  const rate = mbps * 1e6;
  let running = 0;

  return {
    carried: (c, a) => params.get("bundled") !== "0" && c.kind === "app" && a.method !== "none",

    async unpack(job) {
      const step = job.total / 14;
      for (let i = 0; i < 14 && job.done < job.total; i++) {
        await sleep(90);
        job.done = Math.min(job.total, job.done + step);
      }
    },

    async fetch(job) {
      running++;
      try {
        while (job.done < job.total) {
          await sleep(100);
          if (job.cancel) throw new Error("cancelled");
          const add = (rate / running) * 0.1 * speed * (0.82 + Math.random() * 0.36);
          job.done = Math.min(job.total, job.done + add);
        }
      } finally {
        running--;
      }
      if (job.art.sha256) {
        job.phase = "verifying";
        await sleep(500);
      }
    },

    async install(job) {
      const ms = installMs(job);
      const start = performance.now();
      for (;;) {
        const elapsed = performance.now() - start;
        job.verified = Math.min(job.total, Math.round(job.total * Math.min(1, elapsed / ms)));
        if (elapsed >= ms) return;
        await sleep(80);
      }
    },

    async queueMission(text, window) {
      await sleep(1800);
      return {
        jobId: `job_${randomId()}`, status: "queued", window,
        estimatedStart: window === "now" ? null : "tonight 22:00",
      };
    },

    async launch() { return "Quellbrook (preview)"; },
  };
}
