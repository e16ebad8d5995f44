// The board page: polls quarnweb's state document and sends commands through quarnweb.
// No framework; the page needs nothing beyond what quarnweb itself may do.
"use strict";

// Every request carries this header. Only this site's own scripts can send it: another site's
// page would need a CORS preflight, which quarnweb never grants, so quarnweb takes it as a sign
// that the request comes from this page.
const OWN_HEADERS = { "X-Quarn": "1" };

const CGI = "../cgi-bin/quarnweb";
// The page asks again this long after each answer; with the request's own time this keeps a
// change within 300 ms of the moment the server has seen it.
const POLL_MS = 200;
const FETCH_LIMIT_MS = 4000;
// An answer stays this long, unless the state shows its outcome earlier; then it stays at least
// ANSWER_MIN_MS so that it can be read.
const ANSWER_MS = 4000;
const ANSWER_MIN_MS = 1500;
const OUTPUTS = 8;
const TRIGGERS = 8;
const INPUTS = 5;

const byId = (id) => document.getElementById(id);
// Inside another page's frame a click may be the user's on a decoy over it: nothing switches
// from here then.
const FRAMED = window.top !== window.self;
let pollTimer = null;
// The last state document, or null while there is none.
let lastState = null;
// Whether commands can be carried out now: the server answers and the board is there.
let reachable = false;
// Whether the server lets clients set the analog outputs and reset the counters.
let controlsAllowed = true;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Text in pieces that each stay on one line; a line breaks only between them.
function fillUnits(node, parts, separator = " · ") {
  node.replaceChildren();
  parts.forEach((part, index) => {
    if (index > 0) node.append(separator);
    node.append(typeof part === "string" ? element("span", "unit", part) : part);
  });
}

function lampItem(id, name) {
  const item = element("li");
  item.id = id;
  item.append(element("span", "lamp"), element("span", "name", name), element("span", "detail"));
  return item;
}

function buildPage() {
  for (let o = 1; o <= OUTPUTS; ++o) byId("outputs").append(lampItem(`output${o}`, `Output ${o}`));
  for (let i = 1; i <= INPUTS; ++i) byId("inputs").append(lampItem(`input${i}`, `Input ${i}`));
  for (let t = 1; t <= TRIGGERS; ++t) {
    const item = element("li");
    item.id = `trigger${t}`;
    const head = element("p", "head");
    const state = element("span", "state", "off");
    state.id = `trigger-state${t}`;
    head.append(element("span", "name", `Trigger ${t}`), " ", state);
    const button = element("button", "pulse", `Trigger ${t}`);
    button.type = "button";
    button.id = `pulse${t}`;
    button.disabled = true;  // until the first document says that the board is there
    button.addEventListener("click", () => pressTrigger(t));
    const answer = element("p", "answer");
    answer.id = `answer${t}`;
    answer.setAttribute("role", "status");
    answer.setAttribute("aria-live", "polite");
    item.append(head, element("p", "about"), button, answer);
    byId("triggers").append(item);
  }
  for (let n = 1; n <= 2; ++n) {
    const slider = byId(`analog-slider${n}`);
    const number = byId(`analog-number${n}`);
    slider.addEventListener("input", () => { number.value = slider.value; number.dataset.edited = "1"; });
    number.addEventListener("input", () => {
      number.dataset.edited = "1";
      if (analogValue(number.value) !== null) slider.value = number.value;
    });
    // Once the user has been in the box, its value is theirs until they set it.
    for (const event of ["focus", "change"]) number.addEventListener(event, () => { number.dataset.edited = "1"; });
    number.addEventListener("keydown", (event) => { if (event.key === "Enter") setAnalog(n); });
    byId(`analog-set${n}`).addEventListener("click", () => setAnalog(n));
    byId(`reset${n}`).addEventListener("click", () => resetCounter(n));
  }
}

