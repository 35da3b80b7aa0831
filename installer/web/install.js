// After the commit: the install screen with its rows and engage panes, the milestones, the ready
// card, the launch with mini mode, and the done screen.

import { $, h, fill, joined } from "./dom.js";
import { fmtSize, fmtRate, fmtEta, fmtClock, errText, causeOf } from "./format.js";
import {
  S, now, comp, brand, engage, colorOf, resolved, snapRow, pctOf, coreIds, launchLabel, toast, requestRender,
} from "./page_state.js";
import { laneKeyOf, refreshLanes } from "./loadout.js";

const FINAL = new Set(["done", "error", "skipped"]);
const BUSY = new Set(["installing", "configuring"]);
const MIN_WEIGHT = 60e6;
const DEFAULT_DONE = ["Every lane is lit.", "Go make something."];
const DONE_DELAY_MS = 900;

let showAct = () => {};
export function useShowAct(fn) { showAct = fn; }

const since = () => (S.startedAt == null ? 0 : ((S.finishedAt ?? now()) - S.startedAt) / 1000);
const nameOf = (id) => comp(id)?.name ?? id;
// The last message of a component: its phase event's, else the snapshot's.
const msgOf = (id) => S.phases.get(id)?.msg ?? snapRow(id)?.msg ?? "";

// A component's row as the last snapshot has it, with a final phase that a newer phase event
// brought (a failure is not shown as streaming until the next tick).
function rowOf(id) {
  const r = snapRow(id);
  const p = S.phases.get(id);
  if (r && p && FINAL.has(p.phase) && !FINAL.has(r.phase)) return { ...r, phase: p.phase, msg: p.msg, stalled: false, retry: null };
  return r;
}
// A component's phase: its row's, else its last phase event's.
const phaseOf = (id) => rowOf(id)?.phase ?? S.phases.get(id)?.phase ?? "idle";
const failedAtEnd = () => (S.allDone ? S.failed : []);
// The app the launch opened still runs: opening it again starts nothing (keys sealed since reach
// it when it next starts).
const appRunning = () => S.launched && S.snap?.appRunning === true;
// Launch is offered unless a core component failed and the app is not in place (there is nothing
// to open), or the app that was opened runs.
export const launchable = () => !appRunning() && (S.appInPlace || !S.failed.some((id) => coreIds().has(id)));

// The core components that failed, while the install still runs: no text may say ready then.
const failedCore = () => {
  const core = coreIds();
  return resolved().filter((id) => core.has(id) && phaseOf(id) === "error");
};

// What holds a download up: a failed try (its cause, and the next try's countdown) or a stall;
// "" when nothing does.
function holdUp(r) {
  if (FINAL.has(r.phase)) return "";
  const t = r.retry;
  if (t) return `${t.why} — try ${t.next} of ${t.of} in ${Math.max(1, Math.round(Number(t.in) || 0))}s`;
  if (!r.stalled) return "";
  return r.lastTry ? "stalled — last try" : "stalled — retrying";
}
// The same, to follow the component's name ("Qwen3 8B stalled — retrying", "Qwen3 8B: HTTP 503 — …").
const afterName = (r) => `${r.retry ? ":" : ""} ${holdUp(r)}`;
const used = (tab, on = true) => $("tabs").querySelector(`[data-tab="${tab}"]`)?.classList.toggle("used", on);

// Rows: components that are not background first, then by priority, then manifest order.
function rowOrder() {
  const index = new Map((S.m.components || []).map((c, i) => [c.id, i]));
  return resolved().sort((a, b) => {
    const ca = comp(a);
    const cb = comp(b);
    return (!!ca.background - !!cb.background) || ((ca.priority ?? 50) - (cb.priority ?? 50)) ||
      (index.get(a) - index.get(b));
  });
}

// ---- install screen

export function enterInstall() {
  S.act = "install";
  showAct("install");
  document.body.classList.add("installing");
  $("status-chip").hidden = false;
  fill($("rows"), rowOrder().map((id) => {
    const c = comp(id);
    return h("li", { class: "row", dataset: { id }, style: { "--c": colorOf(c) } },
      h("span", { class: "dot", "aria-hidden": "true" }),
      h("span", { class: c.background ? "rname bg" : "rname" }, h("span", { class: "rname-text" }, c.name ?? id),
        c.background ? [" ", h("span", { class: "tag" }, "background")] : null),
      h("span", { class: "rstatus" }, "queued"),
      h("span", { class: "rbar" }, h("span", { class: "rfill" })),
      h("span", { class: "rmsg", hidden: true }));
  }));
  buildTabs();
  startFacts();
  requestRender();
}

