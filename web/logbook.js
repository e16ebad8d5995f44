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

  function piece(tag, className, text) {
    const node = document.createElement(tag);
    node.className = className;
    node.textContent = String(text);
    return node;
  }

  function entryItem(entry) {
    const item = document.createElement("li");
    if (entry.outcome !== "done") item.className = "refused";
    const when = typeof entry.time === "number" ? whenText(entry.time) : "";
    item.append(piece("span", "when unit", when), " ", piece("span", "what", entry.what ?? ""), ": ",
                piece("span", "outcome", entry.outcome ?? ""), piece("div", "who", `by ${entry.who ?? ""}`));
    return item;
  }

  function showLogbook(entries) {
    const list = document.getElementById("logbook-entries");
    const empty = document.getElementById("logbook-empty");
    if (!list || !empty) return;
    const items = [...entries].reverse().filter((entry) => entry && typeof entry === "object").map(entryItem);
    list.replaceChildren(...items);
    empty.hidden = items.length > 0;
  }

  // quarn.js announces each state document it shows.
  document.addEventListener("quarn-state", (event) => {
    const logbook = event.detail && event.detail.logbook;
    if (Array.isArray(logbook)) showLogbook(logbook);
  });
})();
