// The night-sky backdrop that also shows the install: each lane is a light on a slowly turning
// ring around the core (the user's machine); downloads stream into the core as comets, installs
// send a shuttle, finished lanes settle with a steady ring. Two full-window canvases: `sky`
// (stars, redrawn at most every 40 ms) and `field` (everything that moves, with fading trails).
// One animation frame at a time; the loop stops while the page is hidden and, with reduced
// motion, draws only when something changed.

export const LANE_COLORS = {
  anchor: "#E9C46A", swift: "#6FA8DC", verifier: "#D4576B", reasoner: "#B57EDC",
  generalist: "#5FBFA8", workhorse: "#F2A65A", coder: "#9BC995", fast: "#4CC3D9",
  deep: "#8B6CC1", local: "#3D9B8F", flash: "#E07A5F", vision: "#D98E73",
};

export function laneColor(key) {
  return LANE_COLORS[key] || LANE_COLORS.anchor;
}

const BG = "#05060a";
const VIOLET = "#8b7bff";
const MINT = "#9fe0b3";
const BONE = "#e8e4da";
const RED = "#d4576b";
const INTRO_MS = 1300;
const LINES_MS = 2600;
const BURST_MS = 1100;
const PULSE_MS = 900;
const WORKING = new Set(["fetching", "unpacking", "verifying"]);
const ARC = new Set(["fetching", "unpacking", "verifying", "waiting", "queued"]);
const BUSY = new Set(["installing", "configuring"]);

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const rand = (lo, hi) => lo + Math.random() * (hi - lo);
const easeOutCubic = (x) => 1 - (1 - x) ** 3;

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function rgba(hex, a) {
  const [r, g, b] = rgb(hex);
  return `rgba(${r},${g},${b},${a})`;
}

// Comets per second by lane phase (fetching depends on the rate).
function emissionRate(lane, layout) {
  switch (lane.phase) {
    case "fetching": return clamp(5 + 1.1 * ((lane.rate || 0) / 1e6), 5, 95);
    case "unpacking": return 26;
    case "verifying": return 8;
    case "done": return 0.35;
    case "idle": return layout === "mini" ? 0 : 0.5;
    default: return 0;
  }
}

