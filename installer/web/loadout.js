// Lanes, the loadout screen, the customize drawer and the commit.

import { $, h, fill, joined } from "./dom.js";
import { fmtSize, fmtRate, fmtEta, fmtFree, errText } from "./format.js";
import { edition, NEWER_EDITION } from "./editions.js";
import { layoutLabels } from "./label_layout.js";
import {
  S, now, comp, comps, brand, colorOf, isWeb, resolved, snapRow, pctOf, sceneLeft, toast, requestRender,
} from "./page_state.js";

const HINT = "Click a lane to toggle it";
const DEFAULT_HEADLINE = ["Your whole fleet,", "one install away."];

// ---- lanes

export function groupMember(group) {
  const members = comps().filter((c) => c.group === group);
  return members.find((c) => S.sel.has(c.id)) ||
    members.find((c) => S.ci.get(c.id)?.recommended) ||
    members.find((c) => S.ci.get(c.id)?.fits) ||
    members[members.length - 1];
}

// One lane per ungrouped component and one per group, shown by its chosen member.
export function lanes() {
  const out = [];
  const groups = new Set();
  for (const c of comps()) {
    if (!c.group) out.push({ key: c.id, c });
    else if (!groups.has(c.group)) {
      groups.add(c.group);
      out.push({ key: `group:${c.group}`, group: c.group, c: groupMember(c.group) });
    }
  }
  return out;
}

// The scene lane a component's progress shows on, or null when it is not the lane's member.
export function laneKeyOf(id) {
  const c = comp(id);
  if (!c) return null;
  if (!c.group) return id;
  return groupMember(c.group)?.id === id ? `group:${c.group}` : null;
}

export const laneOn = (c) => S.sel.has(c.id) || !!c.required;

function sourceText(c, on) {
  const info = S.ci.get(c.id);
  if (!info) return "";
  const sources = info.sources || [];
  if (info.installed) return "already here";
  if (sources.length && sources.every((s) => s.source === "bundled")) return "included";
  if (sources.length && sources.every((s) => s.source === "bundled" || s.source === "cached")) return "cached";
  const size = info.download > 0 ? fmtSize(info.download) : "instant";
  return c.background && info.download > 0 && on ? `${size} · after launch` : size;
}

export function laneMeta(c) {
  const on = laneOn(c);
  const row = snapRow(c.id);
  if (on && row && row.phase !== "idle" && row.phase !== "skipped") {
    switch (row.phase) {
      case "fetching": return `${pctOf(row)}% · ${row.retry ? `try ${row.retry.next} of ${row.retry.of}` : row.stalled ? "stalled" : fmtRate(row.rate)}`;
      case "unpacking": return `unpacking ${pctOf(row)}%`;
      case "verifying": return "verifying";
      case "waiting":
      case "queued": return row.total > 0 && row.done < row.total ? `${pctOf(row)}% · queued` : "queued";
      case "installing": return "installing";
      case "configuring": return (row.msg || "").toLowerCase() || "configuring";
      case "done": return "online ✓";
      case "error": return "failed";
      default: break;
    }
  }
  if (on && row && row.total > 0 && row.done >= row.total) return "downloaded ✓";
  return sourceText(c, on);
}

function laneEl(lane) {
  const c = lane.c;
  const el = h("button", {
    type: "button", class: "lane", dataset: { key: lane.key }, style: { "--c": colorOf(c) },
    onclick: () => toggleLane(lane.key),
    onmouseenter: () => { if (S.act === "loadout") $("hint-pick").textContent = c.tagline || c.name; },
    onmouseleave: () => { $("hint-pick").textContent = HINT; },
  }, h("span", { class: "tick", "aria-hidden": "true" }),
  h("span", { class: "lane-text" }, h("span", { class: "lane-name" }), h("span", { class: "lane-meta" })));
  return el;
}