async function fetchWithLimit(url) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_LIMIT_MS);
  try {
    // Same-origin credentials: where the web server asks for a name, the browser's answer goes along.
    return await fetch(url, { cache: "no-store", credentials: "same-origin", headers: OWN_HEADERS,
      signal: abort.signal });
  } finally {
    clearTimeout(timer);
  }
}

// A command could not be carried out while the server or the board is away: every control
// waits for both to be back; the analog and counter controls also for the operator's consent.
function enableControls() {
  const usable = reachable && !FRAMED;
  document.querySelectorAll("#triggers button").forEach((button) => { button.disabled = !usable; });
  document.querySelectorAll(".control").forEach((control) => {
    control.disabled = !usable || !controlsAllowed;
  });
  byId("controls-note").hidden = controlsAllowed;
}

// "ok", "board-away" (the server answers, the board does not) or "server-away" (no document).
// The status is a live region: it is written only when it changes, so that a screen reader
// announces the change and not each poll.
function showStatus(text, condition) {
  const status = byId("status");
  if (status.textContent !== text) status.textContent = text;
  status.classList.toggle("error", condition === "server-away");
  status.classList.toggle("away", condition === "board-away");
  document.body.classList.toggle("stale", condition === "server-away");
  document.body.classList.toggle("board-away", condition === "board-away");
  reachable = condition === "ok";
  enableControls();
}

// The time of a Unix time in ms, with the date when it is not today.
function timeText(ms) {
  const when = new Date(ms);
  return when.toDateString() === new Date().toDateString() ? when.toLocaleTimeString() : when.toLocaleString();
}

// Marks the inputs, analog values and counters as old: readings from `since` (ms), or fresh.
function markReadings(since) {
  const age = byId("readings-age");
  const old = since !== null;
  age.hidden = !old;
  age.textContent = old ? `Old readings, from ${timeText(since)}` : "";
  byId("inputs-section").classList.toggle("old", old);
}

function setLamp(item, on, detailParts) {
  item.classList.toggle("on", on);
  const detail = item.querySelector(".detail");
  fillUnits(detail, detailParts);
  item.setAttribute("aria-label", `${item.querySelector(".name").textContent}: ${on ? "on" : "off"}, ` +
    detail.textContent);
}

// The level at the terminal, secondary to the lamp: the lamp says whether the output is switched
// on, which for an inverted output is the line low.
function lineText(output) {
  return element("span", output.line ? "unit high" : "unit", output.line ? "line high" : "line low");
}

// Whether trigger `t` (1 to 8) holds outputs now. A server that does not say derives it from the
// outputs' owners.
function triggerOn(state, t) {
  const trigger = state.triggers[t - 1];
  if (typeof trigger.on === "boolean") return trigger.on;
  return state.outputs.some((output) => output.trigger === t);
}

function secondsText(ms) {
  return `${(ms / 1000).toFixed(1)} s left`;
}

// How long a trigger's outputs stay on, in pieces that each stay on one line.
function timingParts(state, trigger) {
  if (trigger.mode === "trigger") return [`pulse ${trigger.time_ms} ms`];
  if (trigger.mode === "none") return ["stays on until released"];
  const times = trigger.outputs.map((o) => state.outputs[o - 1].time_ms);
  if (times.length === 0) return ["outputs' own pulse"];
  if (times.every((ms) => ms === times[0])) return ["outputs' own pulse", `${times[0]} ms`];
  return ["outputs' own pulse"].concat(trigger.outputs.map((o, i) => `output ${o}: ${times[i]} ms`));
}

