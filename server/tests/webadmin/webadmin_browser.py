#!/usr/bin/python3
"""Drives the web admin panel in a real headless Chromium against a running server.

Arguments: base URL, screenshot folder. The server runs with an account "admin" holding every
right, an account "viewer" that may only list players and bans, a joined player "Alpha", a group
"viewers" and the resource "demo" with a console command "boom" that fails. Screenshots of every page are written to the folder at
1280x800 (and one at a phone's width). Prints one "ok <step>" line per step passed; any failure ends it with a traceback and a
non-zero exit.
"""
import json
import os
import re
import sys
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

BASE, SHOTS = sys.argv[1], sys.argv[2]
ADMIN_PASSWORD = "admin-test-password"
VIEWER_PASSWORD = "viewer-test-password"
HOSTILE = "<img src=x onerror=alert(1)>"


def step(name):
    print("ok " + name, flush=True)


def request(path, body=None, cookie=None, csrf=None):
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = "qelmp_webadmin=" + cookie
    if csrf:
        headers["X-CSRF-Token"] = csrf
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(BASE + path, data=data, headers=headers, method="POST" if data else "GET")
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, response.headers, json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as error:
        return error.code, error.headers, json.loads(error.read() or b"{}")


def api_login(name, password):
    status, headers, body = request("/api/login", {"name": name, "password": password})
    cookie = headers.get("Set-Cookie", "")
    token = cookie.split(";")[0].split("=", 1)[1] if status == 200 else None
    return status, cookie, token, body


def browser():
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--disable-gpu", "--window-size=1280,800"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def sign_in(driver, name, password):
    driver.get(BASE + "/")
    wait = WebDriverWait(driver, 10)
    wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
    driver.find_element(By.ID, "login-name").send_keys(name)
    driver.find_element(By.ID, "login-password").send_keys(password)
    driver.find_element(By.ID, "login-submit").click()
    wait.until(lambda d: d.find_element(By.ID, "nav").is_displayed())


# The tables are rebuilt every 2 s, so they are read and clicked in one script each time.
def player_names(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#players-table tbody tr')].map(r => r.children[1].textContent)")


def console_run(driver, line, expect):
    box = driver.find_element(By.ID, "console-line")
    box.send_keys(line)
    driver.find_element(By.ID, "console-run").click()
    WebDriverWait(driver, 10).until(lambda d: expect in d.find_element(By.ID, "console-output").text)


def admin_session():
    driver = browser()
    wait = WebDriverWait(driver, 10)
    try:
        sign_in(driver, "admin", ADMIN_PASSWORD)
        cookies = driver.get_cookies()
        cookie = next((c for c in cookies if c["name"] == "qelmp_webadmin"), None)
        assert cookie is not None, cookies
        assert cookie["httpOnly"] is True and cookie["sameSite"] == "Strict", cookie
        assert driver.execute_script("return document.cookie") == "", "the session cookie is readable by scripts"
        step("signed in; cookie httpOnly SameSite=Strict")

        wait.until(lambda d: "Alpha" in player_names(d))
        driver.save_screenshot(os.path.join(SHOTS, "players.png"))
        times = driver.execute_script(
            "return [...document.querySelectorAll('#players-table tbody tr')].map(r => r.children[4].textContent)")
        assert times and all(re.fullmatch(r"\d+:\d\d:\d\d", t) for t in times), times
        driver.find_element(By.ID, "players-message").send_keys("web-hello " + HOSTILE)
        driver.execute_script(
            "[...document.querySelectorAll('#players-table tbody tr')]"
            ".find(r => r.children[1].textContent === 'Beta').querySelector('button.msg').click()")
        wait.until(lambda d: d.find_element(By.ID, "players-status").text == "Message sent to Beta.")
        step("play times shown; messaged Beta")
        driver.execute_script(
            "[...document.querySelectorAll('#players-table tbody tr')]"
            ".find(r => r.children[1].textContent === 'Alpha').querySelector('button.kick').click()")
        wait.until(lambda d: "Alpha" not in player_names(d))
        step("kicked Alpha; it left the list")

        driver.find_element(By.ID, "nav-console").click()
        console_run(driver, "status", "server=")
        serial = "0123456789abcdef0123456789abcdef"
        console_run(driver, 'ban %s 0 "%s"' % (serial, HOSTILE), "> ban")
        console_run(driver, "banlist", HOSTILE)
        assert not driver.find_elements(By.CSS_SELECTOR, "#console-output img"), "markup was rendered"
        assert no_alert(driver), "a script ran"
        driver.save_screenshot(os.path.join(SHOTS, "console.png"))
        step("console output shown as text")

        console_run(driver, "boom", "Handler failed")
        driver.find_element(By.ID, "nav-resources").click()
        state = lambda d: d.execute_script(
            "const r = document.querySelector('#resources-table tr[data-name=\"demo\"]');"
            "return r ? r.children[1].textContent : null")
        errors = lambda d: d.execute_script(
            "const r = document.querySelector('#resources-table tr[data-name=\"demo\"]');"
            "return r ? r.children[2].textContent : ''")
        wait.until(lambda d: "boom-failure " + HOSTILE in errors(d))
        no_markup(driver, "#page-resources")
        step("a resource's recent error shown as text")
        click = lambda verb: driver.execute_script(
            "document.querySelector('#resources-table tr[data-name=\"demo\"] button.%s').click()" % verb)
        wait.until(lambda d: state(d) == "running")
        click("stop")
        wait.until(lambda d: state(d) == "stopped")
        click("start")
        wait.until(lambda d: state(d) == "running")
        driver.save_screenshot(os.path.join(SHOTS, "resources.png"))
        step("resource stopped and started")

        token = cookie["value"]
        driver.find_element(By.ID, "signout").click()
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        driver.save_screenshot(os.path.join(SHOTS, "login.png"))
        status, _, _ = request("/api/session", cookie=token)
        assert status == 401, status
        step("signed out; the old cookie is refused")
    finally:
        driver.quit()

SERIAL = "0123456789abcdef0123456789abcdef"  # banned from the console page
WEB_SERIAL = "fedcba9876543210fedcba9876543210"


def open_page(driver, name):
    driver.find_element(By.ID, "nav-" + name).click()
    WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "page-" + name).is_displayed())


