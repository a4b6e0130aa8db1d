import { get, runCommand, quote, cell, button } from "./api.js";
import { on } from "./events.js";

function say(text) { document.getElementById("players-status").textContent = text; }

async function act(line) {
  const { status, body } = await runCommand(line, false);
  say(status === 403 ? "Permission denied: " + (body.missingRight || "") : body.output || body.error || "");
  await refresh(window.adminRights);
}

export async function refresh(rights) {
  const { status, body } = await get("/api/players");
  if (status !== 200) { say(body.error || "cannot read the players"); return; }
  render(body.items, rights);
}

// Joins and leaves come by the stream: the list as it is now.
export function setUp() { on("players", (list) => { if (window.adminRights) render(list, window.adminRights); }); }

// Hours, minutes and seconds since the join: "1:02:03".
function playTime(seconds) {
  const two = (n) => String(n).padStart(2, "0");
  return Math.floor(seconds / 3600) + ":" + two(Math.floor(seconds / 60) % 60) + ":" + two(seconds % 60);
}

function render(players, rights) {
  const tbody = document.querySelector("#players-table tbody");
  const rows = players.map((player) => {
    const tr = document.createElement("tr");
    tr.dataset.id = String(player.id);
    tr.append(cell(player.id), cell(player.name), cell(player.ping + " ms"), cell(player.dimension),
      cell(playTime(player.playSeconds)));
    const actions = document.createElement("td");
    const reason = () => document.getElementById("players-reason").value.trim();
    if (rights.msg) {
      actions.append(button("Message", "msg", () => {
        const text = document.getElementById("players-message").value.trim();
        if (text) act("msg " + player.id + " " + quote(text)); else say("Type a message first.");
      }));
    }
    if (rights.kick) {
      actions.append(button("Kick", "kick", () => act("kick " + player.id + (reason() ? " " + quote(reason()) : ""))));
    }
    if (rights.ban) {
      actions.append(button("Ban", "ban", () => {
        const minutes = Math.max(0, parseInt(document.getElementById("players-minutes").value, 10) || 0);
        act("ban " + player.id + " " + minutes + (reason() ? " " + quote(reason()) : ""));
      }));
    }
    tr.append(actions);
    return tr;
  });
  tbody.replaceChildren(...rows);
  document.getElementById("players-minutes-label").hidden = !rights.ban;
  document.getElementById("players-message-label").hidden = !rights.msg;
  document.getElementById("players-controls").hidden = !rights.kick && !rights.ban && !rights.msg;
}
