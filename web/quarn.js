// The board page: polls quarnweb's state document and sends trigger numbers through quarnweb.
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
const OUTPUTS = 8;
const TRIGGERS = 8;
const INPUTS = 5;

const byId = (id) => document.getElementById(id);
let pollTimer = null;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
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
    const pulse = element("button", "pulse", `Trigger ${t}`);
    pulse.type = "button";
    pulse.id = `pulse${t}`;
    pulse.disabled = true;  // until the first document says that the board is there
    pulse.addEventListener("click", () => sendCommand(t, String(t)));
    const release = element("button", "release", `Release ${t}`);
    release.type = "button";
    release.id = `release${t}`;
    release.disabled = true;
    release.addEventListener("click", () => sendCommand(t, String(t * 10)));
    const answer = element("p", "answer");
    answer.id = `answer${t}`;
    answer.setAttribute("role", "status");
    answer.setAttribute("aria-live", "polite");
    item.append(pulse, release, element("p", "about"), answer);
    byId("triggers").append(item);
  }
}

async function fetchWithLimit(url) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_LIMIT_MS);
  try {
    return await fetch(url, { cache: "no-store", headers: OWN_HEADERS, signal: abort.signal });
  } finally {
    clearTimeout(timer);
  }
}

// "ok", "board-away" (the server answers, the board does not) or "server-away" (no document).
function showStatus(text, condition) {
  const status = byId("status");
  status.textContent = text;
  status.classList.toggle("error", condition === "server-away");
  status.classList.toggle("away", condition === "board-away");
  document.body.classList.toggle("stale", condition === "server-away");
  document.body.classList.toggle("board-away", condition === "board-away");
  // A command could not be carried out either way: the buttons wait for both to be back.
  document.querySelectorAll("#triggers button").forEach((button) => {
    button.disabled = condition !== "ok";
  });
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
  detail.replaceChildren();
  detailParts.forEach((part, index) => {
    if (index > 0) detail.append(" · ");
    detail.append(part);
  });
  item.setAttribute("aria-label", `${item.querySelector(".name").textContent}: ${on ? "on" : "off"}, ` +
    detail.textContent);
}

function lineText(output) {
  const text = element("span", output.line ? "high" : "", output.line ? "line high" : "line low");
  return text;
}

function showState(state) {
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
  byId("analog-out1").textContent = state.analog_out[0];
  byId("analog-out2").textContent = state.analog_out[1];
  byId("hits").textContent = state.hits;
  byId("address").textContent = state.address;
  state.triggers.forEach((trigger, index) => {
    const drives = trigger.outputs.length ? `outputs ${trigger.outputs.join(", ")}` : "no outputs";
    const timing = trigger.mode === "trigger" ? `pulse ${trigger.time_ms} ms`
      : trigger.mode === "outputs" ? "outputs' own pulse" : "stays on";
    byId(`trigger${index + 1}`).querySelector(".about").textContent = `${drives}; ${timing}`;
  });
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
        showStatus(`Connected to board ${body.address}; updated ${new Date().toLocaleTimeString()}`, "ok");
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

// quarnweb answers with a small HTML page; its one table cell holds "OKAY n" or the error's text.
function answerText(html) {
  const page = new DOMParser().parseFromString(html, "text/html");
  const cell = page.querySelector("td");
  return (cell ? cell.textContent : page.body.textContent).trim();
}

async function sendCommand(trigger, number) {
  const answer = byId(`answer${trigger}`);
  answer.className = "answer";
  answer.textContent = `Sending ${number}…`;
  try {
    const response = await fetchWithLimit(`${CGI}?${number}`);
    const text = answerText(await response.text());
    answer.textContent = text || `HTTP ${response.status}`;
    answer.classList.add(response.ok && text.startsWith("OKAY") ? "ok" : "failed");
  } catch (error) {
    answer.textContent = "The web server cannot be reached";
    answer.classList.add("failed");
  }
  poll();
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden) poll();
});

buildPage();
poll();