def ban_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#bans-table tbody tr')].map(r => ["
        "r.dataset.serial, r.children[2].textContent, r.querySelectorAll('button').length])")


def no_markup(driver, scope):
    assert not driver.find_elements(By.CSS_SELECTOR, scope + " img"), "markup was rendered in " + scope
    assert no_alert(driver), "a script ran"


def fits(driver):
    """The page is no wider than the window: nothing needs a sideways scroll but the tables."""
    return driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")


def bans_page(driver, wait):
    open_page(driver, "bans")
    wait.until(lambda d: SERIAL in [r[0] for r in ban_rows(d)])
    driver.find_element(By.ID, "bans-target").send_keys(WEB_SERIAL)
    minutes = driver.find_element(By.ID, "bans-minutes")
    minutes.clear()
    minutes.send_keys("30")
    driver.find_element(By.ID, "bans-reason").send_keys(HOSTILE)
    driver.find_element(By.ID, "bans-add-submit").click()
    wait.until(lambda d: WEB_SERIAL in [r[0] for r in ban_rows(d)])
    reasons = {r[0]: r[1] for r in ban_rows(driver)}
    assert reasons == {SERIAL: HOSTILE, WEB_SERIAL: HOSTILE}, reasons
    assert "banned for 30 minute(s)" in driver.find_element(By.ID, "bans-status").text
    no_markup(driver, "#page-bans")
    driver.save_screenshot(os.path.join(SHOTS, "bans.png"))
    step("ban added from the bans page; hostile reason shown as text")

    search = driver.find_element(By.ID, "bans-search")
    for text, expected in [("FEDCBA", [WEB_SERIAL]), ("no-such-ban", []), ("onerror", [SERIAL, WEB_SERIAL])]:
        search.clear()
        search.send_keys(text)
        wait.until(lambda d: sorted(r[0] for r in ban_rows(d)) == sorted(expected))
    search.clear()
    step("bans searched")

    driver.execute_script(
        "document.querySelector('#bans-table tr[data-serial=\"%s\"] button.unban').click()" % WEB_SERIAL)
    wait.until(lambda d: [r[0] for r in ban_rows(d)] == [SERIAL])
    assert driver.find_element(By.ID, "bans-status").text == "Serial unbanned."
    step("ban removed; it left the list")


