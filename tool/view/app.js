// wqftool view's page: a uPlot panel per channel on one UTC time axis. The
// window (from, to: seconds since 1970) is in the URL; each change asks the
// server for the window at the panels' pixel width and gets, per pixel
// column, each channel's minimum and maximum (or the samples themselves
// when there are no more than pixels), drawn as a band; missing columns are
// nulls, which break the line.
"use strict";

const $ = (id) => document.getElementById(id);
const stroke = "#1f4f9c";
let info = null;          // /api/info
let from = 0, to = 0;     // the window
let channels = [];        // the names shown
let plots = [];
let shown = null;         // the last /api/window answer drawn
let asked = 0;            // the number of the last request
let fixedY = null;        // per plot [min, max] while "fixed y" is on
let panning = null;       // {x, from, to} while Shift+drag pans
let timer = 0;
let flagList = [];        // /api/flags: {id, from, to, channels, reason, comment}
let editToken = null;     // with --allow-edit: from the address view printed (#edit=TOKEN)
let altDrag = false;      // the drag under way began with Alt: it flags instead of zooming
const flagFill = "rgba(230,120,0,0.28)";

function iso(t) {
  const s = new Date(Math.round(t * 1000)).toISOString();
  return s.endsWith(".000Z") ? s.slice(0, 19) + "Z" : s;
}

function parseTime(s) {
  if (!s) return null;
  const ms = Date.parse(/(Z|[+-]\d\d:?\d\d)$/.test(s) ? s : s + "Z");
  return Number.isFinite(ms) ? ms / 1000 : null;
}

// Axis labels in ISO 8601 UTC, as the static plot has them: the time of
// every tick, and the date under the first and wherever it changes; ticks
// that all fall on midnights are their dates.
function timeLabels(u, splits) {
  const span = (u.scales.x.max - u.scales.x.min) || 1;
  const midnights = splits.length > 0 && splits.every((t) => Math.abs(t - Math.round(t / 86400) * 86400) < 1e-3);
  let last = "";
  return splits.map((t) => {
    const s = iso(t);
    const day = s.slice(0, 10), clock = span < 120 ? s.slice(11, 19) : s.slice(11, 16);
    if (midnights) return day;
    const label = day === last ? clock : clock + "\n" + day;
    last = day;
    return label;
  });
}

function panelHeight() {
  return Math.max(110, Math.floor((window.innerHeight - 190) / Math.max(channels.length, 1)));
}

function panelWidth() {
  return Math.max(300, $("panels").clientWidth - 4);   // no horizontal scroll bar
}

function makePlots() {
  $("panels").textContent = "";
  plots = channels.map((name, i) => {
    const unit = (info.channels.find((c) => c.name === name) || {}).unit || "";
    const bottom = i === channels.length - 1;   // one time axis, under the last panel
    const box = document.createElement("div");
    box.className = "panel";
    $("panels").appendChild(box);
    const opts = {
      width: panelWidth(),
      height: panelHeight(),
      title: unit ? `${name} [${unit}]` : name,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), "Etc/UTC"),
      scales: {
        x: { time: true },
        y: { range: (u, lo, hi) => (fixedY && fixedY[i]) || autoRange(lo, hi) },
      },
      axes: [
        bottom ? { values: timeLabels, space: 90, size: 44 } : { values: timeLabels, space: 90, size: 4, ticks: { show: false },
                                                                  font: "1px sans-serif", stroke: "transparent" },
        { label: unit || name, size: 78 },
      ],
      padding: [8, 48, 0, 0],   // room for the last time label
      series: [
        {},
        { label: name + " min", stroke, width: 1, spanGaps: false, points: { show: false } },
        { label: name + " max", stroke, width: 1, spanGaps: false, points: { show: false } },
      ],
      // The range of each pixel column, filled: a band, not two lines.
      bands: [{ series: [2, 1], fill: stroke }],
      legend: { show: false },
      cursor: {
        sync: { key: "wqf" },
        drag: { x: true, y: false, setScale: false },
        bind: { dblclick: () => null },
      },
      hooks: {
        setSelect: [(u) => {
          const w = u.select.width;
          const a = u.posToVal(u.select.left, "x"), b = u.posToVal(u.select.left + w, "x");
          if (w > 4 && !panning && altDrag && editToken) flagWindow(a, b);
          else if (w > 4 && !panning) setWindow(a, b);
          u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
        }],
        setCursor: [(u) => readout(u)],
        draw: [(u) => drawFlags(u, name)],
      },
    };
    const u = new uPlot(opts, [[], [], []], box);
    bindPanel(u);
    return u;
  });
}

