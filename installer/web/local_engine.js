// The page-side twin of the installer's engine, used outside the installer: the preview (with the
// mock driver) and the browser-hosted edition (with the web driver). It runs the same flow as the
// native engine — boot, prefetch, commit, the install walk, milestones, snapshots — and talks to
// the screens through the same events. Single-threaded: every wait is a timer poll.

import { errText, causeOf } from "./format.js";

export class Bus {
  constructor() { this.map = new Map(); }
  on(evt, cb) {
    if (!this.map.has(evt)) this.map.set(evt, []);
    this.map.get(evt).push(cb);
    return () => {
      const list = this.map.get(evt) || [];
      const at = list.indexOf(cb);
      if (at >= 0) list.splice(at, 1);
    };
  }
  emit(evt, payload) {
    for (const cb of [...(this.map.get(evt) || [])]) cb(payload);
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const FINAL = new Set(["done", "error", "skipped"]);
// A try of a download that moved no byte for this long is stalled; one that moved none for
// RATE_GONE_AFTER_MS has a rate of 0 and no time left (as in the engine).
export const STALL_AFTER_MS = 10000;
const RATE_GONE_AFTER_MS = 2000;
const STARTS = new Set(["fetching", "unpacking", "verifying", "waiting", "installing", "configuring", "done", "error"]);
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const set = (v) => num(v) != null && v !== 0;   // a requirement of 0 counts as not set

export function artifactSize(a) {
  return num(a.size) ?? num(a.approxSize) ?? 0;
}

export function findComponent(m, id) {
  return (m.components || []).find((c) => c.id === id) || null;
}

// The artifacts a component fetches: for pick "first" the first carried one, else the first.
export function pickArtifacts(c, carried) {
  const arts = c.artifacts || [];
  if (c.pick !== "first") return arts;
  if (!arts.length) return [];
  return [arts.find((a) => carried(c, a)) || arts[0]];
}

export function fits(c, p) {
  const ram = num(p.ramGb) ?? 0;
  const memOk = num(c.minRamGb) == null || ram + 0.5 >= c.minRamGb;
  let vramOk = true;
  if (num(c.minVramGb) != null) {
    if (p.appleGen != null || p.isDgx) vramOk = ram * 0.7 >= c.minVramGb;
    else {
      const best = Math.max(0, ...(p.gpus || []).map((g) => num(g.vramGb) ?? 0));
      vramOk = best + 0.3 >= c.minVramGb;
    }
  }
  return memOk && vramOk;
}

export function eligibility(m, p) {
  const r = m.requirements || {};
  const issues = [];
  let suggest = null;
  if (p.appleGen != null && ((set(r.appleGenMin) && r.appleGenMin > p.appleGen) ||
                             (set(r.appleGenMax) && r.appleGenMax < p.appleGen))) {
    issues.push(`This edition is tuned for a different Apple chip than your ${p.appleChip ?? ""}`);
    suggest = r.otherwiseSuggest ?? null;
  }
  if (r.gpu === "nvidia" &&
      !(p.gpus || []).some((g) => /nvidia|gb10/.test(String(g.name || "").toLowerCase()))) {
    issues.push("No NVIDIA GPU detected");
  }
  if (set(r.minRamGb) && (num(p.ramGb) ?? 0) + 0.5 < r.minRamGb) {
    issues.push(`${Math.round(num(p.ramGb) ?? 0)} GB memory detected; ${r.minRamGb} GB is the minimum`);
  }
  return { issues, ok: issues.length === 0, suggest };
}

// The install plan: required and wanted components with their requirements, ordered by priority
// and manifest position, each after what it requires when possible.
export function resolveSelection(m, wanted) {
  const comps = m.components || [];
  const ids = new Set(comps.map((c) => c.id));
  const needed = [];
  const seen = new Set();
  const visit = (id, depth) => {
    if (depth > 32 || seen.has(id) || !ids.has(id)) return;
    seen.add(id);
    needed.push(id);
    for (const r of findComponent(m, id).requires || []) visit(r, depth + 1);
  };
  for (const c of comps) if (c.required) visit(c.id, 0);
  for (const id of wanted || []) visit(id, 0);
  const list = comps.map((c, i) => ({ c, i })).filter((e) => seen.has(e.c.id));
  list.sort((a, b) => (a.c.priority ?? 50) - (b.c.priority ?? 50) || a.i - b.i);
  const plan = [];
  const planned = new Set();
  while (list.length) {
    let at = list.findIndex((e) => (e.c.requires || []).every((r) => planned.has(r) || !seen.has(r)));
    if (at < 0) at = 0;
    const { c } = list.splice(at, 1)[0];
    plan.push(c.id);
    planned.add(c.id);
  }
  return plan;
}

// Sample folders per operating system, standing in for the user's in the preview.
const SAMPLE_HOMES = { macos: "/Users/you", linux: "/home/you", windows: "C:/Users/you", web: "/home/you" };

function sampleDirs(m, p) {
  const home = SAMPLE_HOMES[p.os] || SAMPLE_HOMES.macos;
  const data = `${home}/.local/share/Corvantis`;
  const loc = m.locations || {};
  const models = (loc[`models.${p.os}`] ?? loc.models ?? "{data}/models")
    .split("{localAppData}").join(p.os === "windows" ? `${home}/AppData/Local` : data)
    .split("{home}").join(home)
    .split("{data}").join(data);
  return { home, models, data: home, claude: `${home}/.claude` };
}

const INSTALL_NOTES = { store: "Placing model files", dmg: "Copying to Applications", deb: "Installing package" };

export class LocalEngine {
  // manifest and profile are owned (copied by the caller); driver: see mock_driver.js.
  constructor({ manifest, profile, driver, kind, preview }) {
    this.m = manifest;
    this.p = profile;
    this.d = driver;
    this.kind = kind;
    this.preview = !!preview;
    this.bus = new Bus();
    this.jobs = new Map();
    this.states = new Map();
    this.meters = new Map();
    this.committed = false;
    this.coreReady = false;
    this.allDone = false;
    this.appInPlace = false;
    this.order = [];
    this.core = new Set();
    this.transfers = 0;
    this.pendingMission = null;
    this.t0 = performance.now();
    this.timer = setInterval(() => this.bus.emit("tick", this.snapshotSync()), 100);
  }

  t() { return Math.max(0, Math.floor(performance.now() - this.t0)); }
  comp(id) { return findComponent(this.m, id); }
  phaseOf(id) { return this.states.get(id)?.phase ?? "idle"; }

  setPhase(id, phase, msg) {
    const now = performance.now();
    const st = this.states.get(id) || { phase: "idle", msg: "", started: null, finished: null };
    if (STARTS.has(phase) && st.started == null) st.started = now;
    if (FINAL.has(phase)) st.finished = now;
    st.phase = phase;
    st.msg = msg;
    this.states.set(id, st);
    this.bus.emit("phase", { id, phase, msg, t: this.t() });
  }

  log(level, comp, text) {
    this.bus.emit("log", { t: this.t(), level, comp: comp ?? null, text });
  }

  async boot() {
    if (this.preview) await sleep(650);
    if (this.d.probe) Object.assign(this.p, await this.d.probe());
    const carried = (c, a) => this.d.carried(c, a);
    const rows = (this.m.components || []).map((c) => {
      let bundled = 0;
      let download = 0;
      const sources = pickArtifacts(c, carried).map((a) => {
        const size = artifactSize(a);
        const isCarried = carried(c, a);
        if (isCarried) bundled += size; else download += size;
        const source = isCarried ? "bundled" : (this.d.cachedSource?.(c, a) || "remote");
        return { file: a.file, label: a.label ?? null, source, size };
      });
      const fit = this.d.fits ? this.d.fits(c, this.p) : fits(c, this.p);
      return { id: c.id, bundled, download, sources, fits: fit, installed: false };
    });
    const claimed = new Set();
    rows.forEach((row, i) => {
      const c = this.m.components[i];
      if (c.group) {
        row.recommended = c.default !== false && row.fits && !claimed.has(c.group);
        if (row.recommended) claimed.add(c.group);
      } else {
        row.recommended = !!c.required || (c.default !== false && row.fits);
      }
    });
    return {
      manifest: this.m, profile: this.p, components: rows, dirs: sampleDirs(this.m, this.p),
      eligibility: eligibility(this.m, this.p), platformId: this.m.platform?.id ?? "",
      version: "1.0.0", payload: this.kind,
    };
  }

  ensureJobs(id, background) {
    const c = this.comp(id);
    if (!c) return [];
    return pickArtifacts(c, (cc, a) => this.d.carried(cc, a)).map((art) => {
      const key = `${id}/${art.file}`;
      if (!this.jobs.has(key)) {
        let resolve;
        const ready = new Promise((r) => { resolve = r; });
        this.jobs.set(key, {
          key, comp: id, art, c, bg: !!background, bundled: !!this.d.carried(c, art),
          total: artifactSize(art), done: 0, verified: 0, phase: "idle", started: false, cancel: false,
          tryPause: null, ready, resolve,
        });
      }
      return this.jobs.get(key);
    });
  }

  // A started core download whose transfer has not ended. A job that moved on to "installing"
  // has ended its transfer, like one that is "ready" or failed.
  coreDownloadRunning() {
    for (const j of this.jobs.values()) {
      if (j.started && !j.bg && !j.bundled && !j.settled) return true;
    }
    return false;
  }

  startJob(job) {
    if (job.started) return;
    job.started = true;
    this.runJob(job);
  }

  async runJob(job) {
    try {
      if (job.bundled) {
        job.phase = "unpacking";
        await this.d.unpack(job, this);
      } else {
        if (job.bg) while (!job.cancel && this.coreDownloadRunning()) await sleep(200);
        while (this.transfers >= 2) await sleep(60);
        this.transfers++;
        try {
          job.phase = "fetching";
          await this.d.fetch(job, this);
        } finally {
          this.transfers--;
        }
      }
      job.done = job.total;
      job.phase = "ready";
      job.settled = true;
      job.resolve({ ok: true });
    } catch (e) {
      const error = errText(e);
      job.phase = "error";
      job.error = error;
      job.settled = true;
      if (error !== "cancelled") this.log("error", job.comp, `${job.art.file}: ${error}`);
      job.resolve({ ok: false, error });
    }
  }

  async prefetch(ids) {
    for (const id of resolveSelection(this.m, ids || [])) {
      const c = this.comp(id);
      if (!c?.prefetch) continue;
      for (const j of this.ensureJobs(id, !!c.background)) if (!j.bundled) this.startJob(j);
    }
    return null;
  }

  async deselect(id) {
    for (const [key, j] of [...this.jobs]) {
      if (j.comp === id && j.started) {
        j.cancel = true;
        this.jobs.delete(key);
      }
    }
    return null;
  }

  async commit(ids) {
    if (this.committed) throw new Error("Install already started");
    this.committed = true;
    const plan = resolveSelection(this.m, ids || []);
    const inPlan = new Set(plan);
    const withJobs = new Set([...this.jobs.values()].filter((j) => j.started).map((j) => j.comp));
    for (const id of withJobs) if (!inPlan.has(id)) await this.deselect(id);
    const core = new Set();
    const addWithRequires = (id) => {
      if (core.has(id)) return;
      core.add(id);
      for (const r of this.comp(id)?.requires || []) addWithRequires(r);
    };
    for (const id of plan) if (!this.comp(id)?.background) addWithRequires(id);
    this.core = core;
    this.order = [...plan.filter((id) => core.has(id)), ...plan.filter((id) => !core.has(id))];
    const ordered = new Set(this.order);
    for (const c of this.m.components || []) {
      if (ordered.has(c.id)) this.setPhase(c.id, "queued", "Queued");
      else this.setPhase(c.id, "skipped", "Not selected");
    }
    for (const id of this.order) for (const j of this.ensureJobs(id, !core.has(id))) this.startJob(j);
    this.walk();
    return null;
  }

  async walk() {
    for (const id of this.order) {
      const c = this.comp(id);
      const unmet = (c.requires || []).find((r) => this.phaseOf(r) !== "done");
      if (unmet !== undefined) {
        this.setPhase(id, "skipped", `Needs ${this.comp(unmet)?.name ?? unmet}`);
        this.checkMilestones();
        continue;
      }
      try {
        this.setPhase(id, "waiting", "Waiting for download");
        const jobs = this.ensureJobs(id, !this.core.has(id));
        for (const j of jobs) {
          this.startJob(j);
          const r = await j.ready;
          if (!r.ok) throw new Error(r.error);
        }
        for (const j of jobs) {
          this.setPhase(id, "installing", INSTALL_NOTES[j.art.method] || "Installing");
          j.phase = "installing";
          await this.d.install(j, this);
          j.verified = j.total;
          this.log("ok", id, `${j.art.label || j.art.file} — installed`);
        }
        for (const step of c.post || []) {
          this.setPhase(id, "configuring", step.label);
          if (this.preview) await sleep(1400);
        }
        this.setPhase(id, "done", c.kind === "models" ? "Ready" : "Installed");
      } catch (e) {
        this.setPhase(id, "error", errText(e));
      }
      this.checkMilestones();
    }
    this.checkMilestones();
  }

  // The app is in place when every planned app component is done (the web flow has none: its
  // launch is an address).
  appPlaced() {
    return this.order.filter((id) => this.comp(id)?.kind === "app").every((id) => this.phaseOf(id) === "done");
  }

  checkMilestones() {
    const final = (id) => FINAL.has(this.phaseOf(id));
    const failed = this.order.filter((id) => this.phaseOf(id) === "error");
    if (!this.coreReady && this.order.filter((id) => this.core.has(id)).every(final)) {
      this.coreReady = true;
      this.appInPlace = this.appPlaced();
      this.bus.emit("milestone", {
        kind: "core-ready", ok: !failed.some((id) => this.core.has(id)), failed, t: this.t(), appInPlace: this.appInPlace,
      });
      if (this.pendingMission) this.queueMission();
    }
    if (!this.allDone && this.order.every(final)) {
      this.allDone = true;
      this.appInPlace = this.appPlaced();
      this.bus.emit("milestone", { kind: "all-done", ok: failed.length === 0, failed, t: this.t(), appInPlace: this.appInPlace });
    }
  }

  async queueMission() {
    const pm = this.pendingMission;
    if (!pm || !this.d.queueMission) return;
    const answer = await this.d.queueMission(pm.text, pm.window);
    // A mission saved again meanwhile stays pending for the next hand-off.
    if (this.pendingMission === pm) this.pendingMission = null;
    if (answer) this.bus.emit("milestone", { kind: "mission-queued", ...answer, t: this.t() });
  }

  async saveMission(text, window) {
    const willQueue = !!this.m.mission?.api;
    // As in the native engine, only a mission with somewhere to go is kept for the hand-off.
    if (willQueue) {
      this.pendingMission = { text, window };
      if (this.coreReady) this.queueMission();
    }
    return { willQueue };
  }

  snapshotSync() {
    const now = performance.now();
    const sums = new Map();
    for (const j of this.jobs.values()) {
      let meter = this.meters.get(j.key);
      if (!meter) {
        meter = { last: j.done, at: now, ema: 0 };
        this.meters.set(j.key, meter);
      }
      const dt = (now - meter.at) / 1000;
      if (dt >= 0.2) {
        const inst = Math.max(0, j.done - meter.last) / dt;
        meter.ema = meter.ema === 0 ? inst : meter.ema * 0.75 + inst * 0.25;
        meter.last = j.done;
        meter.at = now;
      }
      const full = j.total > 0 && j.done >= j.total;
      if (full) meter.ema /= 2;
      // Since when a try of the transfer has moved no byte: counted from the first snapshot that
      // sees the try, afresh at every change of its byte count. Between tries nothing moves and
      // nothing is stalled; a transfer that moves nothing has no rate.
      const pause = j.phase === "fetching" ? j.tryPause : null;
      let still = null;
      if (j.phase !== "fetching" || full || pause) meter.movedAt = null;
      else {
        if (meter.movedAt == null || j.done !== meter.movedBytes) { meter.movedBytes = j.done; meter.movedAt = now; }
        still = now - meter.movedAt;
      }
      if (pause || (still != null && still >= RATE_GONE_AFTER_MS)) meter.ema = 0;
      const s = sums.get(j.comp) || { done: 0, total: 0, verified: 0, rate: 0, rateLeft: 0, fetching: false, unpacking: false, stalled: false, lastTry: false, retry: null, failure: null };
      if (j.phase === "error" && s.failure == null) s.failure = j.error ?? "";
      s.done += j.done;
      s.total += Math.max(j.total, j.done);
      s.verified += j.verified;
      s.rate += meter.ema;
      // The time left comes from the transfers that still have bytes to move, not a finished one's
      // fading rate.
      if (!full) s.rateLeft += meter.ema;
      if (j.phase === "fetching" && j.done < j.total) s.fetching = true;
      if (j.phase === "unpacking" && j.done < j.total) s.unpacking = true;
      if (still != null && still >= STALL_AFTER_MS) {
        s.stalled = true;
        if (j.lastTry) s.lastTry = true;
      }
      if (pause) {
        const next = { in: Math.max(0, Math.ceil((pause.until - now) / 1000)), next: pause.next, of: pause.of, why: causeOf(pause.why) };
        if (s.retry == null || next.in < s.retry.in) s.retry = next;
      }
      sums.set(j.comp, s);
    }
    const eta = (total, done, rate) => (rate > 1 && total > done ? Math.round((total - done) / rate) : null);
    const totals = { done: 0, total: 0, rate: 0, rateLeft: 0 };
    const core = { done: 0, total: 0, rate: 0, rateLeft: 0 };
    const comps = (this.m.components || []).map((c) => {
      const s = sums.get(c.id) || { done: 0, total: 0, verified: 0, rate: 0, rateLeft: 0, stalled: false, lastTry: false, retry: null };
      const st = this.states.get(c.id);
      let phase = st?.phase ?? "idle";
      let msg = st?.msg ?? "";
      if ((phase === "queued" || phase === "waiting") && s.failure != null) {
        // A planned component whose download failed has failed, before the walk reaches it too.
        phase = "error";
        msg = s.failure;
      } else if (phase === "idle" || phase === "queued" || phase === "waiting") {
        if (s.fetching) phase = "fetching";
        else if (s.unpacking) phase = "unpacking";
      }
      if (phase !== "skipped") {
        for (const acc of [totals, ...(this.inCore(c) ? [core] : [])]) {
          acc.done += s.done;
          acc.total += s.total;
          acc.rate += s.rate;
          acc.rateLeft += s.rateLeft;
        }
      }
      return {
        id: c.id, phase, msg, done: s.done, total: s.total, verified: s.verified,
        rate: Math.round(s.rate), eta: eta(s.total, s.done, s.rateLeft),
        elapsedMs: st?.started != null ? Math.round((st.finished ?? now) - st.started) : null,
        stalled: s.stalled, lastTry: s.lastTry, retry: s.retry,
      };
    });
    const wrap = (a) => ({ done: a.done, total: a.total, rate: Math.round(a.rate), eta: eta(a.total, a.done, a.rateLeft) });
    return {
      t: this.t(), comps, totals: wrap(totals), core: wrap(core),
      committed: this.committed, coreReady: this.coreReady, allDone: this.allDone, appInPlace: this.appInPlace,
    };
  }

  inCore(c) {
    return this.committed ? this.core.has(c.id) : !c.background;
  }
}
