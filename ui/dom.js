// Small helpers the views build their markup with: elements, labelled fields, forms that show
// each failure next to what caused it, confirmations and spoken notices.
import { strings } from "./strings.js";

// h("p", { class: "hint", text: "…" }, child, …): attributes, "on…" listeners, then children.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

let sequence = 0;
export const uniqueID = (stem) => `${stem}-${++sequence}`;

// A labelled input with its hint and its error line. The returned wrapper carries `.input`.
export function field({ name, label, type = "text", autocomplete, hint, inputmode, value,
                        maxlength, required = true, readonly = false }) {
  const id = uniqueID(`f-${name}`);
  const hintID = hint ? `${id}-hint` : null;
  const errorID = `${id}-error`;
  const input = h("input", {
    id, name, type, autocomplete, inputmode, maxlength, readonly,
    required: required && !readonly,
    "aria-describedby": [hintID, errorID].filter(Boolean).join(" "),
    autocapitalize: type === "text" || type === "email" ? "none" : undefined,
    spellcheck: type === "text" || type === "email" ? "false" : undefined,
  });
  if (value !== undefined) input.value = value;
  const control = type === "password" ? passwordControl(input) : input;
  const wrapper = h("div", { class: "field" },
    h("label", { for: id, text: label }),
    hint ? h("p", { class: "hint", id: hintID, text: hint }) : null,
    control,
    h("p", { class: "field-error", id: errorID, hidden: true }));
  wrapper.input = input;
  return wrapper;
}

// A password input with a button that shows or hides what was typed.
function passwordControl(input) {
  const toggle = h("button", { type: "button", class: "ghost small", "aria-pressed": "false",
                               "aria-controls": input.id, text: strings.show });
  toggle.addEventListener("click", () => {
    const shown = input.type === "password";
    input.type = shown ? "text" : "password";
    toggle.setAttribute("aria-pressed", String(shown));
    toggle.textContent = shown ? strings.hide : strings.show;
  });
  return h("div", { class: "password" }, input, toggle);
}

// A form that checks its required fields, runs `submit(values)` with its button busy, and shows
// the failure it returns (an api.js outcome) at the field `errorFields` names for its code, or
// above the button. `submit` returns nothing or an outcome that is not ok.
export function form({ fields, submitLabel, submit, errorFields = {}, before = [], after = [] }) {
  const alert = h("p", { class: "form-error", role: "alert", hidden: true });
  const button = h("button", { type: "submit", class: "primary", text: submitLabel });
  const el = h("form", { novalidate: true }, before, fields, alert, h("div", { class: "actions" }, button), after);
  const byName = new Map(fields.filter((f) => f.input).map((f) => [f.input.name, f]));

  el.showError = (result) => {
    const target = byName.get(errorFields[result.code]);
    if (target) return setFieldError(target, result.sentence);
    alert.textContent = result.sentence;
    alert.hidden = false;
  };
  el.clearErrors = () => {
    alert.hidden = true;
    alert.textContent = "";
    for (const f of byName.values()) setFieldError(f, null);
  };
  el.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (button.disabled) return;
    el.clearErrors();
    const values = {};
    let firstEmpty = null;
    for (const [name, f] of byName) {
      values[name] = f.input.value.trim();
      if (f.input.required && values[name] === "" && !firstEmpty) firstEmpty = f;
    }
    if (firstEmpty) return setFieldError(firstEmpty, strings.required);
    button.disabled = true;
    el.setAttribute("aria-busy", "true");
    try {
      const result = await submit(values);
      if (result && !result.ok) el.showError(result);
    } finally {
      button.disabled = false;
      el.removeAttribute("aria-busy");
    }
  });
  return el;
}

function setFieldError(f, sentence) {
  const line = f.querySelector(".field-error");
  if (sentence === null) {
    line.hidden = true;
    line.textContent = "";
    f.input.removeAttribute("aria-invalid");
    return;
  }
  line.textContent = sentence;
  line.hidden = false;
  f.input.setAttribute("aria-invalid", "true");
  f.input.focus();
}

// A view that moves through steps in one place: `show` puts a step in it and, from the second step
// on, the focus on that step's first field.
export function stepper() {
  const root = h("section", { class: "narrow" });
  let focusField = false;
  const show = (...nodes) => {
    root.replaceChildren(...nodes.filter(Boolean));
    if (focusField) root.querySelector("input")?.focus();
    focusField = true;
  };
  return { root, show };
}

// Runs `work` with `button` disabled, so that a second click cannot send the request twice.
export async function whileBusy(button, work) {
  if (button.disabled) return undefined;
  button.disabled = true;
  try {
    return await work();
  } finally {
    button.disabled = false;
  }
}

// A link inside the portal: followed without reloading the page.
export function link(href, text, navigate) {
  return h("a", { href, text, onclick: (event) => {
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    navigate(href);
  } });
}

// Says `text` to screen readers and shows it briefly.
export function announce(text) {
  const region = document.getElementById("notice");
  region.textContent = "";
  // A fresh text node after a tick, so that the same notice twice is spoken twice.
  setTimeout(() => { region.textContent = text; }, 50);
  clearTimeout(announce.timer);
  announce.timer = setTimeout(() => { region.textContent = ""; }, 4000);
}

// A modal question with a cancel and a confirm button; resolves to whether it was confirmed.
export function confirmDialog({ title, text, confirmLabel, danger = true }) {
  return new Promise((resolve) => {
    const titleID = uniqueID("dialog-title");
    const textID = uniqueID("dialog-text");
    const dialog = h("dialog", { "aria-labelledby": titleID, "aria-describedby": textID },
      h("h2", { id: titleID, text: title }),
      h("p", { id: textID, text }),
      h("form", { method: "dialog", class: "actions" },
        h("button", { value: "cancel", class: "ghost", text: strings.cancel }),
        h("button", { value: "confirm", class: danger ? "danger" : "primary", text: confirmLabel })));
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(dialog.returnValue === "confirm");
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// Copies `text`, falling back to selecting the input it came from.
export async function copyText(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    announce(strings.copied);
    return true;
  } catch {
    if (input) {
      input.focus();
      input.select();
    }
    announce(strings.copyFailed);
    return false;
  }
}
