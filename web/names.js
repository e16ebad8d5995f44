// The names given to the board's lines (the state document's "names"), shown under their numbers.
// Always as text (textContent), never as markup: a name is the operator's, not the page's.
"use strict";

// Where each kind's name goes: right after this element, in the line's own box. Beside the
// number's label, never inside it, so that the label stays one unbroken line.
const NAME_PLACES = {
  outputs: (n) => document.querySelector(`#output${n} .name`),
  inputs: (n) => document.querySelector(`#input${n} .name`),
  analog_in: (n) => document.getElementById(`analog${n}-value`),
  analog_out: (n) => document.getElementById(`analog-set${n}`),
  counters: (n) => document.getElementById(`reset${n}`),
  triggers: (n) => document.querySelector(`#trigger${n} .head`),
};

// The name of line `n` of `kind` in a state document, or "" for none (a server without names too).
function lineName(state, kind, n) {
  const names = state && state.names && state.names[kind];
  const name = Array.isArray(names) ? names[n - 1] : null;
  return typeof name === "string" ? name : "";
}

function showNames(state) {
  for (const [kind, place] of Object.entries(NAME_PLACES)) {
    for (let n = 1; ; ++n) {
      const anchor = place(n);
      if (!anchor) break;
      const name = lineName(state, kind, n);
      const next = anchor.nextElementSibling;
      let given = next && next.classList.contains("given") ? next : null;
      if (!name) {
        if (given) given.remove();
        continue;
      }
      if (!given) {
        given = document.createElement("span");
        given.className = "given";
        given.id = `name-${kind}${n}`;
        anchor.after(given);
      }
      if (given.textContent !== name) given.textContent = name;
    }
  }
}
