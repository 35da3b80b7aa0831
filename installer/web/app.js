// The installer's page: start (boot, brand, ignition), then the loadout (loadout.js) and the
// install through to the done screen (install.js). It reaches the engine only through the bridge.

import { $, h } from "./dom.js";
import { errText } from "./format.js";
import { createBridge } from "./bridge.js";
import { sleep } from "./local_engine.js";
import { createScene } from "./scene.js";
import { S, now, brand, sceneLeft, coreIds, toast, onRender, requestRender } from "./page_state.js";
import * as loadout from "./loadout.js";
import * as install from "./install.js";

const ACTS = ["ignite", "loadout", "install", "done"];
const INTRO_HOLD_MS = 2200;
const BOOT_HOLD_MS = 2300;
// A boot that was refused (another Setup holds the install) is asked again this often.
const BOOT_RETRY_MS = 3000;

function showAct(name) {
  for (const id of ACTS) $(id).classList.toggle("on", id === name);
  // The screen fills its column right after this; centre it then.
  queueMicrotask(() => anchorColumn(name));
}

// A screen's column is centred when it opens and when the window changes size, not when a text,
// tab or note inside changes its height later: nothing moves under the pointer. Content taller
// than the window starts at the top and scrolls.
const COL_TOP = 12;
function anchorColumn(name) {
  const col = $(name)?.querySelector(".col");
  if (!col) return;
  const shown = [...col.children].filter((el) => el.getClientRects().length > 0);
  if (!shown.length) return;
  const first = shown[0];
  const last = shown[shown.length - 1];
  const top = first.offsetTop - parseFloat(getComputedStyle(first).marginTop);
  const bottom = last.offsetTop + last.offsetHeight + parseFloat(getComputedStyle(last).marginBottom);
  const room = col.clientHeight - COL_TOP - parseFloat(getComputedStyle(col).paddingBottom);
  col.style.setProperty("--col-top", `${COL_TOP + Math.max(0, Math.floor((room - (bottom - top)) / 2))}px`);
}

// A page served to a browser outlives the installer: once its event stream ends, say so over
// everything (the controls behind can no longer reach anything); a stream that comes back takes
// the notice away.
function streamChanged(open) {
  const el = $("closed");
  if (el.hidden === open) return;
  el.hidden = open;
  if (!open) el.focus();
}

function startupFailed(e) {
  const el = $("startup-error");
  el.textContent = `Setup couldn't start: ${errText(e)}`;
  el.hidden = false;
}

// Boots, asking again every few seconds while the boot is refused: a refusal (another install
// holds this home, most often) may end, and then this window carries on. The refusal stays said
// meanwhile; the time of the boot that answered.
async function bootWhenFree() {
  for (;;) {
    const at = now();
    try {
      S.info = await S.be.boot();
      $("startup-error").hidden = true;
      return at;
    } catch (e) {
      startupFailed(e);
    }
    await sleep(BOOT_RETRY_MS);
  }
}

function setColor(name, value) {
  if (typeof value === "string" && CSS.supports("color", value)) {
    document.documentElement.style.setProperty(name, value);
  }
}

function applyBrand() {
  const b = brand();
  const platform = S.m.platform || {};
  const web = S.be.kind === "web" || platform.os === "web";
  document.body.dataset.os = web ? "web" : (S.prof?.os || platform.os || "");
  document.title = typeof b.installerName === "string" && b.installerName ? b.installerName : "Quellbrook Setup";
  $("pill").textContent = b.pill || String(platform.id ?? "").toUpperCase() || "SETUP";
  $("ignite-ed").textContent = String(platform.edition ?? "").toUpperCase();
  setColor("--accent", b.accent);
  setColor("--accent-2", b.accent2);
}

function render() {
  if (S.act === "loadout") loadout.renderLoadout();
  else if (S.act === "install" || S.act === "done") install.renderInstall();
}

function onKey(e) {
  if (e.key === "Tab" && loadout.drawerOpen()) {
    loadout.keepTabInDrawer(e);
    return;
  }
  if (e.key === "Escape") {
    if (loadout.drawerOpen()) { loadout.closeDrawer(); e.preventDefault(); }
    return;
  }
  if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
  // Text fields and every control (buttons, lanes, drawer items, chips, tabs) keep their own
  // Enter: a focused button does what it says, the primary ones included.
  const t = e.target instanceof Element ? e.target : null;
  if (t?.closest("input, textarea, select, [contenteditable], button, a[href], .lane, .ditem, .chip-btn, .tab")) return;
  if (S.act === "loadout" && !loadout.drawerOpen()) {
    e.preventDefault();
    loadout.commit();
  } else if ((install.readyShown() || S.act === "done") && install.launchable()) {
    e.preventDefault();
    install.launch();
  }
}

