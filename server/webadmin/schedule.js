import { get, quote } from "./api.js";
import { act, value } from "./pageact.js";

export function setUp() {
  document.getElementById("schedule-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const minutes = parseInt(document.getElementById("schedule-minutes").value, 10) || 0;
    const message = value("schedule-message");
    const kind = document.getElementById("schedule-kind").value === "shutdown" ? "shutdown" : "restart";
    act("schedule-status", "schedule " + kind + " " + minutes + (message ? " " + quote(message) : ""), refresh);
  });
  document.getElementById("schedule-cancel").addEventListener("click", () => act("schedule-status", "schedule cancel", refresh));
}

export async function refresh(rights) {
  document.getElementById("schedule-form").hidden = !rights.schedule;
  const { status, body } = await get("/api/schedule");
  if (status !== 200) { document.getElementById("schedule-status").textContent = body.error || "cannot read the schedule"; return; }
  document.getElementById("schedule-state").textContent = body.items.state;
  document.getElementById("schedule-log").textContent = body.items.log.join("\n");
}