function buildTabs() {
  const m = S.m;
  const mission = m.mission && typeof m.mission === "object" ? m.mission : null;
  const providers = Array.isArray(m.keys?.providers) ? m.keys.providers : [];
  const tabs = [];
  if (mission && (mission.api || mission.file)) tabs.push(["mission", "First night"]);
  if (providers.length && S.be.supports.keys) tabs.push(["keys", "Keys"]);
  if (S.be.supports.library) tabs.push(["library", "Library"]);
  if (engage().keysFirst) {
    const at = tabs.findIndex(([k]) => k === "keys");
    if (at > 0) tabs.unshift(...tabs.splice(at, 1));
  }
  const bar = $("tabs");
  bar.hidden = tabs.length === 0;
  fill(bar, tabs.map(([key, label]) => h("button", {
    type: "button", class: "tab", role: "tab", dataset: { tab: key }, "aria-selected": "false",
    onclick: () => selectTab(key),
  }, label, h("span", { class: "tab-used", "aria-hidden": "true" }, " ✓"))));
  if (tabs.length) selectTab(tabs[0][0]);

  const missions = Array.isArray(engage().missions) ? engage().missions.slice(0, 3) : [];
  fill($("mission-chips"), missions.map((mi) => {
    const text = typeof mi === "string" ? mi : String(mi?.text ?? "");
    const label = typeof mi === "string" ? mi : String(mi?.label ?? mi?.text ?? "");
    return h("button", { type: "button", class: "chip-btn", title: text, onclick: () => { $("mission").value = text; $("mission").focus(); } }, label);
  }));

  fill($("keys"), providers.map((p) => h("label", { class: "keyrow", style: { "--c": p.color || "#7f899c" } },
    h("span", { class: "kdot", "aria-hidden": "true" }),
    h("span", { class: "klabel" }, String(p.label ?? p.id)),
    h("input", {
      type: "password", autocomplete: "off", spellcheck: "false", placeholder: p.hint ?? "", dataset: { provider: String(p.id) },
      oninput: keysChanged,
    }))));
  const stores = Array.isArray(m.keys?.stores) ? m.keys.stores.filter((s) => s?.optIn) : [];
  $("keys-share-wrap").hidden = stores.length === 0;
  if (stores.length) $("keys-share-label").textContent = `Also share with ${stores.map((s) => s.label ?? s.format).join(" & ")}`;
}

function selectTab(key) {
  for (const t of $("tabs").querySelectorAll(".tab")) {
    const on = t.dataset.tab === key;
    t.classList.toggle("on", on);
    t.setAttribute("aria-selected", String(on));
  }
  for (const k of ["mission", "keys", "library"]) $(`pane-${k}`).hidden = k !== key;
}

function startFacts() {
  const facts = (Array.isArray(engage().facts) ? engage().facts : []).map(String);
  const line = $("fact").parentElement;
  line.hidden = facts.length === 0;
  if (!facts.length) return;
  let i = 0;
  $("fact").textContent = facts[0];
  if (facts.length < 2) return;
  setInterval(() => {
    line.classList.add("fading");
    setTimeout(() => {
      i = (i + 1) % facts.length;
      $("fact").textContent = facts[i];
      line.classList.remove("fading");
    }, 380);
  }, 7500);
}

// ---- render