function autoRange(lo, hi) {
  if (lo == null || hi == null) return [0, 1];
  if (hi - lo < 1e-9 * Math.max(1, Math.abs(hi))) return [lo - 0.5, hi + 0.5];
  const pad = (hi - lo) * 0.05;
  return [lo - pad, hi + pad];
}

function bindPanel(u) {
  const over = u.over;
  over.addEventListener("wheel", (e) => {
    e.preventDefault();
    const t = u.posToVal(e.offsetX, "x");
    const f = e.deltaY > 0 ? 1.5 : 1 / 1.5;
    setWindow(t - (t - from) * f, t + (to - t) * f);
  }, { passive: false });
  over.addEventListener("mousedown", (e) => {
    altDrag = e.altKey;
    if (e.shiftKey) panning = { x: e.clientX, from, to, width: over.clientWidth };
  });
  window.addEventListener("mousemove", (e) => {
    if (!panning) return;
    const dt = (panning.x - e.clientX) / panning.width * (panning.to - panning.from);
    setWindow(panning.from + dt, panning.to + dt);
  });
  window.addEventListener("mouseup", () => { setTimeout(() => { panning = null; }, 0); });
  over.addEventListener("dblclick", () => {
    const mid = (from + to) / 2, half = (to - from) * 2;
    setWindow(mid - half, mid + half);
  });
}

function setWindow(a, b) {
  const whole = info.last - info.first;
  const least = Math.max(2 * info.sampling, 1e-3);
  let span = Math.min(Math.max(b - a, least), whole * 1.1 + least);
  let mid = (a + b) / 2;
  mid = Math.min(Math.max(mid, info.first - 0.05 * span), info.last + 0.05 * span);
  from = mid - span / 2;
  to = mid + span / 2;
  if (span >= whole) { from = info.first - (span - whole) / 2; to = info.last + (span - whole) / 2; }
  showWindow();
  clearTimeout(timer);
  timer = setTimeout(load, 25);
}

function showWindow() {
  $("window").textContent = `${iso(from)} to ${iso(to)}`;
  const q = `from=${encodeURIComponent(iso(from))}&to=${encodeURIComponent(iso(to))}&channels=${encodeURIComponent(channels.join(","))}`;
  history.replaceState(null, "", "?" + q);
  const ask = `from=${from}&to=${to}&channels=${encodeURIComponent(channels.join(","))}`;
  // A format whose files hold so many UTC days is offered for windows within them.
  const days = Math.floor((to - 1e-6) / 86400) - Math.floor(from / 86400) + 1;
  for (const f of info.exports) {
    const link = $("export-" + f.format);
    link.href = `/api/export?format=${f.format}&${ask}`;
    const fits = !f.days || days <= f.days;
    link.classList.toggle("disabled", !fits);
    link.title = fits ? "" : `${f.label} files hold ${f.days === 1 ? "a UTC day" : f.days + " UTC days"}: choose a shorter window`;
  }
  drawCoverage();
}