def group_cells(driver, group):
    return driver.execute_script(
        "const r = document.querySelector('#perm-table tr[data-group=\"%s\"]');"
        "return r ? [...r.children].slice(1, 4).map(c => [...c.querySelectorAll('.chip')]"
        ".map(s => s.firstChild.textContent)) : null" % group)


def permissions_page(driver, wait):
    open_page(driver, "permissions")
    wait.until(lambda d: group_cells(d, "viewers") is not None)
    Select(driver.find_element(By.ID, "perm-right-group")).select_by_value("viewers")
    driver.find_element(By.ID, "perm-right").send_keys("command.say")
    driver.find_element(By.ID, "perm-allow").click()
    wait.until(lambda d: "command.say" in group_cells(d, "viewers")[0])
    driver.save_screenshot(os.path.join(SHOTS, "permissions.png"))
    step("right allowed to a group; it is listed")

    driver.execute_script(
        "const r = document.querySelector('#perm-table tr[data-group=\"viewers\"]');"
        "[...r.children[1].querySelectorAll('.chip')].find(s => s.firstChild.textContent === 'command.say')"
        ".querySelector('button').click()")
    wait.until(lambda d: "command.say" not in group_cells(d, "viewers")[0])
    step("right cleared; it left the group")

    driver.find_element(By.ID, "perm-group-name").send_keys(HOSTILE)
    driver.find_element(By.ID, "perm-group-create").click()
    wait.until(lambda d: HOSTILE in d.find_element(By.ID, "perm-status").text)
    assert "Not changed" in driver.find_element(By.ID, "perm-status").text
    no_markup(driver, "#page-permissions")
    assert group_cells(driver, HOSTILE) is None
    step("hostile group name refused and shown as text")


def schedule_page(driver, wait):
    open_page(driver, "schedule")
    state = lambda d: d.find_element(By.ID, "schedule-state").text
    log = lambda d: d.find_element(By.ID, "schedule-log").text
    wait.until(lambda d: state(d) == "Nothing is scheduled.")
    minutes = driver.find_element(By.ID, "schedule-minutes")
    minutes.clear()
    minutes.send_keys("30")
    driver.find_element(By.ID, "schedule-message").send_keys("web-maintenance")
    driver.find_element(By.ID, "schedule-submit").click()
    wait.until(lambda d: state(d).startswith("Restart in ") and state(d).endswith(": web-maintenance."))
    wait.until(lambda d: "[schedule] restart in 1800 s: web-maintenance" in log(d))
    driver.save_screenshot(os.path.join(SHOTS, "schedule.png"))
    step("restart scheduled; state and log line shown")
    driver.find_element(By.ID, "schedule-cancel").click()
    wait.until(lambda d: state(d) == "Nothing is scheduled.")
    wait.until(lambda d: "[schedule] restart cancelled" in log(d))
    step("restart cancelled")


def layouts(driver, wait):
    pages = ["players", "resources", "console", "bans", "permissions", "schedule"]
    for width, height in [(1280, 800), (390, 844)]:
        driver.set_window_size(width, height)
        for page in pages:
            open_page(driver, page)
            assert fits(driver), "%s is wider than %d px" % (page, width)
    open_page(driver, "bans")
    wait.until(lambda d: len(ban_rows(d)) == 1)
    driver.save_screenshot(os.path.join(SHOTS, "bans-phone.png"))
    driver.set_window_size(1280, 800)
    step("pages fit at 1280x800 and at 390 wide")


def admin_pages():
    driver = browser()
    wait = WebDriverWait(driver, 10)
    try:
        sign_in(driver, "admin", ADMIN_PASSWORD)
        bans_page(driver, wait)
        permissions_page(driver, wait)
        schedule_page(driver, wait)
        layouts(driver, wait)
    finally:
        driver.quit()


