// Text contrast from computed styles, run in the page: every shown text (placeholders included)
// against the background it stands on, which is the page's own colour under every ancestor's
// background colour (and the stops of a gradient). A text's colour is blended in with its alpha
// and the opacity of its ancestors. Decorative text (aria-hidden) and disabled controls are left
// out, as the contrast rule leaves them out. Answers the texts under the limit and the lowest
// ratio seen.

function contrastReport({ normal = 4.5, large = 3 }) {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = ([r, g, b, a], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a)];
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const page = parse(getComputedStyle(document.body).backgroundColor) || [5, 6, 10, 1];

  // The backgrounds an element's text may stand on, composited from the page down.
  const backgrounds = (el) => {
    const chain = [];
    for (let a = el; a; a = a.parentElement) chain.unshift(a);
    let under = [page.slice(0, 3)];
    for (const a of chain) {
      const cs = getComputedStyle(a);
      const stops = [...cs.backgroundImage.matchAll(/rgba?\([^)]+\)/g)].map((m) => parse(m[0]));
      if (stops.length) under = stops.flatMap((s) => under.map((u) => over(s, u)));
      const color = parse(cs.backgroundColor);
      if (color && color[3] > 0) under = under.map((u) => over(color, u));
    }
    return under;
  };
  const opacity = (el) => {
    let o = 1;
    for (let a = el; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
    return o;
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible" &&
    !el.closest("[aria-hidden='true'], :disabled, [inert]");

  const faults = [];
  let lowest = null;
  const judge = (el, color, what) => {
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const bold = Number(cs.fontWeight) >= 700;
    const limit = size >= 24 || (bold && size >= 18.66) ? large : normal;
    const fg = parse(color);
    fg[3] *= opacity(el);
    let worst = Infinity;
    for (const bg of backgrounds(el)) worst = Math.min(worst, ratio(over(fg, bg), bg));
    const text = what.replace(/\s+/g, " ").trim().slice(0, 50);
    if (!lowest || worst < lowest.ratio) lowest = { ratio: Math.round(worst * 100) / 100, text };
    if (worst < limit) faults.push(`"${text}" is ${worst.toFixed(2)}:1 (${color} at ${size}px), under ${limit}:1`);
  };
  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el)) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()).map((n) => n.textContent).join(" ");
    if (own) judge(el, getComputedStyle(el).color, own);
    if ((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && el.placeholder && !el.value) {
      judge(el, getComputedStyle(el, "::placeholder").color, `placeholder ${el.placeholder}`);
    }
  }
  return { faults, lowest };
}

export const contrast = (page, limits = {}) => page.evaluate(contrastReport, limits);
