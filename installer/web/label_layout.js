// Where the lane labels go. Each label sits beside its light (right of it when cos(angle) ≥ −0.2,
// else left of it, `d` px away, vertically centred) and is moved only as far as it must be to
// stay inside the scene and apart from the other labels and the fixed boxes (the core label):
// across to the other side of its light when it would pass a side edge, then up or down.
// A pure function of numbers, so the page and its tests run the same code.
// Pairwise pushes spread crowded labels evenly; a last pass from the top makes sure that no two
// boxes touch.

const ROUNDS = 60;

const overlapX = (a, b, gap) => Math.min(a.left + a.w, b.left + b.w) + gap - Math.max(a.left, b.left);
const overlapY = (a, b, gap) => Math.min(a.top + a.h, b.top + b.h) + gap - Math.max(a.top, b.top);

// labels: [{x, y, angle, d, w, h}]; fixed: [{left, top, w, h}]; bounds: {left, top, right, bottom}.
// Answers one box {left, top, w, h} per label, in the same order.
export function layoutLabels(labels, { bounds, fixed = [], gap = 2 }) {
  const boxes = labels.map(({ x, y, angle, d, w, h }) => {
    let left = Math.cos(angle) >= -0.2 ? x + d : x - d - w;
    if (left + w > bounds.right) left = x - d - w >= bounds.left ? x - d - w : bounds.right - w;
    if (left < bounds.left) left = x + d + w <= bounds.right ? x + d : bounds.left;
    return { left, top: y - h / 2, w, h, want: y - h / 2 };
  });
  const clampY = (b) => {
    b.top = Math.min(Math.max(b.top, bounds.top), bounds.bottom - b.h);
  };
  boxes.forEach(clampY);
  const push = (box, by) => {
    const before = box.top;
    box.top += by;
    clampY(box);
    return box.top - before;
  };

  // Pairwise pushes, the upper box up and the lower one down (a fixed box does not move), until
  // no two boxes touch. Ties keep the order the labels would have without the push.
  const all = [...boxes, ...fixed.map((f) => ({ ...f, fixed: true, want: f.top }))];
  for (let round = 0; round < ROUNDS; round++) {
    let moved = false;
    for (let i = 0; i < all.length; i++) {
      for (let j = i + 1; j < all.length; j++) {
        const a = all[i];
        const b = all[j];
        if (a.fixed && b.fixed) continue;
        if (overlapX(a, b, gap) <= 0) continue;
        const over = overlapY(a, b, gap);
        if (over <= 0.01) continue;
        const aUpper = a.top + a.h / 2 < b.top + b.h / 2 ||
          (a.top + a.h / 2 === b.top + b.h / 2 && a.want <= b.want);
        const [up, down] = aUpper ? [a, b] : [b, a];
        // Half each; a fixed box, or one held by an edge, hands its share to the other.
        let rest = over;
        if (!up.fixed) rest += push(up, -(down.fixed ? rest : rest / 2));
        if (!down.fixed) rest -= push(down, rest);
        if (rest > 0 && !up.fixed) push(up, -rest);
        moved = true;
      }
    }
    if (!moved) break;
  }
  settle(boxes, fixed, bounds, gap);
  return boxes.map(({ left, top, w, h }) => ({ left, top, w, h }));
}

// What the pushes leave (a long chain converges slowly): each box, from the top, takes the free
// place nearest to where it is, beside the boxes already placed.
function settle(boxes, fixed, bounds, gap) {
  const placed = [...fixed];
  for (const b of [...boxes].sort((x, y) => x.top - y.top)) {
    const near = placed.filter((p) => overlapX(b, p, gap) > 0);
    const free = (top) => top >= bounds.top - 1e-6 && top + b.h <= bounds.bottom + 1e-6 &&
      near.every((p) => overlapY({ top, h: b.h }, p, gap) <= 1e-6);
    let best = null;
    for (const top of [b.top, ...near.flatMap((p) => [p.top - gap - b.h, p.top + p.h + gap])]) {
      if (free(top) && (best === null || Math.abs(top - b.top) < Math.abs(best - b.top))) best = top;
    }
    if (best !== null) b.top = best;
    placed.push(b);
  }
}