export function createScene(sky, field, onFrame, leftEdge) {
  const skyCtx = sky.getContext("2d");
  const ctx = field.getContext("2d");
  const motionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  let reduced = !!motionQuery?.matches;

  let W = 0;
  let H = 0;
  let sized = false;
  let needMeasure = true;
  let quality = 1;
  let cometLimit = 700;
  let avgDraw = 0;
  let slowSince = 0;
  let layoutName = "ignite";
  let drawn = null;            // the layout as drawn, gliding towards its target
  let rotation = 0;
  let igniteAt = -Infinity;
  let lastFrame = 0;
  let lastSky = -Infinity;
  let raf = 0;
  let staticSky = null;
  let twinklers = [];
  let lanes = [];
  let comets = [];
  const sprites = new Map();
  const core = { progress: 0, ready: false, shown: 0, flash: 0, readyGlow: 0, bursts: [] };

  const leftOf = () => (typeof leftEdge === "function" ? leftEdge() : Number(leftEdge) || 0);

  function target() {
    if (layoutName === "mini") return { cx: 48, cy: H / 2, rx: 27, ry: 19, scale: 0.42 };
    if (layoutName === "side") {
      const left = leftOf();
      // Down to 80 px (not 105) so that the label room on both sides still fits a window of the
      // minimum width (940 px gives 88).
      const rx = clamp((W - left - 2 * 150 - 20) / 2, 80, 250);
      return { cx: left + 150 + rx, cy: 0.47 * H, rx, ry: Math.max(0.62 * rx, 86), scale: rx < 140 ? 0.9 : 1 };
    }
    const rx = clamp(0.17 * W, 140, 230);
    return { cx: W / 2, cy: 0.4 * H, rx, ry: 0.62 * rx, scale: 1 };
  }

  function sprite(color) {
    if (!sprites.has(color)) {
      const c = document.createElement("canvas");
      c.width = c.height = 128;
      const g = c.getContext("2d");
      const grad = g.createRadialGradient(64, 64, 0, 64, 64, 64);
      grad.addColorStop(0, rgba(color, 0.9));
      grad.addColorStop(0.25, rgba(color, 0.35));
      grad.addColorStop(1, rgba(color, 0));
      g.fillStyle = grad;
      g.fillRect(0, 0, 128, 128);
      sprites.set(color, c);
    }
    return sprites.get(color);
  }

  function glow(color, x, y, size, alpha) {
    ctx.globalAlpha = clamp(alpha, 0, 1);
    ctx.drawImage(sprite(color), x - size / 2, y - size / 2, size, size);
    ctx.globalAlpha = 1;
  }

  function buildSky(dpr) {
    staticSky = document.createElement("canvas");
    staticSky.width = sky.width;
    staticSky.height = sky.height;
    const g = staticSky.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = BG;
    g.fillRect(0, 0, W, H);
    for (const [fx, fy, fr, color, a] of [
      [0.72, 0.28, 0.55, "#5b3fd0", 0.16], [0.18, 0.78, 0.5, "#1f4fb8", 0.13], [0.5, 0.55, 0.38, "#2a8a8a", 0.06],
    ]) {
      const r = fr * Math.max(W, H);
      const grad = g.createRadialGradient(fx * W, fy * H, 0, fx * W, fy * H, r);
      grad.addColorStop(0, rgba(color, a));
      grad.addColorStop(1, rgba(color, 0));
      g.fillStyle = grad;
      g.fillRect(0, 0, W, H);
    }
    twinklers = [];
    const count = Math.round((W * H) / 9000);
    for (let i = 0; i < count; i++) {
      const pick = Math.random();
      const star = {
        x: Math.random() * W, y: Math.random() * H, r: Math.random() < 0.12 ? 1.3 : 0.7,
        color: pick < 0.2 ? "#b297ff" : pick < 0.44 ? "#7fa6ff" : "#eef2ff",
        alpha: rand(0.22, 0.72), phase: rand(0, Math.PI * 2), speed: rand(0.6, 2.2),
      };
      if (Math.random() < 0.18) { twinklers.push(star); continue; }
      g.globalAlpha = star.alpha;
      g.fillStyle = star.color;
      g.beginPath();
      g.arc(star.x, star.y, star.r, 0, Math.PI * 2);
      g.fill();
    }
    g.globalAlpha = 1;
  }

  // Reads the element size; a size under 2 × 2 is ignored until a real one comes.
  function measure() {
    needMeasure = false;
    const w = field.clientWidth;
    const h = field.clientHeight;
    if (w < 2 || h < 2) { sized = false; return; }
    W = w;
    H = h;
    let dpr = Math.min(window.devicePixelRatio || 1, 2);
    if (W * H * dpr * dpr > 3.2e6) dpr = Math.sqrt(3.2e6 / (W * H));
    dpr = Math.max(1, dpr * quality);
    for (const c of [sky, field]) {
      c.width = Math.round(W * dpr);
      c.height = Math.round(H * dpr);
    }
    skyCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    buildSky(dpr);
    lastSky = -Infinity;
    if (!drawn) drawn = target();
    sized = true;
  }

  function scatter(lane, now) {
    const a = rand(0, Math.PI * 2);
    const d = rand(50, 220);
    lane.scatter = { a, d, vx: rand(-6, 6), vy: rand(-6, 6) };
    lane.introAt = now;
  }

  function place(now) {
    const L = drawn;
    const n = lanes.length;
    lanes.forEach((lane, i) => {
      const a = 0.75 * Math.PI + (2 * Math.PI * i) / n + rotation;
      const depth = (Math.sin(a) + 1) / 2;
      let x = L.cx + Math.cos(a) * L.rx;
      let y = L.cy + Math.sin(a) * L.ry;
      const age = now - lane.introAt;
      if (!reduced && lane.scatter && age < INTRO_MS) {
        const s = lane.scatter;
        const sx = L.cx + Math.cos(s.a) * s.d + (s.vx * age) / 1000;
        const sy = L.cy + Math.sin(s.a) * s.d * 0.8 + (s.vy * age) / 1000;
        const e = age < 300 ? 0 : easeOutCubic((age - 300) / 900);
        x = sx + (x - sx) * e;
        y = sy + (y - sy) * e;
      }
      lane.x = x;
      lane.y = y;
      lane.angle = a;
      lane.scale = (0.82 + 0.34 * depth) * L.scale;
      lane.alpha = 0.55 + 0.45 * depth;
    });
  }

  function drawSky(now) {
    if (now - lastSky < 40) return;
    lastSky = now;
    skyCtx.drawImage(staticSky, 0, 0, W, H);
    const still = reduced || layoutName === "mini";
    for (const s of twinklers) {
      skyCtx.globalAlpha = still ? s.alpha : s.alpha * (0.35 + 0.65 * (0.5 + 0.5 * Math.sin(s.phase + (now / 1000) * s.speed)));
      skyCtx.fillStyle = s.color;
      skyCtx.beginPath();
      skyCtx.arc(s.x, s.y, s.r, 0, Math.PI * 2);
      skyCtx.fill();
    }
    skyCtx.globalAlpha = 1;
  }

  function curvePoint(x0, y0, x1, y1, bend, t) {
    const mx = (x0 + x1) / 2 - (y1 - y0) * bend;
    const my = (y0 + y1) / 2 + (x1 - x0) * bend;
    const u = 1 - t;
    return [u * u * x0 + 2 * u * t * mx + t * t * x1, u * u * y0 + 2 * u * t * my + t * t * y1];
  }

  function stepComets(dt) {
    if (reduced) { comets = []; return; }
    for (const lane of lanes) {
      if (!lane.active) continue;
      lane.emit = (lane.emit || 0) + emissionRate(lane, layoutName) * dt;
      while (lane.emit >= 1) {
        lane.emit -= 1;
        if (comets.length >= cometLimit) continue;
        const slow = lane.phase === "idle" || lane.phase === "done" ? 0.6 : 1;
        comets.push({
          lane, color: lane.color, t: 0, dur: 1 / (rand(0.42, 0.78) * slow),
          bend: rand(0.12, 0.42) * (Math.random() < 0.5 ? -1 : 1),
        });
      }
    }
    const byColor = new Map();
    comets = comets.filter((c) => {
      c.t += dt / c.dur;
      if (c.t >= 1) { core.flash = Math.min(1, core.flash + 0.012); return false; }
      if (!byColor.has(c.color)) byColor.set(c.color, []);
      byColor.get(c.color).push(c);
      return true;
    });
    ctx.globalCompositeOperation = "lighter";
    ctx.lineWidth = 1.3;
    ctx.lineCap = "round";
    for (const [color, list] of byColor) {
      ctx.strokeStyle = rgba(color, 0.75);
      ctx.beginPath();
      for (const c of list) {
        const [x0, y0] = curvePoint(c.lane.x, c.lane.y, drawn.cx, drawn.cy, c.bend, Math.max(0, c.t - 0.06));
        const [x1, y1] = curvePoint(c.lane.x, c.lane.y, drawn.cx, drawn.cy, c.bend, c.t);
        ctx.moveTo(x0, y0);
        ctx.lineTo(x1, y1);
      }
      ctx.stroke();
    }
    ctx.globalCompositeOperation = "source-over";
  }

  function drawJoins(now) {
    const age = now - igniteAt;
    if (reduced || age >= LINES_MS || age < 0) return;
    const reach = age < 1200 ? 220 : 120;
    const fade = age > 1800 ? 1 - (age - 1800) / (LINES_MS - 1800) : 1;
    ctx.lineWidth = 0.8;
    ctx.strokeStyle = `rgba(185,194,211,${0.22 * fade})`;
    ctx.beginPath();
    for (let i = 0; i < lanes.length; i++) {
      for (let j = i + 1; j < lanes.length; j++) {
        const a = lanes[i];
        const b = lanes[j];
        if (Math.hypot(a.x - b.x, a.y - b.y) < reach) {
          ctx.moveTo(a.x, a.y);
          ctx.lineTo(b.x, b.y);
        }
      }
    }
    ctx.stroke();
  }

  function ring(x, y, r, color, width, alpha = 1) {
    ctx.globalAlpha = alpha;
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.stroke();
    ctx.globalAlpha = 1;
  }

  function drawLane(lane, now, index) {
    const s = lane.scale;
    const r = 9 * s;
    const { x, y } = lane;
    if (!lane.active) {
      ring(x, y, r * 0.75, lane.color, 1.2, 0.45 * lane.alpha);
      return;
    }
    const working = WORKING.has(lane.phase);
    const pulse = working && !reduced ? 0.75 + 0.25 * Math.sin(now / 180 + index) : 1;
    glow(lane.color, x, y, (working ? 64 : 46) * s * pulse, (working ? 0.95 : 0.7) * lane.alpha);
    if (lane.phase !== "idle") {
      ctx.strokeStyle = rgba(lane.color, 0.09 * lane.alpha);
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(drawn.cx, drawn.cy);
      ctx.stroke();
    }
    const dot = lane.phase === "done" ? BONE : lane.phase === "error" ? RED : lane.color;
    ctx.fillStyle = dot;
    ctx.globalAlpha = lane.alpha;
    ctx.beginPath();
    ctx.arc(x, y, 3.4 * s, 0, Math.PI * 2);
    ctx.fill();
    ctx.globalAlpha = 1;
    if (ARC.has(lane.phase)) {
      ring(x, y, r, lane.color, 1, 0.22);
      ctx.strokeStyle = lane.color;
      ctx.lineWidth = 1.8;
      ctx.beginPath();
      ctx.arc(x, y, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * clamp(lane.progress || 0, 0, 1));
      ctx.stroke();
    } else if (BUSY.has(lane.phase)) {
      ctx.setLineDash([3 * s, 3 * s]);
      ctx.lineDashOffset = reduced ? 0 : -now / 60;
      ring(x, y, r, lane.color, 1.6);
      ctx.setLineDash([]);
    } else if (lane.phase === "done") {
      const age = now - (lane.pulseAt ?? -Infinity);
      const p = !reduced && age < PULSE_MS ? 1 - age / PULSE_MS : 0;
      ring(x, y, r * (1 + 0.7 * p), BONE, 1.6, 0.9);
    } else if (lane.phase === "error") {
      ring(x, y, r, RED, 1.8);
    }
  }

  function drawShuttle(lane, now, index) {
    if (reduced || !lane.active || !BUSY.has(lane.phase)) return;
    const u = 0.5 + 0.5 * Math.sin(now / 420 + index * 1.7);
    const [x, y] = curvePoint(drawn.cx, drawn.cy, lane.x, lane.y, 0.18, u);
    const d = 3.2 * lane.scale;
    ctx.fillStyle = BONE;
    ctx.beginPath();
    ctx.moveTo(x, y - d);
    ctx.lineTo(x + d, y);
    ctx.lineTo(x, y + d);
    ctx.lineTo(x - d, y);
    ctx.closePath();
    ctx.fill();
  }

  function drawCore(now, dt) {
    const L = drawn;
    core.shown = reduced ? core.progress : core.shown + (core.progress - core.shown) * Math.min(1, dt * 3);
    core.flash = reduced ? 0 : core.flash * Math.max(0, 1 - dt * 1.6);
    core.readyGlow = core.ready ? (reduced ? 1 : Math.min(1, core.readyGlow + dt)) : 0;
    const breathe = reduced ? 1 : 1 + 0.035 * Math.sin(now / 900);
    const R = (13 + 9 * core.shown + 5 * core.flash + 3 * core.readyGlow) * L.scale * breathe;
    const color = core.ready ? MINT : VIOLET;
    glow(color, L.cx, L.cy, R * 6, 0.55 + 0.3 * core.flash + 0.15 * core.readyGlow);
    ctx.fillStyle = "#0b0d16";
    ctx.beginPath();
    ctx.arc(L.cx, L.cy, R, 0, Math.PI * 2);
    ctx.fill();
    ring(L.cx, L.cy, R, color, 1.4, 0.9);
    ctx.fillStyle = rgba(color, 0.55 + 0.4 * core.shown);
    ctx.beginPath();
    ctx.arc(L.cx, L.cy, R * (0.25 + 0.55 * core.shown), 0, Math.PI * 2);
    ctx.fill();
    const pr = 30 * L.scale + 4;
    if (layoutName !== "ignite" || core.shown > 0) {
      ring(L.cx, L.cy, pr, "#262c3d", 2);
      ctx.strokeStyle = color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(L.cx, L.cy, pr, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * clamp(core.shown, 0, 1));
      ctx.stroke();
    }
    core.bursts = core.bursts.filter((b) => now - b.at < BURST_MS);
    for (const b of core.bursts) {
      const age = now - b.at;
      if (age < 0) continue;
      const k = age / BURST_MS;
      ring(L.cx, L.cy, pr + easeOutCubic(k) * 140 * L.scale, b.color, 2, 1 - k);
    }
  }

  function frame() {
    raf = 0;
    if (needMeasure) measure();
    if (!sized) { needMeasure = true; schedule(); return; }
    const now = performance.now();
    const wall = lastFrame ? (now - lastFrame) / 1000 : 0;
    const dt = Math.min(0.1, wall);
    lastFrame = now;
    const began = performance.now();

    const goal = target();
    const k = reduced ? 1 : Math.min(1, 1 - (1 - 0.075) ** (wall * 60));
    for (const key of Object.keys(goal)) drawn[key] += (goal[key] - drawn[key]) * k;
    if (!reduced) rotation += (layoutName === "side" ? 0.022 : 0.04) * dt;
    place(now);

    drawSky(now);
    if (reduced) {
      ctx.clearRect(0, 0, W, H);
    } else {
      const fade = layoutName === "mini" ? 0.3 : 1 - (1 - 0.17) ** (dt * 60);
      ctx.globalCompositeOperation = "destination-out";
      ctx.fillStyle = `rgba(0,0,0,${fade})`;
      ctx.fillRect(0, 0, W, H);
      ctx.globalCompositeOperation = "source-over";
    }
    stepComets(dt);
    drawJoins(now);
    lanes.forEach((lane, i) => drawLane(lane, now, i));
    lanes.forEach((lane, i) => drawShuttle(lane, now, i));
    drawCore(now, dt);

    const spent = performance.now() - began;
    avgDraw = avgDraw * 0.95 + spent * 0.05;
    if (avgDraw > 9 && quality > 0.6) {
      if (!slowSince) slowSince = now;
      else if (now - slowSince > 1500) {
        quality *= 0.8;
        cometLimit *= 0.7;
        slowSince = 0;
        needMeasure = true;
      }
    } else {
      slowSince = 0;
    }

    onFrame?.({
      lanes: lanes.map((l) => ({ id: l.id, x: l.x, y: l.y, angle: l.angle, scale: l.scale, alpha: l.alpha })),
      core: { x: drawn.cx, y: drawn.cy, r: 30 * drawn.scale + 4 },
      layout: layoutName,
    });
    if (!reduced) schedule();
  }

  function schedule() {
    if (raf || document.hidden) return;
    raf = requestAnimationFrame(frame);
  }

  // Something changed: with motion the loop is running anyway; without, draw one frame.
  const kick = () => schedule();

  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      lastFrame = 0;
    } else {
      kick();
    }
  });
  motionQuery?.addEventListener?.("change", (e) => { reduced = e.matches; kick(); });
  if (window.ResizeObserver) new ResizeObserver(() => { needMeasure = true; kick(); }).observe(field);
  window.addEventListener("resize", () => { needMeasure = true; kick(); });
  kick();

  return {
    setLanes(list) {
      const now = performance.now();
      const known = new Map(lanes.map((l) => [l.id, l]));
      lanes = list.map(({ id, color, active }) => {
        const lane = known.get(id) || { id, phase: "idle", progress: 0, rate: 0, x: 0, y: 0, angle: 0, scale: 1, alpha: 1 };
        if (!known.has(id)) scatter(lane, now);
        lane.color = color;
        lane.active = !!active;
        return lane;
      });
      const alive = new Set(lanes);
      comets = comets.filter((c) => alive.has(c.lane));
      kick();
    },
    update(id, patch) {
      const lane = lanes.find((l) => l.id === id);
      if (!lane) return;
      const was = lane.phase;
      for (const key of ["phase", "progress", "rate", "active"]) if (patch[key] !== undefined) lane[key] = patch[key];
      if (lane.phase === "done" && was !== "done") lane.pulseAt = performance.now();
      kick();
    },
    setLayout(name) {
      layoutName = name;
      if (name === "mini") comets = [];
      kick();
    },
    setCore(patch) {
      if (patch.progress !== undefined) core.progress = clamp(Number(patch.progress) || 0, 0, 1);
      if (patch.ready !== undefined) core.ready = !!patch.ready;
      kick();
    },
    burst(color = MINT) {
      const now = performance.now();
      if (!reduced) core.bursts.push({ at: now, color }, { at: now + 200, color: BONE });
      core.flash = reduced ? 0 : 1;
      kick();
    },
    ignite() {
      const now = performance.now();
      igniteAt = now;
      for (const lane of lanes) scatter(lane, now);
      kick();
    },
    resize() {
      needMeasure = true;
      kick();
    },
  };
}
