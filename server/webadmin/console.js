import { runCommand } from "./api.js";

const history = [];
let back = 0;

function print(text) {
  const out = document.getElementById("console-output");
  out.textContent += text + "\n";
  out.scrollTop = out.scrollHeight;
}

export function setUp() {
  const line = document.getElementById("console-line");
  document.getElementById("console-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = line.value.trim();
    if (!text) return;
    history.push(text);
    back = 0;
    line.value = "";
    print("> " + text);
    const { status, body } = await runCommand(text, true);
    print(status === 403 ? "Permission denied: " + (body.missingRight || "") : body.output || body.error || "");
  });
  line.addEventListener("keydown", (event) => {
    if (event.key === "ArrowUp" && back < history.length) line.value = history[history.length - ++back];
    else if (event.key === "ArrowDown" && back > 0) line.value = --back === 0 ? "" : history[history.length - back];
  });
}