function figures() {
  const out = { all: 0, allW: 0, core: 0, coreW: 0, bgLeft: 0, bgEta: null, bg: null, placed: 0, doneCount: 0, stuck: null };
  for (const id of resolved()) {
    const c = comp(id);
    const r = rowOf(id) || { phase: "queued", done: 0, total: 0, verified: 0, rate: 0, eta: null, msg: "" };
    const ph = r.phase;
    const dl = r.total > 0 ? Math.min(1, r.done / r.total) : (BUSY.has(ph) || ph === "done" ? 1 : 0);
    const inst = ph === "done" ? 1 : BUSY.has(ph) && r.total > 0 ? Math.min(1, r.verified / r.total) * 0.9 : 0;
    const frac = ph === "done" ? 1 : dl * 0.82 + inst * 0.18;
    const weight = Math.max(r.total || S.ci.get(id)?.download || 0, MIN_WEIGHT);
    out.all += weight * frac;
    out.allW += weight;
    if (!c.background) { out.core += weight * frac; out.coreW += weight; }
    const stuck = holdUp(r) !== "";
    // What is in place: the bytes of the components that are done, not a failed one's partial file.
    if (ph === "done") {
      out.placed += Math.max(r.done || 0, r.total || 0);
      out.doneCount += 1;
    }
    if (stuck && !c.background && !out.stuck) out.stuck = { name: c.name ?? id, row: r };
    if (c.background && !FINAL.has(ph)) {
      out.bgLeft += Math.max(0, (r.total || 0) - (r.done || 0));
      if (r.eta != null && !stuck) out.bgEta = Math.max(out.bgEta ?? 0, r.eta);
      if (!out.bg || (ph === "fetching" && out.bg.phase !== "fetching") || (stuck && !out.bg.stuck)) {
        out.bg = { name: c.name ?? id, pct: pctOf(r), phase: ph, stuck, row: r };
      }
    }
  }
  out.allFrac = out.allW ? out.all / out.allW : 0;
  out.coreFrac = out.coreW ? out.core / out.coreW : 1;
  return out;
}

function rowStatus(c, r) {
  const pct = pctOf(r);
  const full = r.total > 0 && r.done >= r.total;
  const waitingBg = c.background && !S.coreReady;
  if (holdUp(r)) return `${pct}%`;  // what holds it up is said under the name
  switch (r.phase) {
    case "fetching": return `${pct}% · ${fmtRate(r.rate)}${r.eta != null ? ` · ${fmtEta(r.eta)}` : ""}`;
    case "unpacking": return `unpacking · ${pct}%`;
    case "verifying": return "verifying checksum";
    case "waiting":
    case "queued":
    case "idle":
      if (full) return "downloaded · up next";
      if (r.done > 0) return `${pct}% · ${waitingBg ? "after the core" : "waiting"}`;
      return waitingBg ? "after the core" : "queued";
    case "installing":
    case "configuring": return (r.msg || "").toLowerCase() || r.phase;
    case "done": return !r.msg || r.msg === "Installed" ? "online ✓" : `${r.msg.toLowerCase()} ✓`;
    case "error": return "failed";
    case "skipped": return "skipped";
    default: return r.phase;
  }
}

function renderRows() {
  for (const el of $("rows").children) {
    const id = el.dataset.id;
    const c = comp(id);
    const r = rowOf(id);
    if (!c || !r) continue;
    el.dataset.phase = r.phase;
    const stuck = holdUp(r);
    el.classList.toggle("stalled", stuck !== "" && !r.retry);
    el.classList.toggle("retrying", stuck !== "" && !!r.retry);
    el.querySelector(".rstatus").textContent = rowStatus(c, r);
    // A failure's message, or what holds the download up, goes under the name, whole.
    const msg = el.querySelector(".rmsg");
    const why = r.phase === "error" ? (r.msg || msgOf(id)) : stuck;
    if (msg.textContent !== why) msg.textContent = why;
    msg.hidden = !why;
    let bar;
    let indeterminate = false;
    if (r.phase === "done") bar = 1;
    else if (BUSY.has(r.phase)) {
      if (r.verified > 0 && r.total > 0) bar = r.verified / r.total;
      else { bar = 1; indeterminate = true; }
    } else bar = r.total > 0 ? r.done / r.total : 0;
    el.classList.toggle("indeterminate", indeterminate);
    el.querySelector(".rfill").style.transform = `scaleX(${Math.max(0, Math.min(1, bar))})`;
    const key = laneKeyOf(id);
    if (key) {
      const progress = BUSY.has(r.phase) ? (r.total > 0 ? r.verified / r.total : 0) : (r.total > 0 ? r.done / r.total : 0);
      S.scene?.update(key, { phase: r.phase, progress, rate: r.rate });
    }
  }
}

