// The preview's driver: pretends to unpack, download and install with believable timings, so the
// whole flow plays in a plain browser. Query parameters: speed (default 1), mbps (megabytes per
// second shared by the running downloads, default 95), bundled=0 (carry nothing), and for the
// screens of a bad day fail=<ids> (those components' files fail to arrive), stall=<ids> (their
// downloads stop at two thirds; 12 s later the connection drops, the next four tries are answered
// HTTP 503, and the sixth finishes, with the installer's pauses between tries) and laststall=<ids>
// (five tries are answered HTTP 404; the sixth and last stops at two thirds, and its read times
// out 45 s after the last byte).

import { sleep } from "./local_engine.js";

const INSTALL_MS = { nsis: 4200, msi: 4500, dmg: 2600, store: 350, webllm: 300, persist: 400, none: 200 };
// The installer's pauses before its five retries of a transfer.
const RETRY_PAUSES_MS = [800, 1600, 3200, 6400, 12800];
const STALL_MS = 12000;
const READ_TIMEOUT_MS = 45000;

const idList = (params, name) => new Set((params.get(name) || "").split(",").map((s) => s.trim()).filter(Boolean));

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
  const failing = idList(params, "fail");
  const stalling = idList(params, "stall");
  const lastStalling = idList(params, "laststall");
  let running = 0;
  const url = (job) => `https://installers.corvantis.example/quellbrook/${job.art.file}`;
  // What a transfer that cannot reach its source says.
  const failure = (job) => new Error(
    `GET ${url(job)}: Failed to connect to installers.corvantis.example port 443 after 12002 ms: Couldn't connect to server`);
  // The installer's pauses between tries, each try failing as `whyOf(i)` says (i from 0).
  async function failedTries(job, whyOf) {
    for (const [i, pause] of RETRY_PAUSES_MS.entries()) {
      job.tryPause = { until: performance.now() + pause, next: i + 2, of: RETRY_PAUSES_MS.length + 1, why: whyOf(i) };
      await sleep(pause);
      job.tryPause = null;
      if (job.cancel) throw new Error("cancelled");
    }
  }
  // A stalled try: nothing moves, the connection drops, the server answers 503 until the last try.
  async function stallAndRetry(job) {
    await sleep(STALL_MS);
    await failedTries(job, (i) => `GET ${url(job)}: ${i === 0 ? "Recv failure: Connection reset by peer" : "HTTP 503"}`);
  }

  return {
    carried: (c, a) => params.get("bundled") !== "0" && c.kind === "app" && a.method !== "none",

    async unpack(job) {
      const step = job.total / 14;
      for (let i = 0; i < 14 && job.done < job.total; i++) {
        await sleep(90);
        if (failing.has(job.comp) && i === 6) throw new Error(`read payload ${job.art.file}: Input/output error (os error 5)`);
        job.done = Math.min(job.total, job.done + step);
      }
    },

    async fetch(job) {
      running++;
      const lastStall = lastStalling.has(job.comp);
      let stallAt = stalling.has(job.comp) || lastStall ? Math.floor(job.total * 2 / 3) : Infinity;
      const failAt = failing.has(job.comp) ? Math.floor(job.total * 0.4) : Infinity;
      try {
        if (lastStall) {
          await failedTries(job, () => `GET ${url(job)}: HTTP 404`);
          job.lastTry = true;
        }
        while (job.done < job.total) {
          await sleep(100);
          if (job.cancel) throw new Error("cancelled");
          if (job.done >= failAt) throw failure(job);
          if (job.done >= stallAt && lastStall) {
            await sleep(READ_TIMEOUT_MS);
            throw new Error(`read ${url(job)}: read timed out: nothing arrived for 45 s`);
          }
          if (job.done >= stallAt) {
            await stallAndRetry(job);
            stallAt = Infinity;
          }
          const add = (rate / running) * 0.1 * speed * (0.82 + Math.random() * 0.36);
          job.done = Math.min(job.total, stallAt, failAt, job.done + add);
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
