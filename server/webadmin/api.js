// Requests to the panel's API. The session cookie goes by itself; every request that changes
// state carries the session's CSRF token in a header, which another site cannot read or set.
let csrf = "";

export function setCsrf(token) { csrf = token || ""; }

export async function get(path) {
  const response = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  return { status: response.status, body: await response.json().catch(() => ({})) };
}

export async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
    body: JSON.stringify(body || {}),
  });
  return { status: response.status, body: await response.json().catch(() => ({})) };
}

// A command line through the server's command executor, as the signed-in account.
export function runCommand(line, fromConsole) {
  return post("/api/command", { line, console: Boolean(fromConsole) });
}

// A word of a command line: quoted, with quotes and backslashes escaped.
export function quote(text) {
  return '"' + String(text).replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

// A table cell holding text only: whatever a player or a script chose is never parsed as HTML.
export function cell(text) {
  const td = document.createElement("td");
  td.textContent = String(text);
  return td;
}

export function button(label, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.className = className;
  b.addEventListener("click", onClick);
  return b;
}