export function renderInstall() {
  if (S.act !== "install" && S.act !== "done") return;
  noteSeal(S.snap?.keys);
  renderRows();
  refreshLanes();
  const f = figures();
  const snap = S.snap || {};
  const rate = snap.totals?.rate ?? 0;
  const fast = rate > 200000;
  const frac = S.coreReady ? f.allFrac : f.coreFrac;
  const pct = S.allDone ? 100 : Math.min(99, Math.floor(frac * 100));
  const failed = failedAtEnd();
  // A core part that failed: no text says ready while the rest goes on.
  const coreFailed = S.allDone ? [] : failedCore();
  S.scene?.setCore({ progress: S.allDone ? 1 : frac });

  const sub = $("core-sub");
  if (sub) {
    sub.textContent = !S.allDone
      ? `${pct}% · ${coreFailed.length ? `${coreFailed.length} failed` : S.coreReady ? "everything" : "to ready"}`
      : failed.length ? `${failed.length} failed` : "100% · all lanes online";
  }

  if (S.allDone) {
    $("in-title").textContent = failed.length ? "Finished with errors" : "All lanes online";
    fill($("in-sub"), `finished in ${fmtClock(since())}`, S.held ? " · seal your keys to keep them" : "");
  } else {
    if (coreFailed.length) {
      // Which parts did not install, and why the first did not: its cause without the detail in
      // parentheses (digests, error numbers), which its row shows with the whole message.
      const first = coreFailed[0];
      const why = causeOf(rowOf(first)?.msg || msgOf(first)).replace(/\s*\([^()]*\)$/, "");
      fill($("in-title"), `${coreFailed.map(nameOf).join(", ")} didn't install`,
        h("span", { class: "title-why" }, why || "failed"));
    } else if (S.coreReady) {
      $("in-title").textContent = "Quellbrook is ready";
    } else {
      const coreEta = snap.core?.eta;
      $("in-title").textContent = coreEta != null && !f.stuck ? `Ready in ~${fmtEta(coreEta + 4)}` : "Bringing it online";
    }
    // The subtitle says what still downloads: the core until it is ready, then the background.
    if (!S.coreReady && f.stuck) {
      fill($("in-sub"), joined([[h("b", {}, f.stuck.name), afterName(f.stuck.row)], `${fmtClock(since())} elapsed`]));
    } else if (!S.coreReady) {
      fill($("in-sub"), fast
        ? joined([h("b", {}, fmtRate(rate)), `${fmtSize(snap.core?.done ?? 0)} of ${fmtSize(snap.core?.total ?? 0)}`, `${fmtClock(since())} elapsed`])
        : `${fmtClock(since())} elapsed`);
    } else {
      fill($("in-sub"), f.bg
        ? ["background · ", h("b", {}, f.bg.name), ` ${f.bg.pct}%`,
          f.bg.stuck ? ` · ${holdUp(f.bg.row)}`
            : [f.bgEta != null ? ` · ~${fmtEta(f.bgEta)}` : "", fast ? ` · ${fmtRate(rate)}` : ""]]
        : "finishing up");
    }
  }

  $("status-text").textContent = !S.allDone ? `${pct}%${fast ? ` · ${fmtRate(rate)}` : ""}`
    : failed.length ? `${failed.length} failed` : "all lanes online";
  $("status-chip").classList.toggle("warn", failed.length > 0);
  if (S.allDone) document.title = failed.length ? `${baseTitle()} — finished with errors` : baseTitle();

  // The ready card's line about what still streams in; none once nothing is left (or it failed).
  const bgLine = S.coreReady && !S.allDone && f.bg
    ? f.bg.stuck ? `${f.bg.name}${afterName(f.bg.row)} · ${fmtSize(f.bgLeft)} left`
      : `${f.bg.name} keeps streaming — ${fmtSize(f.bgLeft)} left${f.bgEta != null ? ` · ~${fmtEta(f.bgEta)}` : ""}`
    : "";
  if ($("ready-bg").textContent !== bgLine) $("ready-bg").textContent = bgLine;

  if (document.body.classList.contains("mini")) {
    // A key still typed is never closed away: the strip says where it waits, not that all is kept.
    const keyLine = !unsealedKeys() ? ""
      : S.keyOutcome?.state === "failed" ? `${sealFailed(S.keyOutcome)} — open Details.`
        : S.allDone ? "A typed key isn't sealed yet — open Details." : "";
    if (S.allDone) {
      $("mini-title").textContent = failed.length ? "Finished with errors" : "All lanes online ✓";
      $("mini-sub").textContent = keyLine || (failed.length
        ? `${failed.map(nameOf).join(", ")} failed — run setup again to retry.`
        : "You can close this — Quellbrook has everything.");
    } else {
      $("mini-title").textContent = `Finishing ${f.bg?.name ?? "background packs"}`;
      $("mini-sub").textContent = keyLine || `${Math.floor(f.allFrac * 100)}% · ${fmtSize(f.bgLeft)} left${f.bg?.stuck ? ` · ${holdUp(f.bg.row)}`
        : `${f.bgEta != null ? ` · ~${fmtEta(f.bgEta)}` : ""}${fast ? ` · ${fmtRate(rate)}` : ""}`}`;
    }
    $("mini-bar").style.transform = `scaleX(${S.allDone ? 1 : f.allFrac})`;
  }
  if (S.act === "done") {
    renderStats(f);
    renderDoneOffer();
  }
}