// Builds or refreshes the lane labels and hands the lanes to the scene.
export function refreshLanes() {
  const host = $("lanes");
  const list = lanes();
  const keep = new Set(list.map((l) => l.key));
  for (const el of [...host.querySelectorAll(".lane")]) if (!keep.has(el.dataset.key)) el.remove();
  for (const lane of list) {
    let el = host.querySelector(`.lane[data-key="${CSS.escape(lane.key)}"]`);
    if (!el) { el = laneEl(lane); host.append(el); }
    const c = lane.c;
    const on = laneOn(c);
    el.style.setProperty("--c", colorOf(c));
    el.classList.toggle("on", on);
    el.classList.toggle("locked", !!c.required);
    el.classList.toggle("misfit", on && S.ci.get(c.id)?.fits === false);
    el.setAttribute("aria-pressed", String(on));
    // From the commit on a lane only shows progress: no Tab stop.
    const shows = S.act === "install" || S.act === "done";
    el.tabIndex = shows ? -1 : 0;
    if (shows) el.setAttribute("aria-disabled", "true");
    else el.removeAttribute("aria-disabled");
    const name = String(c.name ?? c.id).toUpperCase();
    const nameEl = el.querySelector(".lane-name");
    if (nameEl.dataset.text !== name) {
      nameEl.dataset.text = name;
      fill(nameEl, joined(name.split(/\s+/).filter(Boolean).map((w) => h("span", { class: "word" }, w)), " "));
    }
    el.querySelector(".lane-meta").textContent = laneMeta(c);
  }
  S.scene?.setLanes(list.map((l) => ({ id: l.key, color: colorOf(l.c), active: laneOn(l.c) })));
}

// The scene's per-frame callback: labels beside their lights and the core label under the core,
// all inside the scene (below the header, above the loadout's hint and fleet bar) and apart.
export function placeLabels({ lanes: drawn, core, layout }) {
  if (layout === "mini") return;
  const host = $("lanes");
  const items = [];
  for (const l of drawn) {
    const el = host.querySelector(`.lane[data-key="${CSS.escape(l.id)}"]`);
    if (el) items.push({ el, l, w: el.offsetWidth, h: el.offsetHeight });
  }
  const fixed = [];
  const label = $("core-label");
  if (label) {
    const box = { w: label.offsetWidth, h: label.offsetHeight, top: core.y + core.r + 16 };
    box.left = core.x - box.w / 2;
    label.style.transform = `translate(${box.left}px, ${box.top}px)`;
    fixed.push(box);
  }
  const boxes = layoutLabels(items.map(({ l, w, h }) => ({ x: l.x, y: l.y, angle: l.angle, d: 13 * l.scale + 7, w, h })),
    { bounds: labelBounds(), fixed });
  items.forEach(({ el, l }, i) => {
    el.style.transform = `translate(${boxes[i].left}px, ${boxes[i].top}px)`;
    el.style.opacity = String(0.62 + 0.38 * l.alpha);
  });
}

let chromeH = 0;
function labelBounds() {
  chromeH ||= parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--chrome-h")) || 44;
  const foot = S.act === "loadout" ? $("loadout-foot").getBoundingClientRect().top - 6 : Infinity;
  return { left: sceneLeft(), top: chromeH + 4, right: window.innerWidth - 8, bottom: Math.min(foot, window.innerHeight - 8) };
}

// ---- selection

function deselect(id) {
  S.be.deselect(id).catch((e) => toast(errText(e)));
}

function prefetch(ids) {
  S.be.prefetch(ids).catch((e) => toast(errText(e)));
}

function requiresAll(id, out = new Set()) {
  for (const r of comp(id)?.requires || []) {
    if (!out.has(r) && comp(r)) { out.add(r); requiresAll(r, out); }
  }
  return out;
}

// Turns a component off together with every selected component that needs it.
function turnOff(id) {
  const gone = [id];
  let grew = true;
  while (grew) {
    grew = false;
    for (const sid of S.sel) {
      if (gone.includes(sid)) continue;
      if ([...requiresAll(sid)].some((r) => gone.includes(r))) { gone.push(sid); grew = true; }
    }
  }
  for (const g of gone) {
    if (S.sel.delete(g)) deselect(g);
  }
}

function turnOn(id) {
  const reqs = [...requiresAll(id)];
  S.sel.add(id);
  for (const r of reqs) S.sel.add(r);
  prefetch([id, ...reqs]);
}

function refusedRequired(c) {
  if (!c.required) return false;
  toast(`${c.name} is the heart of the install — it always comes along.`);
  return true;
}

