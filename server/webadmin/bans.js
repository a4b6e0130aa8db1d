import { get, quote, cell, button } from "./api.js";
import { act, value } from "./pageact.js";

function say(text) { document.getElementById("bans-status").textContent = text; }

function when(ms) { return ms === 0 ? "never" : new Date(ms).toLocaleString(); }

export function setUp() {
  document.getElementById("bans-add").addEventListener("submit", async (event) => {
    event.preventDefault();
    const minutes = Math.max(0, parseInt(document.getElementById("bans-minutes").value, 10) || 0);
    const reason = value("bans-reason");
    const line = "ban " + quote(value("bans-target")) + " " + minutes + (reason ? " " + quote(reason) : "");
    if (await act("bans-status", line, refresh)) {
      document.getElementById("bans-target").value = "";
      document.getElementById("bans-reason").value = "";
    }
  });
  document.getElementById("bans-search").addEventListener("input", () => refresh(window.adminRights));
}

export async function refresh(rights) {
  document.getElementById("bans-add").hidden = !rights.ban;
  const search = value("bans-search");
  const { status, body } = await get("/api/bans" + (search ? "?q=" + encodeURIComponent(search) : ""));
  if (status !== 200) { say(body.error || "cannot read the bans"); return; }
  const rows = body.items.bans.map((ban) => {
    const tr = document.createElement("tr");
    tr.dataset.serial = ban.serial;
    tr.append(cell(ban.serial), cell(ban.name || "-"), cell(ban.reason), cell(ban.issuer), cell(when(ban.expires)));
    const actions = document.createElement("td");
    if (rights.unban) {
      actions.append(button("Unban", "unban", () => act("bans-status", "unban " + ban.serial, refresh)));
    }
    tr.append(actions);
    return tr;
  });
  document.querySelector("#bans-table tbody").replaceChildren(...rows);
  const shown = body.items.bans.length;
  document.getElementById("bans-count").textContent =
    body.items.matched > shown ? shown + " of " + body.items.matched + " shown" : body.items.matched + " active";
}