async function load() {
  const id = ++asked;
  const width = Math.max(1, Math.round(plots[0].bbox.width / devicePixelRatio));
  const url = `/api/window?from=${from}&to=${to}&width=${width}&channels=${encodeURIComponent(channels.join(","))}`;
  let answer;
  try {
    const r = await fetch(url);
    if (!r.ok) throw new Error(await r.text());
    answer = await r.json();
  } catch (e) {
    $("readout").textContent = "cannot read the window: " + e.message;
    return;
  }
  if (id !== asked) return;   // a later window is on its way
  shown = answer;
  answer.channels.forEach((c, i) => {
    const lo = answer.mode === "samples" ? c.values : c.min, hi = answer.mode === "samples" ? c.values : c.max;
    const u = plots[i];
    u.batch(() => {
      u.setData([answer.times, lo, hi], false);
      u.setScale("x", { min: from, max: to });
    });
  });
  document.body.dataset.loaded = String(id);
}

// The flags over a channel's panel: a shaded band from the first flagged
// instant to one sampling after the last.
function drawFlags(u, name) {
  const g = u.ctx, top = u.bbox.top, height = u.bbox.height;
  g.save();
  g.fillStyle = flagFill;
  for (const f of flagList) {
    if (f.channels.length && !f.channels.includes(name)) continue;
    if (f.to + info.sampling < from || f.from > to) continue;
    const x0 = Math.max(u.valToPos(f.from, "x", true), u.bbox.left);
    const x1 = Math.min(u.valToPos(f.to + info.sampling, "x", true), u.bbox.left + u.bbox.width);
    g.fillRect(x0, top, Math.max(x1 - x0, 2), height);
  }
  g.restore();
}

function flagsAt(t) {
  return flagList.filter((f) => f.from <= t && t < f.to + info.sampling);
}

async function loadFlags() {
  try {
    const r = await fetch("/api/flags");
    if (!r.ok) throw new Error(await r.text());
    const answer = await r.json();
    flagList = answer.flags;
    if (editToken && answer.editable && !$("flag-reason").options.length)
      for (const reason of answer.reasons) $("flag-reason").append(new Option(reason, reason));
    $("flagging").hidden = !(editToken && answer.editable);
  } catch (e) {
    $("readout").textContent = "cannot read the flags: " + e.message;
  }
  plots.forEach((u) => u.redraw());
  document.body.dataset.flags = String(flagList.length);
}