function toggleLane(key) {
  if (S.act !== "loadout") return;
  const lane = lanes().find((l) => l.key === key);
  if (!lane || refusedRequired(lane.c)) return;
  if (lane.group) {
    const members = comps().filter((c) => c.group === lane.group);
    const chosen = members.find((c) => S.sel.has(c.id));
    if (chosen) {
      S.sel.delete(chosen.id);
      deselect(chosen.id);
    } else {
      const pick = members.find((c) => S.ci.get(c.id)?.recommended) ||
        members.find((c) => S.ci.get(c.id)?.fits) || members[members.length - 1];
      S.sel.add(pick.id);
      prefetch([pick.id]);
    }
  } else if (S.sel.has(lane.c.id)) {
    turnOff(lane.c.id);
  } else {
    turnOn(lane.c.id);
  }
  refreshSelection();
}

function toggleItem(id) {
  if (S.act !== "loadout") return;
  const c = comp(id);
  if (!c || refusedRequired(c)) return;
  if (c.group) {
    if (S.sel.has(id)) {
      S.sel.delete(id);
      deselect(id);
    } else {
      for (const other of comps()) {
        if (other.group === c.group && other.id !== id && S.sel.delete(other.id)) deselect(other.id);
      }
      S.sel.add(id);
      prefetch([id]);
    }
  } else if (S.sel.has(id)) {
    turnOff(id);
  } else {
    turnOn(id);
  }
  refreshSelection();
}

export function refreshSelection() {
  refreshLanes();
  refreshFine();
  refreshFleet();
  refreshMachine();
  refreshDrawer();
}

// ---- plan figures

function plan() {
  let nowBytes = 0;
  let later = 0;
  let carried = 0;
  for (const id of resolved()) {
    const info = S.ci.get(id);
    if (!info) continue;
    if (comp(id)?.background) later += info.download; else nowBytes += info.download;
    carried += info.bundled;
  }
  return { nowBytes, later, carried };
}

const usesStore = () => comps().some((c) => (c.artifacts || []).some((a) => a.method === "store"));

export function refreshFine() {
  const { nowBytes, later, carried } = plan();
  const parts = [];
  if (nowBytes > 0) parts.push([h("b", {}, fmtSize(nowBytes)), " now"]);
  else if (carried > 0) parts.push(h("b", {}, "Everything core is inside this installer"));
  else parts.push("Nothing to download first");
  if (later > 0) parts.push([h("b", {}, fmtSize(later)), " streams in after launch"]);
  const ids = resolved();
  const rows = ids.map(snapRow).filter(Boolean);
  const rate = rows.reduce((a, r) => a + (r.rate || 0), 0);
  if (rate > 200000) {
    parts.push(`● pulling at ${fmtRate(rate)}`);
    let left = 0;
    for (const id of ids) {
      if (comp(id)?.background) continue;
      const r = snapRow(id);
      const total = r?.total || S.ci.get(id)?.download || 0;
      left += Math.max(0, total - (r?.done || 0));
    }
    if (left > 0) parts.push(`ready in ~${fmtEta(left / rate + 6)}`);
  } else if (nowBytes === 0) {
    parts.push("ready in seconds");
  }
  fill($("fine"), joined(parts));
}

export function refreshFleet() {
  const ids = resolved();
  const models = ids.filter((id) => comp(id)?.kind === "models").length;
  const { nowBytes, later, carried } = plan();
  // The whole loadout, what the installer carries included: the figure the drawer and the done
  // screen show for the same files.
  const parts = [
    [h("b", {}, String(ids.length)), ids.length === 1 ? " component" : " components"],
    [h("b", {}, String(models)), models === 1 ? " model lane" : " model lanes"],
    [h("b", {}, fmtSize(nowBytes + later + carried)), " total"],
  ];
  if (S.modelsDir && usesStore()) parts.push(`models → ${S.modelsDir}`);
  fill($("fleetbar"), joined(parts));
}

// ---- machine

