#!/usr/bin/python3
"""Drives the web admin panel's live pages in a real headless Chromium against a running server.

Arguments: base URL, screenshot folder. The server runs with an account "admin" holding every
right, an account "viewer" that may only list players, a joined player "Alpha", the resource
"demo" and a fast dashboard sample interval. What the server must do meanwhile is asked for with a
"request <what>" line (answered by the test before the page is looked at). Prints one "ok <step>"
line per step passed; any failure ends it with a traceback and a non-zero exit.
"""
import json
import os
import socket
import sys
import urllib.error
import urllib.request
from urllib.parse import urlparse

from selenium import webdriver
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


def ask(what):
    print("request " + what, flush=True)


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
    status, headers, _ = request("/api/login", {"name": name, "password": password})
    assert status == 200, status
    token = headers.get("Set-Cookie", "").split(";")[0].split("=", 1)[1]
    _, _, session = request("/api/session", cookie=token)
    return token, session["csrf"]


def browser():
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--disable-gpu", "--window-size=1280,800"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def sign_in(driver, name, password):
    driver.get(BASE + "/")
    wait = WebDriverWait(driver, 10)
    wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
    driver.find_element(By.ID, "login-name").send_keys(name)
    driver.find_element(By.ID, "login-password").send_keys(password)
    driver.find_element(By.ID, "login-submit").click()
    wait.until(lambda d: d.find_element(By.ID, "nav").is_displayed())


def player_names(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#players-table tbody tr')].map(r => r.children[1].textContent)")


def requests_of(driver, path):
    return driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => new URL(e.name).pathname === arguments[0]).length",
        path)


def admin_session():
    driver = browser()
    wait = WebDriverWait(driver, 20)
    try:
        sign_in(driver, "admin", ADMIN_PASSWORD)
        driver.find_element(By.ID, "nav-dashboard").click()
        wait.until(lambda d: d.find_element(By.ID, "page-dashboard").is_displayed())
        # Real samples: every chart holds a few points, the Lua chart one series for "demo".
        charts = ["players", "passes", "passUs", "cpu", "rss", "lua"]
        wait.until(lambda d: all((d.execute_script("return window.dashboardPoints") or {}).get(c, 0) >= 4
                                 for c in charts))
        legend = driver.execute_script(
            "return [...document.querySelectorAll('#dashboard-charts .legend span')].map(s => s.textContent)")
        assert "demo" in legend, legend
        # New samples came by the stream: the page read the history once.
        assert requests_of(driver, "/api/figures") == 1, requests_of(driver, "/api/figures")
        fits = "return document.documentElement.scrollWidth <= window.innerWidth"
        assert driver.execute_script(fits), "the dashboard is wider than 1280 px"
        driver.save_screenshot(os.path.join(SHOTS, "dashboard.png"))
        driver.set_window_size(390, 844)
        wait.until(lambda d: d.execute_script(fits))
        driver.save_screenshot(os.path.join(SHOTS, "dashboard-phone.png"))
        driver.set_window_size(1280, 800)
        step("dashboard charts fill from the stream")

        driver.find_element(By.ID, "nav-players").click()
        wait.until(lambda d: "Alpha" in player_names(d))
        before = requests_of(driver, "/api/players")
        ask("join Gamma")
        wait.until(lambda d: "Gamma" in player_names(d))
        assert requests_of(driver, "/api/players") == before, "the players page polled"
        step("a joining client appears without a reload")

        driver.find_element(By.ID, "nav-console").click()
        ask('console webadmin remove "%s"' % HOSTILE)
        wait.until(lambda d: "No web admin account " + HOSTILE in d.find_element(By.ID, "console-output").text)
        assert not driver.find_elements(By.CSS_SELECTOR, "#console-output img"), "markup was rendered"
        driver.save_screenshot(os.path.join(SHOTS, "console-live.png"))
        step("a console command's output arrives by the stream, as text")
    finally:
        driver.quit()


def viewer_session():
    driver = browser()
    try:
        sign_in(driver, "viewer", VIEWER_PASSWORD)
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "page-players").is_displayed())
        assert not driver.find_element(By.ID, "nav-dashboard").is_displayed()
        assert not driver.find_element(By.ID, "page-dashboard").is_displayed()
    finally:
        driver.quit()
    token, _ = api_login("viewer", VIEWER_PASSWORD)
    status, _, body = request("/api/figures", cookie=token)
    assert status == 403 and body["missingRight"] == "webadmin.dashboard", (status, body)
    status, _, _ = request("/api/figures")
    assert status == 401, status
    step("without the dashboard right: no dashboard, the figures refused")


class Stream:
    """A raw events stream of a session, read line by line."""

    def __init__(self, token):
        url = urlparse(BASE)
        self.sock = socket.create_connection((url.hostname, url.port), timeout=10)
        self.sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\nCookie: qelmp_webadmin=%s\r\n"
                           "Accept: text/event-stream\r\n\r\n" % (url.netloc, token)).encode())
        self.file = self.sock.makefile("rb")
        head = []
        while True:
            line = self.file.readline().decode().rstrip("\r\n")
            if not line:
                break
            head.append(line)
        assert head[0].startswith("HTTP/1.1 200"), head
        assert any(h.lower() == "content-type: text/event-stream" for h in head), head
        assert not any(h.lower().startswith("content-length") for h in head), head

    def read_until(self, text):
        while True:
            line = self.file.readline()
            assert line, "the stream ended before " + text
            if line.decode().rstrip("\n") == text:
                return

    def ends(self):
        # Whatever was queued still comes; then the server closes it.
        while self.file.readline():
            pass
        self.sock.close()


def stream_ends_at_sign_out():
    token, csrf = api_login("admin", ADMIN_PASSWORD)
    # A session holds four (a page in a few tabs); a fifth ends the oldest.
    streams = [Stream(token) for _ in range(5)]
    for stream in streams:
        stream.read_until("event: hello")
    streams[0].ends()
    step("a session's fifth stream ends its first")
    second = streams[1]
    second.read_until("event: figures")
    status, _, _ = request("/api/logout", {}, cookie=token, csrf=csrf)
    assert status == 200, status
    for stream in streams[1:]:
        stream.ends()
    status, _, _ = request("/api/events", cookie=token)
    assert status == 401, status
    step("the stream ends at sign-out")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    admin_session()
    viewer_session()
    stream_ends_at_sign_out()
    print("done", flush=True)


main()
