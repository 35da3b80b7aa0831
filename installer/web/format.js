// Number and time texts of the page. Sizes are decimal (10^3, 10^6, 10^9 bytes).

export function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) {
    const gb = b / 1e9;
    return `${b >= 1e10 ? Math.round(gb) : gb.toFixed(1)} GB`;
  }
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  if (b > 0) return `${Math.max(1, Math.round(b / 1e3))} KB`;
  return "0 MB";
}

export function fmtRate(bytesPerSecond) {
  const b = Number(bytesPerSecond) || 0;
  const mb = b / 1e6;
  return `${b >= 1e8 ? Math.round(mb) : mb.toFixed(1)} MB/s`;
}

const pad2 = (n) => String(n).padStart(2, "0");

// Time left. Seconds round to a multiple of 5; when that reaches 60 the minute carries over.
export function fmtEta(seconds) {
  if (seconds == null || !Number.isFinite(Number(seconds))) return "";
  const s = Math.max(0, Number(seconds));
  if (s < 60) return `${Math.min(59, Math.max(1, Math.round(s)))}s`;
  if (s < 3600) {
    let m = Math.floor(s / 60);
    let rest = Math.round((s - m * 60) / 5) * 5;
    if (rest >= 60) { m += 1; rest = 0; }
    if (m < 60) return `${m}m ${pad2(rest)}s`;
  }
  let h = Math.floor(s / 3600);
  let m = Math.round((s - h * 3600) / 60);
  if (m >= 60) { h += 1; m = 0; }
  return `${h}h ${m}m`;
}

export function fmtClock(seconds) {
  const r = Math.max(0, Math.round(Number(seconds) || 0));
  return `${Math.floor(r / 60)}:${pad2(r % 60)}`;
}

// Free disk space given in decimal GB.
export function fmtFree(gb) {
  if (gb == null || !Number.isFinite(Number(gb))) return "—";
  const g = Number(gb);
  return g >= 1000 ? `${(g / 1000).toFixed(1)} TB` : `${Math.round(g)} GB`;
}

// The cause at the end of a failure text: failures read "<operation> <object>: <cause>", nested
// ones end with the innermost cause ("x.dmg: GET https://…/x.dmg: HTTP 404" -> "HTTP 404").
export function causeOf(message) {
  const text = String(message ?? "");
  const at = text.lastIndexOf(": ");
  return at < 0 ? text : text.slice(at + 2);
}

// The text of a failure, whether it came as a plain string (native commands) or an Error.
export function errText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}