// The window's title as the brand sets it.
function baseTitle() {
  const name = brand().installerName;
  return typeof name === "string" && name ? name : "Quellbrook Setup";
}

// ---- events

// Phase events are newer than the last snapshot.
function phaseFinal(id) {
  return FINAL.has(S.phases.get(id)?.phase ?? snapRow(id)?.phase ?? "idle");
}

export function onPhase(p) {
  if (!p || typeof p !== "object") return;
  S.phases.set(p.id, { phase: p.phase, msg: typeof p.msg === "string" ? p.msg : "" });
  if (p.phase === "error") toast(`${nameOf(p.id)}: ${p.msg}`, 5000);
  requestRender();
}

function noteOutcome(ms) {
  S.failed = Array.isArray(ms.failed) ? ms.failed : [];
  if (typeof ms.appInPlace === "boolean") S.appInPlace = ms.appInPlace;
}

export function onMilestone(ms) {
  if (!ms || typeof ms !== "object") return;
  if (ms.kind === "core-ready") coreReady(ms);
  else if (ms.kind === "all-done") allDone(ms);
  else if (ms.kind === "mission-queued") missionQueued(ms);
}

function coreReady(ms) {
  if (S.coreReady) return;
  S.coreReady = true;
  S.coreAt = now();
  noteOutcome(ms);
  S.scene?.setCore({ ready: true });
  S.scene?.burst();
  const bgLeft = resolved().some((id) => comp(id)?.background && !phaseFinal(id));
  // The card offers the launch: without an app to open it is not shown.
  if (bgLeft && !S.launched && !S.allDone && launchable()) showReady(ms);
  requestRender();
}

function allDone(ms) {
  if (S.allDone) return;
  S.allDone = true;
  // The finish on the engine's clock, counted from its commit: the same figure after a reload.
  const committedAt = S.snap?.committedAt;
  S.finishedAt = typeof ms.t === "number" && typeof committedAt === "number" && S.startedAt != null
    ? S.startedAt + Math.max(0, ms.t - committedAt) : now();
  noteOutcome(ms);
  requestRender();
  if (S.launched && !ms.resumed) {
    setTimeout(async () => {
      // Keys typed but not sealed are not closed away: the full window comes back to them.
      await restoreHeld();
      if (unsealedKeys()) {
        leaveMini();
        holdForKeys();
      } else S.be.close();
    }, 4500);
    return;
  }
  // A page that reloaded after the launch does not close by itself: it shows the full window.
  if (S.launched) leaveMini();
  hideReady();
  if (S.coreReady && !ms.resumed) setTimeout(toDone, DONE_DELAY_MS);
  else toDone();
}

// ---- typed keys

const keyInputs = () => [...$("keys").querySelectorAll("input[data-provider]")];

// Some key field holds text that was not sealed.
function unsealedKeys() {
  return keyInputs().some((input) => input.value.trim() !== "");
}

// The installer keeps what the key fields hold in its memory (never on disk), so that a page that
// reloads gets it back. Key calls go one after another: the last field state is the one held.
let keyCalls = Promise.resolve();
function keyCall(fn) {
  const next = keyCalls.then(fn);
  keyCalls = next.catch(() => {});
  return next;
}

// Sends only the fields given, as they now read (a blank one is let go): the installer merges
// them, so a key it has just handed back, not yet in its field here, is not overwritten.
function holdTyped(inputs) {
  const typed = {};
  for (const input of inputs) typed[input.dataset.provider] = input.value.trim() ? input.value : "";
  if (Object.keys(typed).length) keyCall(() => S.be.holdKeys(typed)).catch(() => {});
}

// Puts the keys the installer holds back into the fields that are empty: after a reload, and
// after a seal that failed when the app landed. True when a field got one back.
export async function restoreHeld() {
  let held = null;
  try {
    held = await keyCall(() => S.be.heldKeys());
  } catch {
    return false;
  }
  let back = false;
  for (const input of keyInputs()) {
    const text = held?.[input.dataset.provider];
    if (typeof text === "string" && text.trim() && !input.value.trim()) {
      input.value = text;
      back = true;
    }
  }
  return back;
}