async function flagWindow(a, b) {
  const body = { from: a, to: b, reason: $("flag-reason").value || "other", comment: $("flag-comment").value };
  try {
    const r = await fetch("/api/flags", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Wqf-Token": editToken },
      body: JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(text);
    $("readout").textContent = `flagged ${iso(a)} to ${iso(b)} (${body.reason}): ${JSON.parse(text).id}`;
  } catch (e) {
    $("readout").textContent = "cannot flag: " + e.message;
  }
  await loadFlags();
}

function readout(u) {
  const i = u.cursor.idx;
  if (!shown || i == null || i >= shown.times.length) return;
  const parts = [iso(shown.times[i])];
  for (const f of flagsAt(shown.times[i]))
    parts.push(`flagged ${f.channels.length ? f.channels.join(",") : "all"}: ${f.reason}${f.comment ? " (" + f.comment + ")" : ""}`);
  for (const c of shown.channels) {
    if (shown.mode === "samples") parts.push(`${c.name} ${c.values[i] == null ? "missing" : c.values[i]}`);
    else if (c.min[i] == null) parts.push(`${c.name} missing`);
    else parts.push(c.min[i] === c.max[i] ? `${c.name} ${c.min[i]}` : `${c.name} ${c.min[i]} … ${c.max[i]}`);
  }
  $("readout").textContent = parts.join("   ");
}

// The share of a day's samples some channel holds, as a colour: green for
// a complete day, through yellow to red for a day of missing samples only.
function shareColour(share) {
  if (share >= 0.9995) return "rgb(40,150,60)";
  if (share <= 0) return "rgb(200,30,30)";
  const r = Math.round(230 - 60 * share), g = Math.round(120 + 80 * share);
  return `rgb(${r},${g},40)`;
}

function drawCoverage() {
  const canvas = $("coverage");
  const w = canvas.clientWidth, h = 18, dpr = devicePixelRatio;
  canvas.width = w * dpr;
  canvas.height = h * dpr;
  const g = canvas.getContext("2d");
  g.scale(dpr, dpr);
  g.fillStyle = "#ddd";
  g.fillRect(0, 0, w, h);
  const span = Math.max(info.last - info.first, 1);
  const x = (t) => (t - info.first) / span * w;
  for (const [day, share] of info.days) {
    g.fillStyle = shareColour(share);
    g.fillRect(x(day), 2, Math.max(1, x(day + 86400) - x(day)), h - 4);
  }
  g.strokeStyle = "#000";
  g.lineWidth = 2;
  g.strokeRect(x(from), 1, Math.max(2, x(to) - x(from)), h - 2);
}

function drawLegend() {
  $("legend").textContent = "";
  for (const [share, text] of [[1, "complete"], [0.5, "partly held"], [0, "missing"]]) {
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = shareColour(share);
    item.append(swatch, text);
    $("legend").appendChild(item);
  }
}

function bind() {
  document.querySelectorAll("#controls button[data-span]").forEach((b) => b.addEventListener("click", () => {
    if (b.dataset.span === "all") return setWindow(info.first, info.last);
    const s = Number(b.dataset.span), mid = (from + to) / 2;
    setWindow(mid - s / 2, mid + s / 2);
  }));
  $("fixed").addEventListener("change", (e) => {
    fixedY = e.target.checked ? plots.map((u) => [u.scales.y.min, u.scales.y.max]) : null;
    plots.forEach((u) => u.redraw());
  });
  document.addEventListener("keydown", (e) => {
    const s = to - from;
    if (e.key === "ArrowLeft") setWindow(from - s / 5, to - s / 5);
    else if (e.key === "ArrowRight") setWindow(from + s / 5, to + s / 5);
    else if (e.key === "ArrowUp") setWindow(from + s / 4, to - s / 4);
    else if (e.key === "ArrowDown") setWindow(from - s / 2, to + s / 2);
    else return;
    e.preventDefault();
  });
  $("flag-window").addEventListener("click", () => flagWindow(Math.max(from, info.first), Math.min(to, info.last)));
  $("coverage").addEventListener("click", (e) => {
    const t = info.first + e.offsetX / $("coverage").clientWidth * (info.last - info.first);
    const day = Math.floor(t / 86400) * 86400;
    setWindow(day, day + 86400);
  });
  window.addEventListener("resize", () => {
    plots.forEach((u) => u.setSize({ width: panelWidth(), height: panelHeight() }));
    showWindow();
    load();
  });
}

async function start() {
  // The edit token comes once, in the address; the page keeps it for this tab.
  const edit = /(?:^#|&)edit=([0-9a-f]+)/.exec(location.hash);
  if (edit) sessionStorage.setItem("wqf-edit", edit[1]);
  editToken = sessionStorage.getItem("wqf-edit");
  info = await (await fetch("/api/info")).json();
  // The station once, and the series' span.
  const name = info.station + "  " + iso(info.first).slice(0, 10) + " to " + iso(info.last).slice(0, 10);
  $("title").textContent = name;
  $("title").title = info.title;
  document.title = name + " - wqftool view";
  for (const f of info.exports) {
    const link = document.createElement("a");
    link.id = "export-" + f.format;
    link.download = "";
    link.textContent = f.label;
    $("exports").append(link, " ");
  }
  drawLegend();
  const q = new URLSearchParams(location.search);
  const names = info.channels.map((c) => c.name);
  channels = (q.get("channels") || "").split(",").filter((n) => names.includes(n));
  if (!channels.length) channels = names;
  from = parseTime(q.get("from"));
  to = parseTime(q.get("to"));
  if (from == null || to == null || !(from < to)) { from = info.first; to = info.last; }
  makePlots();
  bind();
  showWindow();
  await loadFlags();
  await load();
}

start();
