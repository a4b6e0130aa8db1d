// The panel's shell: sign-in, the pages the account's rights allow, sign-out. The rights only
// decide what is shown; the server checks every request again.
import { get, post, setCsrf } from "./api.js";
import * as players from "./players.js";
import * as resources from "./resources.js";
import * as consolePage from "./console.js";
import * as dashboard from "./dashboard.js";
import * as events from "./events.js";
import * as bans from "./bans.js";
import * as permissionsPage from "./permissions.js";
import * as schedulePage from "./schedule.js";

// `live`: the page's updates come by the stream, so it polls only while the stream is down.
const pages = {
  players: { right: "players", refresh: players.refresh, live: true },
  resources: { right: "resources", refresh: resources.refresh },
  console: { right: "console", refresh: null },
  dashboard: { right: "dashboard", refresh: dashboard.refresh, live: true, leave: dashboard.leave },
  bans: { right: "banlist", refresh: bans.refresh },
  permissions: { right: "perm", refresh: permissionsPage.refresh },
  schedule: { right: "schedule", refresh: schedulePage.refresh },
};
let current = null;
let timer = null;

function show(id, visible) { document.getElementById(id).hidden = !visible; }

function open(name) {
  if (current && current !== name && pages[current].leave) pages[current].leave();
  current = name;
  for (const page of Object.keys(pages)) {
    show("page-" + page, page === name);
    document.getElementById("nav-" + page).classList.toggle("active", page === name);
  }
  clearInterval(timer);
  const refresh = pages[name].refresh;
  if (refresh) {
    refresh(window.adminRights);
    const live = pages[name].live;
    timer = setInterval(() => { if (!live || !events.live()) refresh(window.adminRights); }, 2000);
  }
}

function signedIn(session) {
  setCsrf(session.csrf);
  window.adminRights = session.rights;
  document.getElementById("account").textContent = session.name;
  show("login", false);
  show("nav", true);
  events.connect();
  let first = null;
  for (const [name, page] of Object.entries(pages)) {
    const allowed = Boolean(session.rights[page.right]);
    show("nav-" + name, allowed);
    if (allowed && !first) first = name;
  }
  if (first) open(first);
}

function signedOut() {
  events.close();
  if (current && pages[current].leave) pages[current].leave();
  current = null;
  clearInterval(timer);
  setCsrf("");
  for (const page of Object.keys(pages)) show("page-" + page, false);
  show("nav", false);
  show("login", true);
}

async function start() {
  consolePage.setUp();
  players.setUp();
  dashboard.setUp();
  for (const page of [bans, permissionsPage, schedulePage]) page.setUp();
  for (const name of Object.keys(pages)) {
    document.getElementById("nav-" + name).addEventListener("click", () => open(name));
  }
  document.getElementById("login-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const error = document.getElementById("login-error");
    error.textContent = "";
    const { status, body } = await post("/api/login", {
      name: document.getElementById("login-name").value,
      password: document.getElementById("login-password").value,
    });
    document.getElementById("login-password").value = "";
    if (status !== 200) { error.textContent = body.error || "sign-in failed"; return; }
    const session = await get("/api/session");
    if (session.status === 200) signedIn(session.body);
  });
  document.getElementById("signout").addEventListener("click", async () => {
    await post("/api/logout");
    signedOut();
  });
  const session = await get("/api/session");
  if (session.status === 200) signedIn(session.body);
  else signedOut();
}

start();
