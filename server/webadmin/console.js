import { runCommand } from "./api.js";
import { on, live } from "./events.js";

const history = [];
let back = 0;

// Lines kept on the page; older ones go.
const MAX_LINES = 2000;

function print(text) {
  const out = document.getElementById("console-output");
  const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  out.append(String(text) + "\n");
  while (out.childNodes.length > MAX_LINES) out.firstChild.remove();
  if (atEnd) out.scrollTop = out.scrollHeight;
}

export function setUp() {
  // The server's log as it is printed, by the stream; always text.
  on("log", (line) => print(line));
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
    // While the stream is live the server's own line of the output comes by it.
    if (status === 200 && live()) return;
    print(status === 403 ? "Permission denied: " + (body.missingRight || "") : body.output || body.error || "");
  });
  line.addEventListener("keydown", (event) => {
    if (event.key === "ArrowUp" && back < history.length) line.value = history[history.length - ++back];
    else if (event.key === "ArrowDown" && back > 0) line.value = --back === 0 ? "" : history[history.length - back];
  });
}