function showTrigger(state, t) {
  const trigger = state.triggers[t - 1];
  const on = triggerOn(state, t);
  const item = byId(`trigger${t}`);
  item.classList.toggle("running", on);
  // A long list of outputs may wrap between its numbers.
  const drives = element("span", "", trigger.outputs.length === 0 ? "no outputs"
    : `output${trigger.outputs.length > 1 ? "s" : ""} ${trigger.outputs.join(", ")}`);
  fillUnits(item.querySelector(".about"), [drives, ...timingParts(state, trigger)]);
  let stateText = "off";
  if (on) {
    stateText = typeof trigger.left_ms === "number" ? `on · ${secondsText(trigger.left_ms)}`
      : trigger.mode === "none" || "left_ms" in trigger ? "on · until released" : "on";
  }
  byId(`trigger-state${t}`).textContent = stateText;
  const button = byId(`pulse${t}`);
  button.textContent = on ? `Release ${t}` : `Trigger ${t}`;
  button.classList.toggle("pulse", !on);
  button.classList.toggle("release", on);
}

function showState(state) {
  lastState = state;
  state.outputs.forEach((output, index) => {
    const parts = [lineText(output), `group ${output.group}`];
    if (output.inverted) parts.push("inverted");
    parts.push(output.trigger === null ? "free" : `trigger ${output.trigger}`);
    setLamp(byId(`output${index + 1}`), output.on, parts);
  });
  state.inputs.forEach((on, index) => setLamp(byId(`input${index + 1}`), on, [on ? "high" : "low"]));
  state.analog_in.forEach((value, index) => {
    byId(`analog${index + 1}`).value = value;
    byId(`analog${index + 1}-value`).textContent = value;
  });
  byId("counter1").textContent = state.counters[0];
  byId("counter2").textContent = state.counters[1];
  state.analog_out.forEach((value, index) => {
    byId(`analog-out${index + 1}`).textContent = value;
    // The new value starts from the output's own until the user changes it.
    const number = byId(`analog-number${index + 1}`);
    if (!number.dataset.edited && document.activeElement !== number) {
      number.value = value;
      byId(`analog-slider${index + 1}`).value = value;
    }
  });
  byId("hits").textContent = state.hits;
  byId("address").textContent = state.address;
  for (let t = 1; t <= TRIGGERS; ++t) showTrigger(state, t);
  controlsAllowed = state.client_controls !== false;
  showNames(state);
  showRules(state);
  settleAnswers(state);
  // For the page's other parts (the logbook).
  document.dispatchEvent(new CustomEvent("quarn-state", { detail: state }));
}

// Answers shown now, by element id: when each goes, and what state shows its outcome.
const answers = new Map();

function clearAnswer(id) {
  const entry = answers.get(id);
  if (entry) clearTimeout(entry.timer);
  answers.delete(id);
  const answer = byId(id);
  answer.textContent = "";
  answer.className = "answer";
}

// Shows `text` in the answer `id` for ANSWER_MS; `outcome(state)`, when given, tells from a state
// document that what the answer reports has happened, and the answer may go then.
function showAnswer(id, text, ok, outcome) {
  clearAnswer(id);
  const answer = byId(id);
  answer.textContent = text;
  answer.classList.add(ok ? "ok" : "failed");
  answers.set(id, { timer: setTimeout(() => clearAnswer(id), ANSWER_MS), shownAt: Date.now(), outcome, seen: false });
}

function showSending(id, text) {
  clearAnswer(id);
  byId(id).textContent = text;
}

function settleAnswers(state) {
  for (const [id, entry] of answers) {
    if (entry.outcome && entry.outcome(state)) entry.seen = true;
    if (entry.seen) {
      const left = entry.shownAt + ANSWER_MIN_MS - Date.now();
      clearTimeout(entry.timer);
      entry.timer = setTimeout(() => clearAnswer(id), Math.max(0, left));
    }
  }
}

// When the readings shown were taken: the last document's time, or the time the board left.
let readingsAt = null;

// The reason a state request failed: the error document's text, a refusal page's, or the status.
async function failureReason(response) {
  const text = await response.text().catch(() => "");
  try {
    const body = JSON.parse(text);
    if (body && body.error) return body.error;
  } catch (error) {
    // not JSON: a web server's or quarnweb's HTML page
  }
  return answerText(text) || `HTTP ${response.status}`;
}

