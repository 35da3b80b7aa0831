// The page's pure parts, run in Node: number and time texts, the plan, fit and eligibility rules.

import test from "node:test";
import assert from "node:assert/strict";
import { fmtSize, fmtRate, fmtEta, fmtClock, fmtFree } from "../../web/format.js";
import { resolveSelection, fits, eligibility, pickArtifacts } from "../../web/local_engine.js";
import { layoutLabels } from "../../web/label_layout.js";

test("sizes, rates, times left and clocks read as the page shows them", () => {
  const cases = [
    [fmtSize, 999999, "1000 KB"], [fmtSize, 1e6, "1 MB"], [fmtSize, 1.5e10, "15 GB"], [fmtSize, 2.34e9, "2.3 GB"],
    [fmtSize, 1, "1 KB"], [fmtSize, 0, "0 MB"], [fmtSize, 999999999, "1000 MB"],
    [fmtRate, 95e6, "95.0 MB/s"], [fmtRate, 1.234e8, "123 MB/s"], [fmtRate, 0, "0.0 MB/s"],
    [fmtEta, 62, "1m 00s"], [fmtEta, 3700, "1h 2m"], [fmtEta, 0.2, "1s"], [fmtEta, 44, "44s"],
    [fmtEta, 119, "2m 00s"], [fmtEta, 3599, "1h 0m"], [fmtEta, 7170, "2h 0m"], [fmtEta, null, ""], [fmtEta, 93, "1m 35s"],
    [fmtClock, 65.4, "1:05"], [fmtClock, 0, "0:00"], [fmtClock, 600, "10:00"],
    [fmtFree, 412.6, "413 GB"], [fmtFree, 1320.4, "1.3 TB"], [fmtFree, null, "—"],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

const comp = (id, more = {}) => ({ id, name: id.toUpperCase(), artifacts: [], ...more });

test("the plan takes required and wanted components with their requirements, by priority, after what they need", () => {
  const m = {
    components: [
      comp("a", { priority: 90 }), comp("b", { requires: ["a"], priority: 10 }), comp("req", { required: true, priority: 70 }),
      comp("x", { requires: ["y"] }), comp("y", { requires: ["x"] }), comp("ghost-needer", { requires: ["nope"], priority: 5 }),
    ],
  };
  const cases = [
    [["b"], ["req", "a", "b"]],
    [[], ["req"]],
    [["x"], ["req", "x", "y"]],
    [["unknown", "ghost-needer"], ["ghost-needer", "req"]],
  ];
  for (const [wanted, plan] of cases) assert.deepEqual(resolveSelection(m, wanted), plan, JSON.stringify(wanted));

  const chain = { components: Array.from({ length: 40 }, (_, i) => comp(`c${i}`, { requires: i < 39 ? [`c${i + 1}`] : [] })) };
  const planned = resolveSelection(chain, ["c0"]);
  assert.equal(planned.length, 33, "a chain of requirements is followed to 33 levels");
  assert.equal(planned.at(-1), "c0");
});

test("fit and eligibility judge memory, graphics memory, chip and GPU", () => {
  const apple16 = { ramGb: 16, appleGen: 2, appleChip: "Apple M2", gpus: [{ name: "Apple M2 GPU", vramGb: 16 }] };
  const pc8 = { ramGb: 32, gpus: [{ name: "NVIDIA GeForce RTX 3070", vramGb: 8 }] };
  const fitCases = [
    [{ minRamGb: 8 }, { ramGb: 7.6 }, true], [{ minRamGb: 8 }, { ramGb: 7.4 }, false],
    [{ minVramGb: 12 }, apple16, false], [{ minVramGb: 11 }, apple16, true],
    [{ minVramGb: 8 }, pc8, true], [{ minVramGb: 8.5 }, pc8, false], [{ minVramGb: 0.3 }, { ramGb: 8 }, true],
    [{ minVramGb: 0.5 }, { ramGb: 8 }, false],
  ];
  for (const [c, p, want] of fitCases) assert.equal(fits(c, p), want, JSON.stringify([c, p]));

  const elig = (requirements, p) => eligibility({ requirements }, p);
  assert.deepEqual(elig({ appleGenMax: 4, otherwiseSuggest: "mac-m5" }, { ...apple16, appleGen: 5, appleChip: "Apple M5" }),
    { issues: ["This edition is tuned for a different Apple chip than your Apple M5"], ok: false, suggest: "mac-m5" });
  assert.deepEqual(elig({ appleGenMin: 5 }, { ...apple16, appleGen: 5 }), { issues: [], ok: true, suggest: null });
  assert.deepEqual(elig({ minRamGb: 8, gpu: "nvidia" }, { ramGb: 7.4, gpus: [] }).issues,
    ["No NVIDIA GPU detected", "7 GB memory detected; 8 GB is the minimum"]);
  assert.equal(elig({ gpu: "nvidia" }, { ramGb: 128, gpus: [{ name: "NVIDIA GB10" }] }).ok, true);
  assert.equal(elig({ minRamGb: 0 }, { ramGb: 1 }).ok, true, "a requirement of 0 counts as not set");
});

test("pick first takes the first carried artifact, else the first", () => {
  const c = { pick: "first", artifacts: [{ file: "a" }, { file: "b" }] };
  assert.deepEqual(pickArtifacts(c, (_, a) => a.file === "b"), [{ file: "b" }]);
  assert.deepEqual(pickArtifacts(c, () => false), [{ file: "a" }]);
  assert.deepEqual(pickArtifacts({ artifacts: c.artifacts }, () => false).length, 2);
});

// The lane labels: beside their lights as placed by the ring's angle, moved only as far as the
// scene's edges and the other labels need.
const BOUNDS = { left: 444, top: 48, right: 932, bottom: 612 };
const spans = (boxes) => boxes.map(({ left, top }) => [Math.round(left), Math.round(top)]);
const apart = (boxes, gap = 2) => boxes.every((a, i) => boxes.every((b, j) => i === j ||
  Math.min(a.left + a.w, b.left + b.w) + gap <= Math.max(a.left, b.left) + 0.02 ||
  Math.min(a.top + a.h, b.top + b.h) + gap <= Math.max(a.top, b.top) + 0.02));
const inside = (b) => b.left >= BOUNDS.left && b.left + b.w <= BOUNDS.right && b.top >= BOUNDS.top && b.top + b.h <= BOUNDS.bottom + 1e-9;

test("a label sits right of its light unless the light is on the ring's left part, and stays in the scene", () => {
  const label = (x, y, angle) => ({ x, y, angle, d: 20, w: 120, h: 30 });
  const cases = [
    ["right of a light facing right", label(700, 300, 0), [720, 285]],
    ["right just before the turning point cos = -0.2", label(700, 300, Math.acos(-0.2) - 1e-6), [720, 285]],
    ["left just after it", label(700, 300, Math.acos(-0.2) + 1e-6), [560, 285]],
    ["left of a light facing left", label(700, 300, Math.PI), [560, 285]],
    ["across its light when the right edge is near", label(800, 300, 0), [660, 285]],
    ["across its light when the left edge is near", label(520, 300, Math.PI), [540, 285]],
    ["held at the edge when neither side has room", { ...label(560, 300, 0), w: 380 }, [552, 285]],
    ["down from the header", label(700, 50, 0), [720, 48]],
    ["up from the bottom", label(700, 610, 0), [720, 582]],
  ];
  for (const [what, input, want] of cases) {
    const [box] = layoutLabels([input], { bounds: BOUNDS });
    assert.deepEqual(spans([box]), [want], what);
    assert.ok(inside(box), `${what}: inside the scene`);
  }
});

test("labels that would touch are pushed apart vertically, and around the core label, which stays", () => {
  const core = { left: 640, top: 340, w: 100, h: 30 };
  const cases = [
    ["two on one line", [{ x: 700, y: 300, angle: 0 }, { x: 705, y: 305, angle: 0 }], []],
    ["one over the core label", [{ x: 620, y: 355, angle: 0 }], [core]],
    ["seven in one column near the top", Array.from({ length: 7 }, (_, i) => ({ x: 700, y: 60 + i * 4, angle: 0 })), []],
    ["seven around the core label", Array.from({ length: 7 }, (_, i) => ({ x: 640 + (i % 2) * 30, y: 330 + i * 6, angle: 0 })), [core]],
  ];
  for (const [what, lights, fixed] of cases) {
    const input = lights.map((l) => ({ ...l, d: 20, w: 120, h: 34 }));
    const boxes = layoutLabels(input, { bounds: BOUNDS, fixed });
    assert.ok(apart([...boxes, ...fixed]), `${what}: apart ${JSON.stringify(spans(boxes))}`);
    assert.ok(boxes.every(inside), `${what}: inside the scene`);
    assert.ok(boxes.every((b, i) => b.left === input[i].x + 20), `${what}: still beside their lights`);
  }
  const [lone] = layoutLabels([{ x: 700, y: 200, angle: 0, d: 20, w: 120, h: 34 }], { bounds: BOUNDS, fixed: [core] });
  assert.deepEqual(spans([lone]), [[720, 183]], "a label clear of everything is not moved");
});