export function verdict() {
  const el = S.info?.eligibility;
  if (el && !el.ok && el.issues?.length) return { warn: true, text: el.issues[0] };
  if (isWeb()) {
    return S.prof?.webgpu === false
      ? { warn: true, text: "No WebGPU here — cloud lanes still work" }
      : { warn: false, text: "WebGPU ready — models run on this GPU" };
  }
  const models = resolved().map(comp).filter((c) => c?.kind === "models");
  if (!models.length) {
    const first = comps().find((c) => c.required);
    return { warn: false, text: `Ready for ${first?.name ?? "Quellbrook"}` };
  }
  const size = (c) => S.ci.get(c.id)?.download ?? 0;
  const largest = models.reduce((a, b) => (size(b) > size(a) ? b : a));
  return { warn: false, text: `Runs ${largest.name} locally` };
}

const gb = (v) => Math.round(Number(v) || 0);

export function machineWord() {
  const p = S.prof || {};
  if (p.isDgx) return `GB10 · ${gb(p.ramGb)} GB`;
  if (p.appleChip) return `${String(p.appleChip).replace("Apple ", "")} · ${gb(p.ramGb)} GB`;
  if (isWeb()) return "this browser";
  return p.gpus?.[0]?.name || String(p.hostname || "").replace("NVIDIA GeForce ", "");
}

export function refreshMachine() {
  const p = S.prof || {};
  const host = p.hostname ? ` · ${p.hostname}` : "";
  $("m-title").textContent = `${brand().machineVerb || "Your machine"}${host}`;
  const free = `${fmtFree(p.diskFreeGb)} free`;
  const gpu = p.gpus?.[0];
  let lines;
  if (isWeb()) {
    lines = [gpu?.name || "No WebGPU adapter",
      `${p.cores || "?"} threads${p.diskFreeGb != null ? ` · ${gb(p.diskFreeGb)} GB browser storage` : ""}`];
  } else if (p.appleChip) {
    lines = [`${p.appleChip} · ${p.cores} cores`, `${gb(p.ramGb)} GB unified · ${free}`];
  } else if (p.isDgx) {
    lines = [`${gpu?.name || "NVIDIA GB10"} · ${p.cpu}`, `${gb(p.ramGb)} GB unified · ${free}`];
  } else {
    lines = [p.cpu, gpu ? `${gpu.name}${gpu.vramGb != null ? ` · ${gb(gpu.vramGb)} GB` : ""}` : null,
      `${gb(p.ramGb)} GB RAM · ${free}`];
  }
  fill($("m-spec"), lines.filter(Boolean).map((l) => h("div", {}, l)));
  const v = verdict();
  const el = $("m-verdict");
  el.textContent = `${v.warn ? "!" : "✓"} ${v.text}`;
  el.classList.toggle("warn", v.warn);
}

// Ignition screen telemetry, one line after another.
export function showTelemetry() {
  const p = S.prof || {};
  const lines = [];
  if (p.appleChip) lines.push(["chip", `${p.appleChip} · ${p.cores} cores`]);
  else if (p.cpu) lines.push(["cpu", `${p.cpu}${p.cores ? ` · ${p.cores} threads` : ""}`]);
  const gpu = p.gpus?.[0];
  if (!p.appleChip && gpu) {
    lines.push(["gpu", `${gpu.name}${gpu.vramGb != null && !p.isDgx ? ` · ${gb(gpu.vramGb)} GB` : ""}`]);
  }
  if (p.ramGb != null && S.m?.platform?.os !== "web") {
    const unified = p.appleGen != null || p.isDgx;
    lines.push(["mem", `${gb(p.ramGb)} GB ${unified ? "unified memory" : "memory"}${p.diskFreeGb != null ? ` · ${fmtFree(p.diskFreeGb)} free` : ""}`]);
  }
  lines.push(["fit", h("b", {}, verdict().text)]);
  const list = $("telemetry");
  lines.forEach(([key, value], i) => {
    setTimeout(() => list.append(h("li", {}, h("span", { class: "k" }, key.toUpperCase()), h("span", { class: "v" }, value))),
      420 + 230 * i);
  });
}

// ---- loadout screen

function headline(el, lines, fallback) {
  const [a, b] = Array.isArray(lines) && lines.length >= 2 ? lines : fallback;
  fill(el, String(a), h("br"), h("em", {}, String(b)));
}

