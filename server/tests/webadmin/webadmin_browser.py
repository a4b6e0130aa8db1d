#!/usr/bin/python3
"""Drives the web admin panel in a real headless Chromium against a running server.

Arguments: base URL, screenshot folder. The server runs with an account "admin" holding every
right, an account "viewer" that may only list players, a joined player "Alpha" and the resource
"demo". Prints one "ok <step>" line per step passed; any failure ends it with a traceback and a
non-zero exit.
"""
import json
import os
import sys
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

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
        row = next(r for r in driver.find_elements(By.CSS_SELECTOR, "#players-table tbody tr")
                   if r.find_elements(By.TAG_NAME, "td")[1].text == "Alpha")
        row.find_element(By.CSS_SELECTOR, "button.kick").click()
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

        driver.find_element(By.ID, "nav-resources").click()
        state = lambda d: d.execute_script(
            "const r = document.querySelector('#resources-table tr[data-name=\"demo\"]');"
            "return r ? r.children[1].textContent : null")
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


def viewer_session():
    driver = browser()
    try:
        sign_in(driver, "viewer", VIEWER_PASSWORD)
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "page-players").is_displayed())
        WebDriverWait(driver, 10).until(lambda d: len(player_names(d)) >= 1)
        assert not driver.find_elements(By.CSS_SELECTOR, "#players-table button"), "a button without the right"
        assert not driver.find_element(By.ID, "nav-console").is_displayed()
        assert not driver.find_element(By.ID, "nav-resources").is_displayed()
        driver.save_screenshot(os.path.join(SHOTS, "players-viewer.png"))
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
    viewer_session()
    forged_requests()
    login_limits()
    print("done", flush=True)


main()
