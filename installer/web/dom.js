// DOM building. Every text from the manifest, the engine or the user goes in as a text node,
// never as markup, so a component name like "<img onerror=…>" shows as written.

export const $ = (id) => document.getElementById(id);

// h("b", {class: "x"}, "text", otherNode) — attributes are set as attributes (or listeners for
// on* functions), children as text nodes or elements; null and false children are skipped.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (typeof v === "function" && k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k === "style") for (const [p, pv] of Object.entries(v)) el.style.setProperty(p, pv);
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// Replaces an element's content with the given children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Joins parts (texts or nodes, empty ones dropped) with a separator text.
export function joined(parts, sep = " · ") {
  const out = [];
  for (const p of parts) {
    if (p == null || p === false || p === "") continue;
    if (out.length) out.push(sep);
    out.push(p);
  }
  return out;
}
