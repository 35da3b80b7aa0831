// Geometry checks for the page tests: run in the page, they answer a list of faults as texts
// (empty when the layout holds), so one run names every fault of a screen at once.

// Every target that is shown must be reachable: inside each ancestor that clips it (an ancestor
// that scrolls counts only with a visible scroll bar, and is scrolled to bring the target in),
// and inside the window. `fit` targets must also show their whole text (no cut, no ellipsis).
// Scroll positions are put back afterwards.
function reachFaults(targets) {
  const faults = [];
  const tol = 0.5;
  const moved = new Map();
  const desc = (el) => (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${el.classList.length ? `.${[...el.classList].join(".")}` : ""}`);
  const shown = (el) => {
    if (!el.isConnected || el.getClientRects().length === 0) return false;
    const cs = getComputedStyle(el);
    if (cs.visibility !== "visible") return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const px = (v) => parseFloat(v) || 0;
  for (const { name, sel, fit } of targets) {
    const list = [...document.querySelectorAll(sel)].filter(shown);
    list.forEach((el, i) => {
      const label = list.length > 1 ? `${name} ${i + 1} (${(el.innerText || el.placeholder || el.value || "").trim().split("\n")[0].slice(0, 40)})` : name;
      for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        for (const axis of ["y", "x"]) {
          const overflow = axis === "y" ? cs.overflowY : cs.overflowX;
          if (overflow === "visible") continue;
          const ar = a.getBoundingClientRect();
          const bl = px(cs.borderLeftWidth); const br = px(cs.borderRightWidth);
          const bt = px(cs.borderTopWidth); const bb = px(cs.borderBottomWidth);
          const lo = axis === "y" ? ar.top + bt : ar.left + bl;
          const hi = lo + (axis === "y" ? a.clientHeight : a.clientWidth);
          const r = el.getBoundingClientRect();
          const [s, e] = axis === "y" ? [r.top, r.bottom] : [r.left, r.right];
          if (s >= lo - tol && e <= hi + tol) continue;
          const bar = axis === "y" ? a.offsetWidth - a.clientWidth - bl - br : a.offsetHeight - a.clientHeight - bt - bb;
          if (!/auto|scroll/.test(overflow) || bar <= 0) {
            faults.push(`${label} is cut by ${desc(a)}${/auto|scroll/.test(overflow) ? " (it scrolls without a visible scroll bar)" : ""}`);
            continue;
          }
          const key = axis === "y" ? "scrollTop" : "scrollLeft";
          if (!moved.has(a)) moved.set(a, [a.scrollTop, a.scrollLeft]);
          a[key] += s < lo ? s - lo : Math.min(e - hi, s - lo);
          const r2 = el.getBoundingClientRect();
          const [s2, e2] = axis === "y" ? [r2.top, r2.bottom] : [r2.left, r2.right];
          if (s2 < lo - tol || e2 > hi + tol) faults.push(`${label} does not fit in ${desc(a)}`);
        }
      }
      const r = el.getBoundingClientRect();
      if (r.left < -tol || r.top < -tol || r.right > innerWidth + tol || r.bottom > innerHeight + tol) {
        faults.push(`${label} lies past the window: ${[r.left, r.top, r.right, r.bottom].map(Math.round).join(",")} in ${innerWidth}x${innerHeight}`);
      }
      if (fit && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) {
        faults.push(`${label} cuts its text "${el.innerText.trim()}"`);
      }
    });
  }
  for (const [a, [top, left]] of moved) { a.scrollTop = top; a.scrollLeft = left; }
  return faults;
}

// The lane labels and the core label: each inside the scene (right of the text column, below
// the header) and all of them, with the given other boxes, pairwise apart.
function labelFaults({ sceneLeft, others = [] }) {
  const faults = [];
  const tol = 0.5;
  const top = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--chrome-h")) || 44;
  const boxes = [];
  const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
  for (const el of document.querySelectorAll("#lanes .lane")) {
    if (!shown(el)) continue;
    boxes.push({ name: `lane "${el.querySelector(".lane-name").innerText.replace(/\s+/g, " ")}"`, r: el.getBoundingClientRect(), lane: true });
  }
  const core = document.getElementById("core-label");
  if (shown(core)) boxes.push({ name: "the core label", r: core.getBoundingClientRect(), lane: true });
  for (const sel of others) {
    const el = document.querySelector(sel);
    if (!shown(el) || !el.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    boxes.push({ name: sel, r: range.getBoundingClientRect() });
  }
  for (const b of boxes) {
    if (!b.lane) continue;
    const { left, top: t, right, bottom } = b.r;
    const past = [
      left < sceneLeft - tol && `left edge by ${Math.round(sceneLeft - left)} px`,
      right > innerWidth + tol && `right edge by ${Math.round(right - innerWidth)} px`,
      t < top - tol && `top edge by ${Math.round(top - t)} px`,
      bottom > innerHeight + tol && `bottom edge by ${Math.round(bottom - innerHeight)} px`,
    ].filter(Boolean);
    if (past.length) faults.push(`${b.name} passes the scene's ${past.join(", ")}`);
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i].r;
      const b = boxes[j].r;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > tol && h > tol) faults.push(`${boxes[i].name} overlaps ${boxes[j].name} (${Math.round(w)}x${Math.round(h)} px)`);
    }
  }
  return faults;
}

// CSS transitions and animations run in real time, not on the page clock: boxes are measured
// once every finite one has ended.
export async function settled(page, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (await page.evaluate(() => document.getAnimations().some((a) =>
    a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime)))) {
    if (Date.now() > deadline) throw new Error("animations still running");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function reachable(page, targets) {
  await settled(page);
  return page.evaluate(reachFaults, targets);
}
export async function labelsApart(page, options) {
  await settled(page);
  return page.evaluate(labelFaults, options);
}

// The top of an element in its screen's column (where the column's own scrolling, which a click
// may cause, does not count), for checks that the column stays put.
export async function topOf(page, sel) {
  await settled(page);
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return Math.round(el.getBoundingClientRect().top + (el.closest(".col")?.scrollTop ?? 0));
  }, sel);
}
