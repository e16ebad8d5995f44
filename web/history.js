// The last ten minutes as this page saw them: the analog inputs and counters as lines, the
// outputs' on and off times as bars, drawn as SVG by this file. The samples come from the page's
// own polls and are kept in sessionStorage, so a reload of the tab keeps them; a new tab starts
// empty, and the time the page was closed or the server away shows as a gap.
"use strict";

const HISTORY_SPAN_MS = 10 * 60 * 1000;
const HISTORY_KEY = "quarn-history";
// A gap longer than this between two samples breaks the lines.
const HISTORY_GAP_MS = 3000;
const HISTORY_DRAW_MS = 1000;
const HISTORY_SAVE_MS = 2000;
const SVG_NS = "http://www.w3.org/2000/svg";
const LINE_COLOURS = ["#2457c5", "#c2410c"];

// Samples: [time ms, analog 1, analog 2, counter 1, counter 2, outputs bitmask].
let history = loadHistory();
let historyDrawn = 0;
let historySaved = 0;

function loadHistory() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(HISTORY_KEY) || "[]");
    if (!Array.isArray(kept)) return [];
    return kept.filter((s) => Array.isArray(s) && s.length === 6 && s.every((v) => typeof v === "number"));
  } catch (error) {
    return [];
  }
}

function saveHistory(now) {
  if (now - historySaved < HISTORY_SAVE_MS) return;
  historySaved = now;
  try {
    sessionStorage.setItem(HISTORY_KEY, JSON.stringify(history));
  } catch (error) {
    // storage full or refused: the chart still runs from memory
  }
}

// Records a state document of a present board; call once per poll.
function recordHistory(state) {
  if (!state || (state.board && state.board.connected === false)) return;
  const now = Date.now();
  let outputs = 0;
  state.outputs.forEach((output, index) => { if (output.on) outputs |= 1 << index; });
  history.push([now, state.analog_in[0], state.analog_in[1], state.counters[0], state.counters[1], outputs]);
  const oldest = now - HISTORY_SPAN_MS - 60 * 1000;
  let drop = 0;
  while (drop < history.length && history[drop][0] < oldest) ++drop;
  if (drop > 0) history.splice(0, drop);
  saveHistory(now);
  if (now - historyDrawn >= HISTORY_DRAW_MS) {
    historyDrawn = now;
    drawHistory(now);
  }
}

function svgElement(tag, attributes) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

// Runs of samples without a gap, each a list of [x, value] points.
function runs(now, width, column) {
  const result = [];
  let run = [];
  let before = null;
  for (const sample of history) {
    if (sample[0] < now - HISTORY_SPAN_MS) continue;
    if (before !== null && sample[0] - before > HISTORY_GAP_MS && run.length) {
      result.push(run);
      run = [];
    }
    run.push([width * (1 - (now - sample[0]) / HISTORY_SPAN_MS), sample[column]]);
    before = sample[0];
  }
  if (run.length) result.push(run);
  return result;
}

function timeAxis(svg, width, height) {
  for (const [fraction, label] of [[0, "−10 min"], [0.5, "−5 min"], [1, "now"]]) {
    const x = fraction * width;
    svg.append(svgElement("line", { x1: x, x2: x, y1: 0, y2: height, stroke: "#dcdfe3" }));
    const text = svgElement("text", { x: Math.min(Math.max(x, 2), width - 2), y: height - 3, "font-size": 11,
      fill: "#5b6069", "text-anchor": fraction === 0 ? "start" : fraction === 1 ? "end" : "middle" });
    text.textContent = label;
    svg.append(text);
  }
}

// A chart of two lines (columns) from 0 to `top`, with a legend naming them.
function lineChart(now, width, title, columns, names, top) {
  const height = 110;
  const plot = height - 16;
  const svg = svgElement("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img" });
  svg.setAttribute("aria-label", title);
  timeAxis(svg, width, height);
  columns.forEach((column, index) => {
    for (const run of runs(now, width, column)) {
      const points = run.map(([x, v]) => `${x.toFixed(1)},${(plot - (v / top) * (plot - 4)).toFixed(1)}`);
      if (points.length === 1) points.push(points[0]);
      svg.append(svgElement("polyline", { points: points.join(" "), fill: "none",
        stroke: LINE_COLOURS[index], "stroke-width": 2 }));
    }
  });
  const figure = document.createElement("figure");
  const caption = document.createElement("figcaption");
  caption.append(`${title} (0 to ${top}): `);
  names.forEach((name, index) => {
    const key = document.createElement("span");
    key.className = `key key${index + 1}`;
    key.textContent = name;
    caption.append(key, index + 1 < names.length ? " · " : "");
  });
  figure.append(caption, svg);
  return figure;
}

// One lane per output: a bar wherever it was on.
function outputLanes(now, width) {
  const lane = 12;
  const height = 8 * lane + 16;
  const svg = svgElement("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img" });
  svg.setAttribute("aria-label", "Outputs on and off");
  timeAxis(svg, width, height);
  for (let o = 0; o < 8; ++o) {
    const y = o * lane + 2;
    const label = svgElement("text", { x: 2, y: y + 9, "font-size": 10, fill: "#5b6069" });
    label.textContent = String(o + 1);
    svg.append(label);
    for (const run of runs(now, width, 5)) {
      let start = null;
      run.forEach(([x, bits], index) => {
        const on = (bits >> o) & 1;
        if (on && start === null) start = x;
        const last = index === run.length - 1;
        if (start !== null && (!on || last)) {
          const end = on && last ? x : x;
          svg.append(svgElement("rect", { x: start, y, width: Math.max(end - start, 1.5), height: lane - 3,
            fill: "#1f9d3a" }));
          start = null;
        }
      });
    }
  }
  const figure = document.createElement("figure");
  const caption = document.createElement("figcaption");
  caption.textContent = "Outputs 1 to 8: a bar while switched on";
  figure.append(caption, svg);
  return figure;
}

function drawHistory(now = Date.now()) {
  const box = document.getElementById("history");
  if (!box) return;
  const width = Math.max(200, Math.floor(box.clientWidth || 300));
  const counterTop = Math.max(10, ...history.map((s) => Math.max(s[3], s[4])));
  const name = (kind, n, plain) => (typeof lineName === "function" && lastState && lineName(lastState, kind, n)) || plain;
  box.replaceChildren(
    lineChart(now, width, "Analog inputs", [1, 2], [name("analog_in", 1, "Analog 1"), name("analog_in", 2, "Analog 2")], 255),
    lineChart(now, width, "Counters", [3, 4], [name("counters", 1, "Counter 1"), name("counters", 2, "Counter 2")],
      counterTop),
    outputLanes(now, width));
}

window.addEventListener("resize", () => drawHistory());
