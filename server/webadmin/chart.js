// A small canvas line chart for the dashboard: time on x (a fixed window ending now), one or more
// series on y from 0 to a rounded maximum, a legend of text. Series names come from scripts, so
// they are drawn as canvas text or set as textContent, never parsed as HTML.
const COLORS = ["#2f6fd0", "#d0542f", "#2f9d5b", "#a03fbf", "#c9a227", "#2fa8b8", "#b83f6e", "#6b6b6b"];

// The top of the y axis: 1, 2, 2.5 or 5 times a power of ten, four steps of it the grid.
function niceMax(value) {
  if (!(value > 0)) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const step of [1, 2, 2.5, 5, 10]) {
    if (value <= step * power) return step * power;
  }
  return 10 * power;
}

function clock(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

// A y label with as many decimals as the grid's step needs.
export function plain(value, step) {
  let digits = 0;
  while (digits < 3 && Math.abs(Math.round(step * 10 ** digits) - step * 10 ** digits) > 1e-9) ++digits;
  return value.toFixed(digits);
}

export class LineChart {
  // `format(value, step)` gives a y label; `windowMs` is the width of the time axis; `legend`
  // shows the series' names even for one series.
  constructor(container, title, format, windowMs, legend = false) {
    this.format = format;
    this.windowMs = windowMs;
    this.alwaysLegend = legend;
    this.series = [];
    this.box = document.createElement("figure");
    this.box.className = "chart";
    const caption = document.createElement("figcaption");
    caption.textContent = title;
    this.canvas = document.createElement("canvas");
    this.legend = document.createElement("div");
    this.legend.className = "legend";
    this.box.append(caption, this.canvas, this.legend);
    container.append(this.box);
    if (window.ResizeObserver) new ResizeObserver(() => this.draw()).observe(this.canvas);
  }

  // series: [{ name, points: [[unixMs, value], ...] }], points oldest first.
  set(series) {
    this.series = series;
    const names = series.map((s) => s.name).join("\n");
    if (names !== this.legendNames) {
      this.legendNames = names;
      this.legend.replaceChildren(...series.map((s, i) => {
        const item = document.createElement("span");
        item.style.borderColor = COLORS[i % COLORS.length];
        item.textContent = s.name;
        return item;
      }));
      this.legend.hidden = series.length < (this.alwaysLegend ? 1 : 2);
    }
    this.draw();
  }

  // The number of points drawn, for the tests.
  points() { return this.series.reduce((sum, s) => sum + s.points.length, 0); }

  draw() {
    const canvas = this.canvas;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (width === 0 || height === 0) return;
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "11px system-ui, sans-serif";
    let top = 0;
    for (const s of this.series) for (const [, v] of s.points) top = Math.max(top, v);
    top = niceMax(top);
    const step = top / 4;
    const left = Math.max(g.measureText(this.format(top, step)).width, 20) + 8;
    const plot = { x: left, y: 6, w: width - left - 8, h: height - 24 };
    const end = Date.now(), start = end - this.windowMs;
    const xOf = (t) => plot.x + ((t - start) / this.windowMs) * plot.w;
    const yOf = (v) => plot.y + plot.h - (v / top) * plot.h;

    g.strokeStyle = "#e3e6ea";
    g.fillStyle = "#4a5560";
    g.lineWidth = 1;
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (let i = 0; i <= 4; ++i) {
      const v = step * i, y = Math.round(yOf(v)) + 0.5;
      g.beginPath(); g.moveTo(plot.x, y); g.lineTo(plot.x + plot.w, y); g.stroke();
      g.fillText(this.format(v, step), plot.x - 4, y);
    }
    g.textAlign = "center";
    g.textBaseline = "top";
    const ticks = plot.w < 300 ? 2 : 4;
    for (let i = 0; i <= ticks; ++i) {
      const t = start + (this.windowMs * i) / ticks;
      g.fillText(clock(t), Math.min(Math.max(xOf(t), plot.x + 14), plot.x + plot.w - 14), plot.y + plot.h + 5);
    }
    g.lineWidth = 1.5;
    g.lineJoin = "round";
    this.series.forEach((s, i) => {
      g.strokeStyle = COLORS[i % COLORS.length];
      g.beginPath();
      let drawing = false;
      for (const [t, v] of s.points) {
        if (t < start) continue;
        const x = xOf(t), y = yOf(v);
        if (drawing) g.lineTo(x, y); else g.moveTo(x, y);
        drawing = true;
      }
      if (s.points.length === 1) g.arc(xOf(s.points[0][0]), yOf(s.points[0][1]), 1.5, 0, 2 * Math.PI);
      g.stroke();
    });
  }
}