// "Couldn't seal the OpenAI key", the keys named by their providers' labels; with ": {why}".
function sealFailed(outcome) {
  const labels = new Map((S.m?.keys?.providers || []).map((p) => [String(p?.id), p?.label]));
  const names = (outcome.providers || []).map((id) => String(labels.get(id) || id));
  const named = names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}` : names[0] ?? "";
  return `Couldn't seal the ${named} ${names.length === 1 ? "key" : "keys"}`;
}
const sealFailure = (outcome) => `${sealFailed(outcome)}: ${outcome.error}`;

// The Keys pane's note, from how the last save fared (S.keyOutcome) and the warnings of its
// other stores.
function sealNote(o) {
  const n = o?.providers?.length ?? 0;
  if (o?.state === "failed") return sealFailure(o);
  // Every key that waits for the app is counted, not only the last save's.
  if (o?.state === "pending") {
    return `✓ ${n} ${n === 1 ? "key waits" : "keys wait"} for Quellbrook — written into its encrypted store the moment it lands.`;
  }
  if (o?.state === "sealed") {
    // The app reads its key store when it starts: one it runs already sees the key next time.
    return `✓ ${n} key(s) sealed into Quellbrook's encrypted store.${o.afterLaunch ? ` Quellbrook will use ${n === 1 ? "it" : "them"} the next time it starts.` : ""}`;
  }
  return "";
}

function showKeysNote() {
  const o = S.keyOutcome;
  const note = $("keys-note");
  note.textContent = [sealNote(o), ...(S.keyWarnings || [])].filter(Boolean).join(" ");
  note.classList.toggle("warn", o?.state === "failed");
  // The tab's mark says the pane did its job: not for keys that are not sealed.
  used("keys", o?.state === "pending" || o?.state === "sealed");
}

// How the last save fared, as the engine's tick tells it (the page need not be the one that
// saved: keys saved before the app landed are sealed, or fail, later; a reloaded page reads it
// here too). A failed seal's keys come back into their fields.
function noteSeal(seal) {
  if (!seal || typeof seal !== "object" || !(seal.seq > S.sealSeq) || seal.state === "none") return;
  S.sealSeq = seal.seq;
  S.keyOutcome = { state: seal.state, providers: seal.providers || [], error: seal.error, afterLaunch: !!seal.afterLaunch };
  showKeysNote();
  if (seal.state !== "failed" || S.sealing) return;
  restoreHeld().then((back) => {
    if (!back) return;
    selectTab("keys");
    toast(sealFailure(S.keyOutcome), 5000);
    requestRender();
  });
}

// Everything is done, but the page stays on the install screen with its Keys pane, so that keys
// the user is typing are not lost; the done screen follows once the fields are sealed or empty.
function holdForKeys() {
  if (S.held) return;
  S.held = true;
  selectTab("keys");
  requestRender();
}

async function toDone() {
  // A seal that failed as the app landed has just handed its keys back: they hold the page too.
  await restoreHeld();
  if (unsealedKeys()) holdForKeys();
  else enterDone();
}

let releaseTimer = 0;
function keysChanged(e) {
  holdTyped(e?.target ? [e.target] : []);
  fieldsChanged();
}

function fieldsChanged() {
  if (!S.held) return;
  clearTimeout(releaseTimer);
  if (!unsealedKeys()) releaseTimer = setTimeout(release, DONE_DELAY_MS);
}

function release() {
  if (!S.held || unsealedKeys()) return;
  S.held = false;
  enterDone();
}

function missionQueued(ms) {
  const id = ms.jobId != null && ms.jobId !== "" ? ` · ${ms.jobId}` : "";
  let when;
  if (ms.window === "now") when = "running now";
  else if (typeof ms.estimatedStart === "string" && ms.estimatedStart) {
    when = `starts ${ms.estimatedStart.includes("T") ? localTime(ms.estimatedStart) : ms.estimatedStart}`;
  } else when = "starts tonight";
  const text = `✓ First night queued${id} — ${when}`;
  $("mission-note").textContent = text;
  $("ready-mission").textContent = text;
  S.missionNoted = true;
  used("mission");
}

