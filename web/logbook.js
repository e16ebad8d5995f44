// The board page's logbook: the last commands that the state document carries, newest first.
// Kept apart from quarn.js: it only listens for the documents that page shows. Every text comes
// from the server and goes in as text (textContent), never as markup.
"use strict";

(() => {
  // The Unix time in ms as a local time, with the date when it is not today.
  function whenText(ms) {
    const when = new Date(ms);
    return when.toDateString() === new Date().toDateString() ? when.toLocaleTimeString() : when.toLocaleString();
  }

  function cell(text) {
    const td = document.createElement("td");
    td.textContent = String(text);
    return td;
  }

  function showLogbook(entries) {
    const body = document.getElementById("logbook-entries");
    const empty = document.getElementById("logbook-empty");
    if (!body || !empty) return;
    const rows = [];
    for (const entry of [...entries].reverse()) {
      if (!entry || typeof entry !== "object") continue;
      const row = document.createElement("tr");
      const time = cell(typeof entry.time === "number" ? whenText(entry.time) : "");
      row.append(time, cell(entry.what ?? ""), cell(entry.outcome ?? ""), cell(entry.who ?? ""));
      if (entry.outcome !== "done") row.className = "refused";
      rows.push(row);
    }
    body.replaceChildren(...rows);
    empty.hidden = rows.length > 0;
  }

  // quarn.js announces each state document it shows.
  document.addEventListener("quarn-state", (event) => {
    const logbook = event.detail && event.detail.logbook;
    if (Array.isArray(logbook)) showLogbook(logbook);
  });
})();
