// The one object through which the screens reach the engine. Inside the installer the shell
// injects window.__CORVANTIS_SHELL__ and every operation becomes a native command; outside it
// the page runs its own twin of the engine: the preview (sample machine, pretend downloads) or
// the browser-hosted edition (fills the web model runtime's caches).

import { LocalEngine } from "./local_engine.js";
import { mockDriver } from "./mock_driver.js";
import { webDriver } from "./web_driver.js";
import { DEFAULT_PLATFORM, sampleProfile } from "./editions.js";

function firstPath(answer) {
  if (typeof answer === "string") return answer;
  if (Array.isArray(answer) && typeof answer[0] === "string") return answer[0];
  return null;
}

function pathList(answer) {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((p) => typeof p === "string");
  return null;
}

// The native bridge keeps no state: each operation is one command, dialog or window call.
function nativeBridge(shell) {
  const call = (cmd, args = {}) => shell.invoke(cmd, args);
  return {
    kind: "native",
    supports: { library: true, keys: true, window: true },
    boot: () => call("boot"),
    prefetch: (ids) => call("prefetch", { ids }),
    deselect: (id) => call("deselect", { id }),
    commit: (ids, modelsDir) => call("commit", { ids, modelsDir }),
    snapshot: () => call("snapshot"),
    diskFor: (path) => call("disk_for", { path }),
    saveKeys: (keys, share) => call("save_keys", { keys, share }),
    holdKeys: (keys) => call("hold_keys", { keys }),
    heldKeys: () => call("held_keys"),
    saveMission: (text, window) => call("save_mission", { text, window }),
    importSkills: (sources) => call("import_skills", { sources }),
    importAgents: (sources) => call("import_agents", { sources }),
    launch: () => call("launch"),
    openPath: (path) => call("open_path", { path }),
    setMini: (on) => call("set_mini", { on }),
    pickDir: async (title, defaultPath) =>
      firstPath(await shell.dialog.open({ directory: true, multiple: false, title, defaultPath })),
    // The shell's open dialog takes no type filters; every file can be picked.
    pickFiles: async (title, directory) =>
      pathList(await shell.dialog.open({ directory: !!directory, multiple: true, title })),
    minimize: () => shell.window.minimize(),
    close: () => shell.window.close(),
    on: (evt, cb) => Promise.resolve(shell.listen(`engine:${evt}`, cb)),
    // cb(open) when the stream of engine events opens or ends: only a page served to a browser
    // hears it (the window's own page lives and ends with the installer).
    onStream: (cb) => Promise.resolve(shell.listen("shell:event_stream", (p) => cb(p?.open === true))),
  };
}

function localBridge(engine, kind) {
  const preview = kind === "mock";
  let typed = {};  // the key fields, for as long as the page lives
  const waiting = new Set();  // providers whose keys wait for the app, as the installer keeps them
  return {
    kind,
    supports: { library: false, keys: kind !== "web", window: false },
    boot: () => engine.boot(),
    prefetch: (ids) => engine.prefetch(ids),
    deselect: (id) => engine.deselect(id),
    commit: (ids) => engine.commit(ids),
    snapshot: async () => engine.snapshotSync(),
    diskFor: async () => ({ freeGb: engine.p.diskFreeGb ?? null, totalGb: engine.p.diskTotalGb ?? null }),
    async saveKeys(keys) {
      const deferred = !engine.coreReady;
      if (!deferred) waiting.clear();
      else for (const id of Object.keys(keys)) waiting.add(id);
      return { deferred, log: [], error: null, waiting: [...waiting].sort() };
    },
    async holdKeys(keys) {
      for (const [id, text] of Object.entries(keys)) {
        if (String(text).trim()) typed[id] = text;
        else delete typed[id];
      }
      return null;
    },
    heldKeys: async () => ({ ...typed }),
    saveMission: (text, window) => engine.saveMission(text, window),
    importSkills: async (sources) => sources,
    importAgents: async (sources) => sources,
    launch: () => engine.d.launch(),
    async openPath(path) {
      let url = null;
      try { url = new URL(String(path)); } catch { /* not an address */ }
      if (url && (url.protocol === "https:" || url.protocol === "http:")) window.open(url.href, "_blank", "noopener");
      return null;
    },
    async setMini(on) {
      document.documentElement.classList.toggle("mini-sim", !!on);
      return null;
    },
    pickDir: async () => null,
    pickFiles: async () => null,
    minimize: async () => {},
    async close() { if (preview) window.location.reload(); },
    on: async (evt, cb) => engine.bus.on(evt, cb),
    onStream: async () => {},
  };
}

async function loadJson(url, init) {
  const res = await fetch(url, init);
  if (!res.ok) throw new Error(`HTTP ${res.status} for ${url}`);
  return res.json();
}

export function isPreview(loc) {
  const params = new URLSearchParams(loc.search);
  if (params.has("live")) return false;
  const host = loc.hostname || "";
  return params.has("platform") || host.startsWith("localhost") || host.startsWith("127.") ||
    host.startsWith("[::1]") || loc.protocol === "file:";
}

export async function createBridge() {
  const shell = window.__CORVANTIS_SHELL__;
  if (shell && typeof shell.invoke === "function") return nativeBridge(shell);

  const params = new URLSearchParams(window.location.search);
  if (isPreview(window.location)) {
    const id = params.get("platform") || DEFAULT_PLATFORM;
    const url = new URL(`../../page_previews/${encodeURIComponent(id)}/manifest.json`, document.baseURI);
    const manifest = await loadJson(url);
    const engine = new LocalEngine({
      manifest, profile: sampleProfile(id), driver: mockDriver(params), kind: "mock", preview: true,
    });
    return localBridge(engine, "mock");
  }

  const manifest = await loadJson(new URL("manifest.json", document.baseURI), { cache: "no-store" });
  const profile = { os: "web", hostname: "this browser", ramGb: 8, cores: 0, osVersion: "", arch: "", cpu: "", gpus: [] };
  const engine = new LocalEngine({ manifest, profile, driver: webDriver(manifest), kind: "web" });
  return localBridge(engine, "web");
}
