// What the bans, permissions and schedule pages share: a command line run as the account, its
// answer shown as text in the page's status line, then the page read again.
import { runCommand } from "./api.js";

export async function act(statusId, line, refresh) {
  const { status, body } = await runCommand(line, false);
  const text = status === 403 ? "Permission denied: " + (body.missingRight || "") : body.output || body.error || "";
  document.getElementById(statusId).textContent = text;
  if (refresh) await refresh(window.adminRights);
  return status === 200 && body.ok;
}

export function value(id) { return document.getElementById(id).value.trim(); }

// A chip: a text and, when the account may change it, a small remove button.
export function chip(text, removable, onRemove) {
  const span = document.createElement("span");
  span.className = "chip";
  span.textContent = text;
  if (removable) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "chip-remove";
    b.textContent = "\u00d7";
    b.title = "Remove " + text;
    b.addEventListener("click", onRemove);
    span.append(b);
  }
  return span;
}