function suggestion() {
  const sug = S.info?.eligibility?.suggest;
  const box = $("suggest");
  if (!sug) { box.hidden = true; return; }
  const chip = S.prof?.appleChip ?? "";
  const lead = sug === NEWER_EDITION
    ? `Your ${chip} can run the full local runtime —`
    : `Built for M5 and newer. On your ${chip},`;
  fill($("suggest-text"), lead, " ", h("b", {}, edition(sug).name), " fits it best.");
  box.hidden = false;
}

// Every screen after the ignition: the column on the left, the ring and its labels beside it.
export function sideLayout() {
  document.body.classList.remove("ignite");
  document.body.classList.add("side");
  S.scene?.setLayout("side");
}

export function enterLoadout(showAct) {
  if (S.act !== "ignite") return;
  S.act = "loadout";
  showAct("loadout");
  sideLayout();
  const b = brand();
  const release = typeof S.m.release === "string" ? S.m.release.split("-")[0] : "";
  $("lo-eyebrow").textContent = [S.m.platform?.edition, release].filter(Boolean).join(" · ");
  headline($("lo-headline"), b.headline, DEFAULT_HEADLINE);
  $("lo-lead").textContent = b.lead || "";
  $("cta-label").textContent = b.cta || "Install";
  setTimeout(() => { if (S.act === "loadout" && $("closed").hidden) $("cta").focus(); }, 900);
  suggestion();
  refreshSelection();
  const autoplay = (S.be.kind === "mock" && new URLSearchParams(window.location.search).has("autoplay")) ||
    S.info.autoplay === true;
  if (autoplay) setTimeout(() => { if (S.act === "loadout") commit(); }, 3200);
}

export function openSuggested() {
  const sug = S.info?.eligibility?.suggest;
  if (!sug) return;
  S.be.openPath(`${S.m.remote?.base ?? ""}${edition(sug).path}`).catch((e) => toast(errText(e)));
}

// Render in the loadout: downloads started by the prefetch show on the lanes before the commit.
export function renderLoadout() {
  for (const row of S.snap?.comps || []) {
    const key = laneKeyOf(row.id);
    if (!key) continue;
    const full = row.total > 0 && row.done >= row.total;
    S.scene?.update(key, {
      phase: row.phase === "idle" && full ? "done" : row.phase,
      progress: row.total > 0 ? row.done / row.total : 0, rate: row.rate,
    });
  }
  refreshLanes();
  refreshFine();
}

// ---- drawer

const drawerOpen = () => $("drawer").classList.contains("open");

// While the drawer is open everything behind it is inert: out of the Tab order and out of reach
// of the pointer and of assistive tools. The toast stays heard, the closed notice usable.
function backgroundInert(on) {
  for (const el of document.body.children) {
    if (!["drawer", "shade", "toast", "closed"].includes(el.id)) el.inert = on;
  }
}

export function openDrawer() {
  if (S.act !== "loadout" || drawerOpen()) return;
  $("drawer").classList.add("open");
  $("drawer").setAttribute("aria-hidden", "false");
  $("shade").classList.add("on");
  backgroundInert(true);
  refreshDrawer();
  refreshFree();
  $("drawer-done").focus();
}

// Gives the focus back to Customize unless the page moves on (the commit closes it too).
export function closeDrawer({ restore = true } = {}) {
  const was = drawerOpen();
  $("drawer").classList.remove("open");
  $("drawer").setAttribute("aria-hidden", "true");
  $("shade").classList.remove("on");
  backgroundInert(false);
  if (was && restore && S.act === "loadout") $("customize").focus();
}

