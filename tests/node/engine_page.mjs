// Runs the fixture engine page in Node against a running app: reads the page token and the
// runtime port from the meta tags of the page server's index.html, then serves the bridge.
//   node engine_page.mjs http://127.0.0.1:47321/ [--page-id ID]
// Prints "fixture page: polling as <id>" once it polls; ends on SIGTERM or SIGINT.
import { FixtureEngine, readMeta } from "../fixtures/engine-page/engine.mjs";

const args = process.argv.slice(2);
const pageUrl = args[0];
if (!pageUrl) {
  console.error("usage: node engine_page.mjs <page-url> [--page-id ID]");
  process.exit(2);
}
const pageIdAt = args.indexOf("--page-id");
const pageId = pageIdAt >= 0 ? args[pageIdAt + 1] : undefined;

function metaContent(html, name) {
  const tag = html.match(new RegExp(`<meta name="${name}" content="([^"]*)">`));
  if (!tag) return null;
  return tag[1].replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

let html = null;
for (let i = 0; i < 100 && html === null; i++) {
  try {
    const res = await fetch(pageUrl);
    if (res.ok) html = await res.text();
  } catch {
    await new Promise((r) => setTimeout(r, 100));
  }
}
if (html === null) {
  console.error(`fixture page: ${pageUrl} did not answer`);
  process.exit(1);
}
const meta = readMeta((name) => metaContent(html, name));
console.log(`fixture page: token ${meta.token ? "found" : "missing"}, runtime port ${meta.runtimePort}`);
const engine = new FixtureEngine({
  base: new URL(pageUrl).origin, token: meta.token, selftest: meta.selftest, pageId,
  log: (line) => console.log(line),
});
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
await engine.run();
