import { get, runCommand, cell, button } from "./api.js";

function say(text) { document.getElementById("resources-status").textContent = text; }

async function act(line) {
  const { status, body } = await runCommand(line, false);
  say(status === 403 ? "Permission denied: " + (body.missingRight || "") : body.output || body.error || "");
  await refresh(window.adminRights);
}

export async function refresh(rights) {
  const { status, body } = await get("/api/resources");
  if (status !== 200) { say(body.error || "cannot read the resources"); return; }
  const rows = body.items.map((resource) => {
    const tr = document.createElement("tr");
    tr.dataset.name = resource.name;
    const errors = cell(resource.errors.join("\n"));
    errors.className = "errors";
    tr.append(cell(resource.name), cell(resource.state), errors);
    const actions = document.createElement("td");
    for (const verb of ["start", "stop", "restart"]) {
      if (rights[verb]) actions.append(button(verb[0].toUpperCase() + verb.slice(1), verb, () => act(verb + " " + resource.name)));
    }
    tr.append(actions);
    return tr;
  });
  document.querySelector("#resources-table tbody").replaceChildren(...rows);
}