function wire() {
  const on = (id, fn) => $(id).addEventListener("click", fn);
  on("win-min", () => S.be.minimize().catch((e) => toast(errText(e))));
  on("win-close", () => S.be.close().catch((e) => toast(errText(e))));
  on("cta", () => loadout.commit());
  on("customize", () => loadout.openDrawer());
  on("drawer-done", () => loadout.closeDrawer());
  on("shade", () => loadout.closeDrawer());
  on("models-browse", () => loadout.browseModels());
  $("models-dir").addEventListener("input", (e) => loadout.setModelsDir(e.target.value));
  on("suggest-btn", () => loadout.openSuggested());
  on("ready-launch", () => install.launch());
  on("ready-stay", () => install.hideReady());
  on("done-launch", () => install.launch());
  on("done-models", () => install.openModels());
  on("done-close", () => S.be.close().catch((e) => toast(errText(e))));
  on("mini-open", () => install.leaveMini());
  on("mission-go", () => install.queueMission());
  on("keys-go", () => install.sealKeys());
  on("pick-skills", () => install.importLibrary("skills"));
  on("pick-agents", () => install.importLibrary("agents"));
  for (const b of $("mission-window").querySelectorAll("button")) {
    b.addEventListener("click", () => install.setMissionWindow(b.dataset.window));
  }
  document.addEventListener("keydown", onKey);
  window.addEventListener("resize", () => anchorColumn(S.act));
  document.fonts?.ready.then(() => anchorColumn(S.act));
  loadout.whenCommitted(() => install.enterInstall());
  install.useShowAct(showAct);
  onRender(render);
}

// The ignition screen starts once the window has a real size (a web view may report 0 × 0
// while it is being created).
function igniteWhenSized() {
  if (S.act !== "ignite") return;
  if (window.innerWidth < 2 || window.innerHeight < 2) {
    requestAnimationFrame(igniteWhenSized);
    return;
  }
  showAct("ignite");
  S.introAt = now();
}

// A page that comes back while the engine installs (its web process ended and the window reloaded
// it) shows the install as it stands: the planned rows, the milestones reached, the clock since
// the commit, the keys typed and not sealed (the installer held them), and the screen it was on
// (the strip after a launch, the install screen while typed keys hold it). No second commit.
async function resumeInstall(snap) {
  S.sel.clear();
  for (const row of snap.comps || []) if (row.phase !== "skipped") S.sel.add(row.id);
  S.snap = snap;
  const since = (at) => (typeof at === "number" && typeof snap.t === "number" ? Math.max(0, snap.t - at) : null);
  // Without the engine's commit time: the component working longest began about when the install did.
  S.startedAt = now() - (since(snap.committedAt) ?? Math.max(0, ...(snap.comps || []).map((row) => Number(row.elapsedMs) || 0)));
  S.launched = snap.launched === true;
  loadout.refreshLanes();
  loadout.sideLayout();
  install.enterInstall();
  await install.restoreHeld();
  const failed = (snap.comps || []).filter((row) => row.phase === "error").map((row) => row.id);
  for (const row of snap.comps || []) if (row.phase === "error") S.phases.set(row.id, { phase: row.phase, msg: row.msg ?? "" });
  const outcome = { failed, appInPlace: snap.appInPlace, resumed: true };
  const core = coreIds();
  if (snap.coreReady) install.onMilestone({ kind: "core-ready", ok: !failed.some((id) => core.has(id)), ...outcome });
  if (snap.allDone) install.onMilestone({ kind: "all-done", t: snap.allDoneAt, ...outcome });
  else if (S.launched) install.enterMini();
}

function holdThenLoadout(bootAt) {
  const check = () => {
    if (S.act !== "ignite") return;
    if (S.introAt == null) { setTimeout(check, 100); return; }
    const left = Math.max(S.introAt + INTRO_HOLD_MS, bootAt + BOOT_HOLD_MS) - now();
    if (left < 30) loadout.enterLoadout(showAct);
    else setTimeout(check, left);
  };
  setTimeout(check, 1500);
}

async function start() {
  const shell = window.__CORVANTIS_SHELL__;
  if (shell && typeof shell.os === "string") document.body.dataset.os = shell.os;
  wire();
  try {
    S.be = await createBridge();
  } catch (e) {
    startupFailed(e);
    return;
  }
  S.be.onStream(streamChanged).catch(() => {});
  S.scene = createScene($("sky"), $("field"), loadout.placeLabels, sceneLeft);
  $("lanes").append(h("div", { id: "core-label", class: "core-label" },
    h("span", { id: "core-word" }), h("span", { id: "core-sub" })));
  igniteWhenSized();

  let bootAt;
  try {
    await Promise.all([
      S.be.on("tick", (snap) => { S.snap = snap; requestRender(); }),
      S.be.on("phase", install.onPhase),
      S.be.on("milestone", install.onMilestone),
    ]);
    bootAt = await bootWhenFree();
    const info = S.info;
    S.m = info.manifest;
    S.prof = info.profile || {};
    S.modelsDir = info.dirs?.models ?? "";
    S.ci = new Map((info.components || []).map((row) => [row.id, row]));
    for (const c of S.m.components || []) {
      const row = S.ci.get(c.id);
      if (c.required || row?.recommended) S.sel.add(c.id);
    }
  } catch (e) {
    startupFailed(e);
    return;
  }

  const running = await S.be.snapshot().catch(() => null);

  applyBrand();
  $("core-word").textContent = loadout.machineWord();
  loadout.refreshLanes();
  S.scene.ignite();
  loadout.showTelemetry();
  if (running?.committed) {
    await resumeInstall(running);
    return;
  }
  S.be.prefetch([...S.sel]).catch(() => {});
  holdThenLoadout(bootAt);
}

start();
