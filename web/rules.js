// The server's local rules (the state document's "rules"): each with its action, how often it
// fired, when last and with what outcome. Shown only while the server runs rules.
"use strict";

function ruleRow(rule) {
  const item = document.createElement("li");
  const name = document.createElement("span");
  name.className = "name";
  const about = document.createElement("span");
  about.className = "about";
  const last = document.createElement("span");
  last.className = "last";
  item.append(name, about, last);
  return item;
}

function showRules(state) {
  const section = document.getElementById("rules-section");
  const list = document.getElementById("rules");
  const rules = Array.isArray(state.rules) ? state.rules : [];
  section.hidden = rules.length === 0;
  while (list.children.length > rules.length) list.lastElementChild.remove();
  while (list.children.length < rules.length) list.append(ruleRow());
  rules.forEach((rule, index) => {
    const item = list.children[index];
    const outcome = typeof rule.outcome === "string" ? rule.outcome : "";
    item.classList.toggle("refused", outcome.startsWith("refused"));
    item.querySelector(".name").textContent = String(rule.name);
    item.querySelector(".about").textContent = `${rule.do} · fired ${rule.fired}×`;
    item.querySelector(".last").textContent = typeof rule.last === "number"
      ? `last ${new Date(rule.last).toLocaleTimeString()}: ${outcome}` : "not fired yet";
  });
}
