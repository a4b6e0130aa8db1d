// The dashboard: the server's own figures of the last hour as charts, new samples by the stream.
import { get } from "./api.js";
import { on } from "./events.js";
import { LineChart, plain } from "./chart.js";

const WINDOW_MS = 3600000;
let samples = [];
let charts = null;
let shown = false;

const mebibytes = (v) => (v >= 104857600 ? (v / 1048576).toFixed(0) : (v / 1048576).toFixed(1)) + " MiB";

function build() {
  const box = document.getElementById("dashboard-charts");
  charts = {
    players: new LineChart(box, "Players", plain, WINDOW_MS),
    passes: new LineChart(box, "Passes a second", plain, WINDOW_MS),
    passUs: new LineChart(box, "Pass time (µs, mean)", plain, WINDOW_MS),
    cpu: new LineChart(box, "Process CPU (% of a core)", plain, WINDOW_MS),
    rss: new LineChart(box, "Resident memory", mebibytes, WINDOW_MS),
    lua: new LineChart(box, "Lua time by resource (ms a second)", plain, WINDOW_MS, true),
  };
}

function draw() {
  if (!shown) return;
  if (!charts) build();
  const cutoff = Date.now() - WINDOW_MS;
  samples = samples.filter((s) => s.t > cutoff);
  for (const key of ["players", "passes", "passUs", "cpu", "rss"]) {
    charts[key].set([{ name: key, points: samples.map((s) => [s.t, s[key]]) }]);
  }
  const names = [...new Set(samples.flatMap((s) => Object.keys(s.lua)))].sort();
  charts.lua.set(names.map((name) => ({
    name,
    points: samples.filter((s) => name in s.lua).map((s) => [s.t, s.lua[name]]),
  })));
  const last = samples[samples.length - 1];
  document.getElementById("dashboard-status").textContent = last
    ? samples.length + " samples; last at " + new Date(last.t).toLocaleTimeString()
    : "no sample yet";
  window.dashboardPoints = Object.fromEntries(Object.entries(charts).map(([k, c]) => [k, c.points()]));
}

function add(sample) {
  if (samples.length && sample.seq <= samples[samples.length - 1].seq) return;
  samples.push(sample);
  if (samples.length > 4000) samples = samples.filter((s) => s.t > Date.now() - WINDOW_MS);
  draw();
}

export function setUp() { on("figures", add); }

// Opening the page reads the whole hour; the stream adds to it from there.
export async function refresh() {
  shown = true;
  const { status, body } = await get("/api/figures");
  if (status !== 200) {
    document.getElementById("dashboard-status").textContent = body.error || "cannot read the figures";
    return;
  }
  const newer = samples.filter((s) => s.seq > (body.items.samples.at(-1)?.seq ?? 0));
  samples = body.items.samples.concat(newer);
  draw();
}

export function leave() { shown = false; }