def viewer_session():
    driver = browser()
    try:
        sign_in(driver, "viewer", VIEWER_PASSWORD)
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "page-players").is_displayed())
        WebDriverWait(driver, 10).until(lambda d: len(player_names(d)) >= 1)
        assert not driver.find_elements(By.CSS_SELECTOR, "#players-table button"), "a button without the right"
        for page in ["console", "resources", "permissions", "schedule"]:
            assert not driver.find_element(By.ID, "nav-" + page).is_displayed(), page
        driver.save_screenshot(os.path.join(SHOTS, "players-viewer.png"))
        open_page(driver, "bans")
        WebDriverWait(driver, 10).until(lambda d: [r[0] for r in ban_rows(d)] == [SERIAL])
        assert ban_rows(driver)[0][2] == 0, "an unban button without the right"
        assert not driver.find_element(By.ID, "bans-add").is_displayed(), "the ban form without the right"
        no_markup(driver, "#page-bans")
        step("viewer sees no buttons")
    finally:
        driver.quit()


def forged_requests():
    status, header, token, _ = api_login("viewer", VIEWER_PASSWORD)
    assert status == 200 and "HttpOnly" in header and "SameSite=Strict" in header and "Path=/" in header, header
    _, _, session = request("/api/session", cookie=token)
    status, _, body = request("/api/command", {"line": "kick Beta"}, cookie=token, csrf=session["csrf"])
    assert status == 403 and body["missingRight"] == "command.kick", (status, body)
    status, _, body = request("/api/command", {"line": "status", "console": True}, cookie=token, csrf=session["csrf"])
    assert status == 403, (status, body)
    status, _, body = request("/api/resources", cookie=token)
    assert status == 403, (status, body)
    for line, right in [("unban " + SERIAL, "command.unban"), ("ban " + WEB_SERIAL + " 0", "command.ban"),
                        ("perm allow viewers *", "command.perm"), ("perm grant web:viewer admins", "command.perm"),
                        ("schedule restart 1 forged", "command.schedule")]:
        status, _, body = request("/api/command", {"line": line}, cookie=token, csrf=session["csrf"])
        assert status == 403 and body["missingRight"] == right, (line, status, body)
    for path in ["/api/permissions", "/api/schedule"]:
        status, _, body = request(path, cookie=token)
        assert status == 403, (path, status, body)
    status, _, body = request("/api/bans", cookie=token)
    assert status == 200 and [b["serial"] for b in body["items"]["bans"]] == [SERIAL], body
    step("viewer's forged requests refused")

    status, _, token, _ = api_login("admin", ADMIN_PASSWORD)
    assert status == 200
    status, _, body = request("/api/command", {"line": "say csrf-probe"}, cookie=token)
    assert status == 403 and "CSRF" in body["error"], (status, body)
    status, _, body = request("/api/command", {"line": "say csrf-probe"}, cookie=token, csrf="0" * 64)
    assert status == 403, (status, body)
    status, _, body = request("/api/logout", {}, cookie=token)
    assert status == 403, (status, body)
    status, _, _ = request("/api/session", cookie=token)
    assert status == 200, "a refused sign-out must leave the session"
    # What a form of another site could send without a preflight.
    plain = urllib.request.Request(BASE + "/api/login", method="POST", headers={"Content-Type": "text/plain"},
                                   data=json.dumps({"name": "admin", "password": ADMIN_PASSWORD}).encode())
    try:
        urllib.request.urlopen(plain, timeout=10)
        raise AssertionError("a text/plain sign-in was taken")
    except urllib.error.HTTPError as error:
        assert error.code == 415, error.code
    step("requests without the CSRF token refused")


def login_limits():
    status, _, _, body = api_login("admin", "wrong-password")
    assert status == 401 and body["error"] == "wrong name or password", (status, body)
    seen = [api_login("nobody", "wrong-password")[0] for _ in range(12)]
    assert 429 in seen, seen
    status, _, _, body = api_login("admin", ADMIN_PASSWORD)
    assert status == 429, (status, body)
    step("wrong password refused; the sign-in limit holds")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    status, headers, _ = request("/health")
    assert status == 200
    with urllib.request.urlopen(BASE + "/", timeout=10) as page:
        policy = page.headers.get("Content-Security-Policy", "")
        assert "script-src 'self'" in policy, policy
    admin_session()
    admin_pages()
    viewer_session()
    forged_requests()
    login_limits()
    print("done", flush=True)


main()
