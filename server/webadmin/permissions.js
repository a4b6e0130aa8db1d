import { get, quote, cell, button } from "./api.js";
import { act, value, chip } from "./pageact.js";

const run = (line) => act("perm-status", line, refresh);

function chips(items, removable, onRemove) {
  const td = document.createElement("td");
  for (const item of items) td.append(chip(item, removable, () => onRemove(item)));
  return td;
}

export function setUp() {
  document.getElementById("perm-group-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = value("perm-group-name");
    const status = document.getElementById("perm-status");
    if (!(await run("perm group create " + quote(name)))) status.textContent = "Group " + name + ": " + status.textContent;
  });
  const right = (verb) => run("perm " + verb + " " + quote(value("perm-right-group")) + " " + quote(value("perm-right")));
  document.getElementById("perm-allow").addEventListener("click", () => right("allow"));
  document.getElementById("perm-deny").addEventListener("click", () => right("deny"));
  document.getElementById("perm-member-form").addEventListener("submit", (event) => {
    event.preventDefault();
    run("perm grant " + quote(value("perm-member")) + " " + quote(value("perm-member-group")));
  });
}

// The group pickers keep what was chosen while the list is read again, and are rebuilt only
// when the groups changed, so an open picker is not closed under the user's hand.
function fillGroups(id, names) {
  const select = document.getElementById(id);
  if ([...select.options].map((option) => option.value).join("\n") === names.join("\n")) return;
  const chosen = select.value;
  select.replaceChildren(...names.map((name) => {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    return option;
  }));
  if (names.includes(chosen)) select.value = chosen;
}

export async function refresh(rights) {
  const mayChange = Boolean(rights.perm);
  document.getElementById("perm-forms").hidden = !mayChange;
  const { status, body } = await get("/api/permissions");
  if (status !== 200) { document.getElementById("perm-status").textContent = body.error || "cannot read the groups"; return; }
  const groups = body.items.groups;
  const rows = groups.map((group) => {
    const tr = document.createElement("tr");
    tr.dataset.group = group.name;
    const clear = (r) => run("perm clear " + quote(group.name) + " " + quote(r));
    tr.append(cell(group.name), chips(group.allow, mayChange, clear), chips(group.deny, mayChange, clear),
      chips(group.members, mayChange, (m) => run("perm revoke " + quote(m) + " " + quote(group.name))));
    const actions = document.createElement("td");
    if (mayChange) actions.append(button("Delete", "delete-group", () => run("perm group delete " + quote(group.name))));
    tr.append(actions);
    return tr;
  });
  document.querySelector("#perm-table tbody").replaceChildren(...rows);
  const names = groups.map((group) => group.name);
  fillGroups("perm-right-group", names);
  fillGroups("perm-member-group", names);
  document.getElementById("perm-source").textContent = body.items.fromFile ? "from permissions.json" : "the built-in defaults";
}