async function poll() {
  clearTimeout(pollTimer);
  try {
    const response = await fetchWithLimit(`${CGI}?state`);
    const body = response.ok ? await response.clone().json().catch(() => null) : null;
    if (!body || !body.outputs) {
      const reason = await failureReason(response);
      const what = response.status === 403 ? "The web server refuses this page's requests"
        : "The board server cannot be reached";
      showStatus(`${what} (${reason}). Retrying…`, "server-away");
      markReadings(readingsAt);
    } else {
      showState(body);
      if (body.board && body.board.connected === false) {
        showStatus(`Board ${body.address} is not connected (since ${timeText(body.board.since)}); ` +
          "nothing can be switched until it is back. Retrying…", "board-away");
        readingsAt = body.board.since;
        markReadings(readingsAt);
      } else {
        recordHistory(body);
        showStatus(`Connected to board ${body.address}`, "ok");
        byId("updated").textContent = `updated ${new Date().toLocaleTimeString()}`;
        readingsAt = Date.now();
        markReadings(null);
      }
    }
  } catch (error) {
    showStatus("The web server cannot be reached. Retrying…", "server-away");
    markReadings(readingsAt);
  }
  if (!document.hidden) pollTimer = setTimeout(poll, POLL_MS);
}

const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", "#39": "'", nbsp: " " };

// quarnweb answers with a small HTML page; its one table cell holds "OKAY ..." or the error's text.
// Read as text, not parsed into a document: the page's style attributes would each be reported
// as a breach of this page's content policy. A web server's own page gives its text.
function answerText(html) {
  const cell = /<td[^>]*>([\s\S]*?)<\/td>/i.exec(html);
  const text = (cell ? cell[1] : html.replace(/<(head|title|style|script)[^>]*>[\s\S]*?<\/\1>/gi, ""))
    .replace(/<[^>]*>/g, " ");
  return text.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (whole, name) => ENTITIES[name])
    .replace(/\s+/g, " ").trim();
}

// Sends `query` to quarnweb and shows its answer in `answerId`; `outcome` as for showAnswer.
async function sendCommand(answerId, query, outcome) {
  if (FRAMED) return;
  showSending(answerId, `Sending ${query.replaceAll("+", " ")}…`);
  try {
    const response = await fetchWithLimit(`${CGI}?${query}`);
    // 401: the web server wants a name and password the browser did not give (or not a valid one).
    const text = response.status === 401 ? "NOT ALLOWED TO SWITCH without a valid name and password"
      : answerText(await response.text());
    const ok = response.ok && text.startsWith("OKAY");
    showAnswer(answerId, text || `HTTP ${response.status}`, ok, ok ? outcome : undefined);
  } catch (error) {
    showAnswer(answerId, "The web server cannot be reached", false);
  }
  poll();
}

// A trigger's button switches it on, or releases it while it holds outputs (its number * 10).
function pressTrigger(t) {
  const running = lastState !== null && triggerOn(lastState, t);
  if (running) sendCommand(`answer${t}`, String(t * 10), (state) => !triggerOn(state, t));
  else sendCommand(`answer${t}`, String(t), (state) => triggerOn(state, t));
}

// The value typed for an analog output: a whole number from 0 to 255, else null.
function analogValue(text) {
  return /^\d{1,3}$/.test(text.trim()) && Number(text) <= 255 ? Number(text) : null;
}

function setAnalog(n) {
  if (byId(`analog-set${n}`).disabled) return;
  const value = analogValue(byId(`analog-number${n}`).value);
  if (value === null) {
    showAnswer(`analog-answer${n}`, "A whole number from 0 to 255", false);
    return;
  }
  delete byId(`analog-number${n}`).dataset.edited;
  sendCommand(`analog-answer${n}`, `analog+${n}+${value}`, (state) => state.analog_out[n - 1] === value);
}

function resetCounter(n) {
  sendCommand(`reset-answer${n}`, `reset+${n}`, (state) => state.counters[n - 1] === 0);
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden) poll();
});

buildPage();
byId("framed").hidden = !FRAMED;
poll();