function localTime(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// ---- ready card

function showReady(ms) {
  const b = brand();
  const ok = ms.ok !== false;
  $("ready-title").textContent = ok ? (b.readyTitle || "Quellbrook is ready.") : "Ready, with a hiccup.";
  if (ok) {
    const secs = Math.round(since());
    const model = resolved().map(comp).find((c) => c && !c.background && c.kind === "models");
    $("ready-text").textContent = `Core installed in ${secs < 60 ? `${secs}s` : fmtClock(secs)}${model ? ` — ${model.name} is loaded and answering` : ""}.`;
  } else {
    $("ready-text").textContent = `${S.failed.map(nameOf).join(", ")} didn't install. You can still launch; rerun setup to retry.`;
  }
  $("ready-launch-label").textContent = launchLabel();
  $("ready").hidden = false;
  requestAnimationFrame(() => $("ready").classList.add("on"));
  // The card takes the focus, so that Enter or Space launches, unless the user is typing.
  const at = document.activeElement;
  if (!at?.closest?.("input, textarea, select, [contenteditable]")) {
    focusBefore = at;
    $("ready-launch").focus();
  }
}

let focusBefore = null;
export function hideReady() {
  const had = $("ready").contains(document.activeElement);
  $("ready").classList.remove("on");
  $("ready").hidden = true;
  if (had && focusBefore?.isConnected && focusBefore !== document.body) focusBefore.focus();
  focusBefore = null;
}

export const readyShown = () => !$("ready").hidden;

// ---- launch and mini mode

export async function launch() {
  if (S.launched && !S.allDone) return;
  if (!launchable()) return;
  S.launched = true;
  hideReady();
  const label = launchLabel().replace(/^(Launch|Open) /, "");
  toast(`Opening ${label && label !== "Launch" ? label : "Quellbrook"}…`);
  try {
    await S.be.launch();
  } catch (e) {
    toast(errText(e), 5000);
  }
  if (S.allDone) {
    setTimeout(() => S.be.close(), 1600);
    return;
  }
  enterMini();
}

export function enterMini() {
  document.body.classList.add("mini");
  S.scene?.setLayout("mini");
  requestRender();
  S.be.setMini(true).catch((e) => toast(errText(e)));
}

export function leaveMini() {
  document.body.classList.remove("mini");
  S.scene?.setLayout("side");
  requestRender();
  S.be.setMini(false).catch((e) => toast(errText(e)));
}

// ---- done screen

function renderStats(f) {
  const n = f.doneCount;
  fill($("stats"),
    h("div", { class: "stat" }, h("b", {}, fmtClock(since())), h("span", {}, "total time")),
    h("div", { class: "stat" }, h("b", {}, String(n)), h("span", {}, n === 1 ? "component online" : "components online")),
    h("div", { class: "stat" }, h("b", {}, fmtSize(f.placed)), h("span", {}, "in place")));
}

// What the done screen offers, as it stands now: Launch only with an app to open that is not
// running already (else Close is the main action), and what became of the keys: a seal that failed
// (keys the user let go of are not passed over in silence), or keys sealed for the app that runs
// (it takes them at its next start). True when Launch is offered.
function renderDoneOffer() {
  const canLaunch = launchable();
  if ($("done-launch").hidden !== !canLaunch) $("done-launch").hidden = !canLaunch;
  $("done-close").className = canLaunch ? "ghost" : "cta";
  const o = S.keyOutcome;
  const line = o?.state === "failed" || (o?.state === "sealed" && o.afterLaunch && appRunning()) ? sealNote(o) : "";
  if ($("done-keys").textContent !== line) $("done-keys").textContent = line;
  $("done-keys").classList.toggle("warn", o?.state === "failed");
  return canLaunch;
}

// The headline of a finish with errors: how many failed, and whether the app is there.
function failedHeadline(n) {
  return [n === 1 ? "One part didn't install." : `${n} parts didn't install.`,
    S.appInPlace ? "Quellbrook itself is in place." : "Quellbrook isn't installed yet."];
}

function enterDone() {
  if (S.act === "done") return;
  S.act = "done";
  showAct("done");
  const b = brand();
  const failedIds = S.failed;
  $("done-eyebrow").textContent = failedIds.length ? "Finished with errors" : "All lanes online";
  $("done").classList.toggle("failed", failedIds.length > 0);
  const [a, c] = failedIds.length ? failedHeadline(failedIds.length)
    : Array.isArray(b.doneHeadline) && b.doneHeadline.length >= 2 ? b.doneHeadline : DEFAULT_DONE;
  fill($("done-headline"), String(a), h("br"), h("em", {}, String(c)));
  // Each failure with its message, whole.
  const list = $("done-failed");
  fill(list, failedIds.map((id) => h("li", {}, h("b", {}, nameOf(id)), h("span", {}, msgOf(id) || "failed"))));
  list.hidden = failedIds.length === 0;
  $("done-launch-label").textContent = launchLabel();
  const canLaunch = renderDoneOffer();
  const hasStore = resolved().some((id) => (comp(id)?.artifacts || []).some((x) => x.method === "store"));
  $("done-models").hidden = !(hasStore && S.be.kind !== "web");
  const failed = failedIds.map(nameOf);
  const mission = S.m.mission && typeof S.m.mission === "object";
  $("done-fine").textContent = failed.length
    ? `${failed.join(", ")} failed — run setup again to retry; everything else is kept.`
    : mission && !S.missionNoted ? "Tip: open Quellbrook and queue your first night before bed." : "";
  renderStats(figures());
  setTimeout(() => { if ($("closed").hidden) $(canLaunch ? "done-launch" : "done-close").focus(); }, 700);
}

export function openModels() {
  S.be.openPath(S.modelsDir).catch((e) => toast(errText(e)));
}

// ---- panes

export function setMissionWindow(win) {
  for (const b of $("mission-window").querySelectorAll("button")) {
    const on = b.dataset.window === win;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", String(on));
  }
  $("mission-when").textContent = win === "now" ? "right away" : "tonight";
}

export async function queueMission() {
  const area = $("mission");
  const text = area.value.trim();
  if (!text) {
    area.focus();
    toast("Tell Quellbrook what you want by morning.");
    return;
  }
  const win = $("mission-window").querySelector("button.on")?.dataset.window || "quiet";
  try {
    const r = await S.be.saveMission(text, win);
    const willQueue = !!r?.willQueue;
    $("mission-note").textContent = willQueue && S.coreReady ? "Queuing your first night…"
      : willQueue ? "✓ Saved — it will be queued the moment the runtime wakes."
        : "✓ Saved for your first launch.";
    used("mission");
  } catch (e) {
    toast(errText(e));
  }
}

export async function sealKeys() {
  const keys = {};
  for (const input of keyInputs()) {
    const v = input.value.trim();
    if (v) keys[input.dataset.provider] = v;
  }
  const n = Object.keys(keys).length;
  if (!n) {
    toast("Paste at least one key — or skip this, it’s optional.");
    return;
  }
  const share = $("keys-share").checked;
  S.sealing = true;
  try {
    const r = await keyCall(() => S.be.saveKeys(keys, share));
    const providers = Object.keys(keys).sort();
    // The other stores' warnings; the key store's own failure is said as the seal's.
    S.keyWarnings = (Array.isArray(r?.log) ? r.log : [])
      .filter((line) => typeof line === "string" && line.startsWith("⚠") && line !== `⚠ ${r?.error}`);
    if (typeof r?.error === "string") {
      // Not sealed: the note says why, and every typed key stays in its field (the hold too).
      S.keyOutcome = { state: "failed", providers, error: r.error };
      showKeysNote();
      return;
    }
    // Keys that wait for the app: every one that waits, those of earlier saves too.
    const waiting = Array.isArray(r?.waiting) && r.waiting.length ? r.waiting : providers;
    S.keyOutcome = r?.deferred ? { state: "pending", providers: waiting }
      : { state: "sealed", providers, afterLaunch: S.launched };
    showKeysNote();
    // The fields of the keys saved; one typed meanwhile stays.
    const sealed = keyInputs().filter((input) => input.value.trim() && input.value.trim() === keys[input.dataset.provider]);
    for (const input of sealed) input.value = "";
    holdTyped(sealed);
    fieldsChanged();
  } catch (e) {
    toast(errText(e));
  } finally {
    S.sealing = false;
  }
}

export async function importLibrary(kind) {
  const skills = kind === "skills";
  try {
    const picked = skills
      ? await S.be.pickFiles("Pick skill folders", true, null)
      : await S.be.pickFiles("Pick agent files", false, [{ name: "Agents", extensions: ["md", "markdown", "json", "yaml", "yml"] }]);
    if (!Array.isArray(picked) || !picked.length) return;
    const lines = skills ? await S.be.importSkills(picked) : await S.be.importAgents(picked);
    $(skills ? "skills-n" : "agents-n").textContent = `✓ ${Array.isArray(lines) ? lines.length : 0} imported`;
    used("library");
  } catch (e) {
    toast(errText(e));
  }
}

