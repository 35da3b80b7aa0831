// What the screens share: the page state, the toast, the selection helpers. One page, one state.

import { $ } from "./dom.js";
import { laneColor } from "./scene.js";
import { findComponent, resolveSelection } from "./local_engine.js";

export const S = {
  be: null,            // the bridge
  scene: null,
  info: null,          // the boot record
  m: null,             // its manifest
  prof: null,          // its profile
  ci: new Map(),       // component id -> boot row
  sel: new Set(),      // selected component ids
  act: "ignite",
  snap: null,          // last snapshot
  startedAt: null,     // page time of the successful commit
  coreReady: false,
  allDone: false,
  launched: false,
  modelsDir: "",
  introAt: null,
  phases: new Map(),   // component id -> last phase event {phase, msg}
  failed: [],          // failed ids from the last milestone
  appInPlace: true,    // the installed app is where the launch looks, as the last milestone said
  held: false,         // all done, but the page stays on the install screen: typed keys wait
  keyOutcome: null,    // how the last save fared: {state, providers, error, afterLaunch}
  keyWarnings: [],     // the last save's warnings from its other stores
  sealSeq: -1,         // the engine's last seal outcome taken in
  sealing: false,      // a save is under way
  missionNoted: false,
  coreAt: null,
  finishedAt: null,    // page time of the all-done milestone
};

export const now = () => performance.now();

// Where the scene's ring area begins: right of the text column.
export const sceneLeft = () => (window.innerWidth < 1060 ? 444 : 494);

export const comp = (id) => (S.m ? findComponent(S.m, id) : null);
export const comps = () => S.m?.components || [];
export const brand = () => (S.m?.brand && typeof S.m.brand === "object" ? S.m.brand : {});
export const engage = () => (S.m?.engage && typeof S.m.engage === "object" ? S.m.engage : {});
export const colorOf = (c) => laneColor(c?.ui?.lane);
export const isWeb = () => S.be?.kind === "web" || S.m?.platform?.os === "web";

// Required and selected components with everything they require, in plan order.
export function resolved() {
  return S.m ? resolveSelection(S.m, [...S.sel]) : [];
}

export function snapRow(id) {
  return S.snap?.comps?.find((r) => r.id === id) || null;
}

// A snapshot row's download as a whole percent: the one figure said of it, wherever it is shown.
export const pctOf = (row) => (row.total > 0 ? Math.floor((100 * Math.min(row.done, row.total)) / row.total) : 0);

// The core set as commit makes it: every planned component not marked background, with all it
// requires.
export function coreIds() {
  const core = new Set();
  const add = (id) => {
    if (core.has(id) || !comp(id)) return;
    core.add(id);
    for (const r of comp(id).requires || []) add(r);
  };
  for (const id of resolved()) if (!comp(id)?.background) add(id);
  return core;
}

export function launchLabel() {
  const label = S.m?.launch?.label;
  return typeof label === "string" && label ? label : "Launch";
}

let toastTimer = 0;
export function toast(text, ms = 2600) {
  const el = $("toast");
  el.textContent = text;
  el.classList.add("on");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("on"), ms);
}

// Renders at most once per animation frame.
const renderers = [];
let renderQueued = false;
export function onRender(fn) { renderers.push(fn); }
export function requestRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => {
    renderQueued = false;
    for (const fn of renderers) fn();
  });
}