// Tab and Shift+Tab go round the drawer's controls while it is open.
export function keepTabInDrawer(e) {
  const drawer = $("drawer");
  const stops = [...drawer.querySelectorAll("button, input, textarea, select, [tabindex]")]
    .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
  if (!stops.length) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  let next = null;
  if (!drawer.contains(at)) next = e.shiftKey ? last : first;
  else if (!e.shiftKey && at === last) next = first;
  else if (e.shiftKey && at === first) next = last;
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

export { drawerOpen };

function itemSource(info) {
  const sources = info?.sources || [];
  if (info?.installed) return "installed";
  if (sources.length && sources.every((s) => s.source === "bundled")) return "bundled";
  if (sources.length && sources.every((s) => s.source === "bundled" || s.source === "cached")) return "cached";
  return "download";
}

function itemEl(c) {
  const info = S.ci.get(c.id);
  const source = itemSource(info);
  const size = source === "installed" ? "" : source === "bundled" ? fmtSize(info?.bundled ?? 0) : fmtSize(info?.download ?? 0);
  let desc = c.tagline || "";
  if (info && !info.fits) {
    desc = "Needs more memory than this machine has";
    if (c.minRamGb != null) desc += ` (${c.minRamGb} GB)`;
    else if (c.minVramGb != null) desc += ` (${c.minVramGb} GB VRAM)`;
  }
  const on = laneOn(c);
  return h("button", {
    type: "button", class: `ditem${on ? " on" : ""}${c.required ? " locked" : ""}${c.group ? " radio" : ""}`,
    role: c.group ? "radio" : "checkbox", "aria-checked": String(on), dataset: { id: c.id },
    style: { "--c": colorOf(c) }, onclick: () => toggleItem(c.id),
  },
  h("span", { class: "tick", "aria-hidden": "true" }),
  h("span", { class: "dmain" },
    h("span", { class: "dname" }, c.name ?? c.id, c.background ? [" ", h("span", { class: "tag" }, "after launch")] : null),
    h("span", { class: "ddesc" }, desc)),
  h("span", { class: "dsize" }, size, " ", h("span", { class: "src" }, source)));
}

export function refreshDrawer() {
  const all = comps();
  const coreKinds = new Set(["app", "runtime", "service"]);
  const sections = [];
  const coreList = all.filter((c) => !c.group && (c.required || coreKinds.has(c.kind)));
  const taken = new Set(coreList.map((c) => c.id));
  sections.push(["Core", coreList]);
  const models = all.filter((c) => !c.group && !taken.has(c.id) && c.kind === "models");
  models.forEach((c) => taken.add(c.id));
  sections.push(["Models", models]);
  const groups = [...new Set(all.filter((c) => c.group).map((c) => c.group))];
  for (const g of groups) sections.push([`${g} · pick one`, all.filter((c) => c.group === g)]);
  sections.push(["Extras", all.filter((c) => !c.group && !taken.has(c.id))]);
  fill($("dlist"), sections.filter(([, list]) => list.length).map(([title, list]) =>
    h("section", { class: "dsec" }, h("h3", {}, title), list.map(itemEl))));
  const dloc = $("dloc");
  dloc.hidden = !usesStore();
  const input = $("models-dir");
  if (document.activeElement !== input) input.value = S.modelsDir;
}

let freeSeq = 0;
export function refreshFree() {
  if (!usesStore()) return;
  const seq = ++freeSeq;
  const show = (text) => { if (seq === freeSeq) $("models-free").textContent = text; };
  S.be.diskFor(S.modelsDir).then(
    (r) => show(r && r.freeGb != null && r.freeGb > 0 ? `${fmtFree(r.freeGb)} free on this drive` : ""),
    () => show(""));
}

export function setModelsDir(value) {
  S.modelsDir = String(value ?? "").trim();
  refreshFree();
  refreshFleet();
}

export function browseModels() {
  S.be.pickDir("Where should models live?", S.modelsDir).then((path) => {
    if (typeof path !== "string" || !path) return;
    $("models-dir").value = path;
    setModelsDir(path);
  }, (e) => toast(errText(e)));
}

// ---- commit

let committing = false;
let onCommitted = () => {};
export function whenCommitted(fn) { onCommitted = fn; }

export async function commit() {
  if (S.act !== "loadout" || committing) return;
  committing = true;
  const cta = $("cta");
  cta.disabled = true;
  const dir = S.modelsDir !== (S.info?.dirs?.models ?? "") ? S.modelsDir : null;
  try {
    await S.be.commit([...S.sel], dir);
  } catch (e) {
    committing = false;
    cta.disabled = false;
    toast(errText(e));
    return;
  }
  S.startedAt = now();
  closeDrawer({ restore: false });
  onCommitted();
  requestRender();
}
