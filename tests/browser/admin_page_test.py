#!/usr/bin/python3
"""The administration page in Debian's Chromium, headless, driven by its chromium-driver.

Starts `ostrevane-host run` in a directory of its own, loads http://127.0.0.1:58443/ and checks
what the page shows before its script has decided anything. On a failure the screenshot and the
DOM are kept in the artifacts directory.

    admin_page_test.py <ostrevane-host> <artifacts directory> <admin_test_host>

The password host's cases run on admin_test_host, whose VPN run the test scripts over its
standard input (see tests/support/admin_test_host.cc).
"""
import glob
import http.server
import json
import os
import shlex
import shutil
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

HOST = None
ARTIFACTS = None
TEST_HOST = None
PASSWORD = "correct horse battery staple"
LIVE_NOTICE = "Connection to your host was interrupted. Reconnecting automatically…"
WRONG_PASSWORD_TEXT = "That administration password was not recognized. Please try again."
URL = "http://127.0.0.1:58443/"
READY = "Ostrevane administration ready. Press Ctrl+C to stop."
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
PENDING_TEXT = "Finish administration setup using the command below, then open Ostrevane again."
TOO_MANY_WINDOWS = "Too many administration windows are open. Close one, and this page reconnects automatically."

# Registered before any page script runs; the page's policy does not apply to it.
CSP_RECORDER = """
window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});
window.__liveCloses = [];
(function () {
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
    socket.addEventListener('close', function (e) { window.__liveCloses.push([e.code, e.reason]); });
    return socket;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
})();
"""


def host_environment(directory):
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREVANE_LOG", "NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(directory, "home"), LOCALAPPDATA=os.path.join(directory, "local"),
               XDG_CONFIG_HOME=os.path.join(directory, "home", ".config"),
               XDG_DATA_HOME=os.path.join(directory, "home", ".local", "share"))
    return env


def start_host(directory, **extra):
    env = host_environment(directory)
    env.update(extra)
    host = subprocess.Popen([HOST, "--config", os.path.join(directory, "ostrevane-host.toml"), "run"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    if await_ready(host):
        return host
    raise AssertionError("the host did not become ready: " + host.stderr.read())


def await_ready(host):
    """Whether the host printed its readiness line within a minute; a host that did not is killed."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        if not line:
            break
        if line.strip() == READY:
            return True
    host.kill()
    host.wait()
    return False


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # Nothing is fetched: Debian's chromedriver, named here, drives Debian's Chromium.
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    # Also the bound of each command's wait for the renderer, which a loaded machine can starve
    # for longer than the 30 s a page load takes at most here.
    driver.set_page_load_timeout(120)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_RECORDER})
    return driver


def wait_until(check, what, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting: " + what)
        time.sleep(0.1)


def shown(driver, element_id):
    found = driver.find_elements(By.ID, element_id)
    return bool(found) and found[0].is_displayed()


class NetworkLog:
    """The DevTools network events of one browser, kept across reads (each read drains Chromium's)."""

    def __init__(self, driver):
        self.driver = driver
        self.events = []

    def read(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"].startswith("Network."):
                self.events.append((entry["timestamp"], message["method"], message["params"]))
        return self.events

    def requests(self, path, method=None):
        """The ids of the requests to `path` (any origin), with the times they were sent."""
        found = []
        for stamp, name, params in self.read():
            if name == "Network.requestWillBeSent" and params["request"]["url"].endswith(path) and \
                    (method is None or params["request"]["method"] == method):
                found.append((params["requestId"], stamp))
            elif name == "Network.webSocketCreated" and params["url"].endswith(path):
                found.append((params["requestId"], stamp))
        return found

    def status(self, request_id):
        for _, name, params in self.events:
            if params.get("requestId") != request_id:
                continue
            if name == "Network.responseReceivedExtraInfo":
                return params["statusCode"]
            if name == "Network.webSocketHandshakeResponseReceived":
                return params["response"]["status"]
            if name == "Network.webSocketFrameError":  # a refused handshake: the answer is only in the error
                code = params["errorMessage"].rsplit("Unexpected response code: ", 1)
                if len(code) == 2:
                    return int(code[1])
        return None

    def cookies_sent(self, request_id):
        for _, name, params in self.events:
            if name == "Network.requestWillBeSentExtraInfo" and params.get("requestId") == request_id:
                return [c["cookie"]["name"] for c in params.get("associatedCookies", []) if not c.get("blockedReasons")]
        return []


class AdministrationPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        cls.host = start_host(cls.directory)
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.send_signal(signal.SIGINT)
        try:
            cls.host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.host.kill()
            cls.host.wait()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = unittest.TestCase.run(self, result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.keep_artifacts()
        return outcome

    def keep_artifacts(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        name = os.path.join(ARTIFACTS, self.id().rsplit(".", 1)[-1])
        try:
            self.driver.save_screenshot(name + ".png")
            with open(name + ".html", "w", encoding="utf-8") as out:
                out.write(self.driver.page_source)
        except Exception as e:  # the browser itself may be what failed
            print("could not keep the browser artifacts:", e, file=sys.stderr)

    def test_page_loads_with_the_sign_in_panel_and_everything_else_hidden(self):
        d = self.driver
        d.get(URL)
        self.assertEqual(d.title, "Your Home Host · Ostrevane")
        # The script ran: it is served from the page's own origin, which the policy allows.
        deadline = time.monotonic() + 10
        while d.execute_script("return document.documentElement.dataset.adminScript") != "loaded":
            self.assertLess(time.monotonic(), deadline, "admin.js did not run")
            time.sleep(0.1)
        self.assertTrue(d.find_element(By.ID, "login-panel").is_displayed())
        # A first-run host without a setup link: the page says where setup is finished.
        deadline = time.monotonic() + 10
        while not d.find_element(By.ID, "setup-pending").is_displayed():
            self.assertLess(time.monotonic(), deadline, "the setup view did not show")
            time.sleep(0.1)
        self.assertEqual(d.find_element(By.ID, "setup-pending-text").text, PENDING_TEXT)
        # The command that finishes the setup here, for this host's configuration directory; it works.
        command = d.find_element(By.ID, "setup-command")
        self.assertTrue(command.is_displayed())
        config = os.path.join(self.directory, "ostrevane-host.toml")
        self.assertEqual(command.text, "ostrevane-host --config '%s' configure-admin --no-password" % config)
        words = shlex.split(command.text)
        ran = subprocess.run([HOST] + words[1:], env=host_environment(self.directory), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertTrue(ran.stdout.startswith("Administration without a password on this computer: open " + URL))
        self.assertTrue(os.path.isfile(os.path.join(self.directory, "administration", "admin.toml")))
        for hidden in ("login-form", "setup-form", "host-panel", "logout", "notice", "copy-toast"):
            self.assertFalse(d.find_element(By.ID, hidden).is_displayed(), hidden)
        # The hidden attribute wins over every display rule of the style sheet.
        shown = d.execute_script(
            "return Array.from(document.querySelectorAll('[hidden]'))"
            ".filter(e => getComputedStyle(e).display !== 'none').map(e => e.id || e.tagName);")
        self.assertEqual(shown, [])
        self.assertGreater(d.execute_script("return document.querySelectorAll('[hidden]').length"), 20)
        # The style sheet applied (the paper background), and the icon loaded.
        self.assertEqual(d.execute_script("return getComputedStyle(document.documentElement).backgroundColor"),
                         "rgb(245, 243, 238)")
        self.assertTrue(d.execute_script(
            "const i = document.querySelector('.brand img'); return i.complete && i.naturalWidth > 0;"))
        self.assertEqual(d.execute_script("return window.__cspViolations"), [])
        messages = [entry["message"] for entry in d.get_log("browser")]
        self.assertEqual([m for m in messages if "Content Security Policy" in m], [])



class TricklingClients:
    """Clients that hold administration connections without ever completing a request head: each sends
    one byte of a head every 5 s and re-opens its connection `reopen_after` seconds after the server
    closed it (at the head bound, for a newcomer, or refused at once). One thread polls them all."""

    HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\n"

    def __init__(self, count, reopen_after):
        self.reopen_after = reopen_after
        self.lock = threading.Lock()
        self.clients = [{"socket": None, "opened": 0.0, "next_byte": 0.0, "reopen_at": 0.0, "sent": 0}
                        for _ in range(count)]
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join()
        for c in self.clients:
            if c["socket"]:
                c["socket"].close()

    def all_held_for(self, age):
        with self.lock:
            now = time.monotonic()
            return all(c["socket"] and now - c["opened"] >= age for c in self.clients)

    def closed(self, c, now):
        c["socket"].close()
        c["socket"] = None
        c["reopen_at"] = now + self.reopen_after

    def run(self):
        while not self.stopping:
            with self.lock:
                wake = time.monotonic() + 0.05
                for c in self.clients:
                    now = time.monotonic()
                    if c["socket"] is None and now >= c["reopen_at"]:
                        try:
                            c["socket"] = socket.create_connection(("127.0.0.1", 58443), timeout=5)
                            c["socket"].setblocking(False)
                            c["opened"] = c["next_byte"] = time.monotonic()
                            c["sent"] = 0
                        except OSError:
                            c["reopen_at"] = now + 0.01
                    if c["socket"] is not None and time.monotonic() >= c["next_byte"]:
                        byte = self.HEAD[c["sent"] % len(self.HEAD):][:1]
                        c["sent"] += 1
                        c["next_byte"] += 5
                        try:
                            c["socket"].send(byte)
                        except OSError:
                            self.closed(c, time.monotonic())
                    wake = min(wake, c["next_byte"] if c["socket"] is not None else c["reopen_at"])
                open_sockets = {c["socket"]: c for c in self.clients if c["socket"] is not None}
            readable, _, _ = select.select(list(open_sockets), [], [], max(0.0, wake - time.monotonic()))
            with self.lock:
                for s in readable:
                    try:
                        data = s.recv(256)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self.closed(open_sockets[s], time.monotonic())


class PageUnderAttack(unittest.TestCase):
    """Sixteen clients that re-open their connections and trickle their heads hold the loopback class;
    Chromium still loads the page, again and again, for the 30 s of the attack."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        cls.host = start_host(cls.directory)
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))

    tearDownClass = classmethod(AdministrationPage.tearDownClass.__func__)
    run = AdministrationPage.run
    keep_artifacts = AdministrationPage.keep_artifacts

    def test_the_page_loads_while_sixteen_trickling_clients_hold_the_connections(self):
        d = self.driver
        # Re-opened at once: the clients take, one after the other, the permits of the others while
        # the page holds its several connections, so that none of them has waited a second when the
        # page's next request comes; that request waits its turn in the queue.
        attack = TricklingClients(16, 0)
        try:
            # A newcomer takes the permit of a connection that has waited a second for its head.
            wait_until(lambda: attack.all_held_for(1.2), "the attack to hold the class", timeout=20)
            end = time.monotonic() + 30
            loads = 0
            slowest = 0.0
            while time.monotonic() < end:
                started = time.monotonic()
                d.get(URL)
                self.assertEqual(d.title, "Your Home Host · Ostrevane")
                wait_until(lambda: d.execute_script("return document.documentElement.dataset.adminScript") == "loaded",
                           "admin.js to run", timeout=10)
                wait_until(lambda: shown(d, "setup-pending"), "the setup view (the page's API answers)", timeout=10)
                self.assertEqual(d.execute_script("return getComputedStyle(document.documentElement).backgroundColor"),
                                 "rgb(245, 243, 238)", "the style sheet applied")
                self.assertTrue(d.execute_script(
                    "const i = document.querySelector('.brand img'); return i.complete && i.naturalWidth > 0;"),
                    "the icon loaded")
                loads += 1
                slowest = max(slowest, time.monotonic() - started)
                d.get("about:blank")
                time.sleep(1)
            print("page loads during the attack: %d, the slowest %.2f s" % (loads, slowest), file=sys.stderr)
            self.assertGreaterEqual(loads, 3)
            self.assertTrue(attack.thread.is_alive(), "the attack ran throughout")
        finally:
            attack.stop()


class PasswordlessPage(AdministrationPage):
    """A host configured with `configure-admin --no-password`: the page opens the host panel at once
    and follows the host status over the live stream."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        configured = subprocess.run([HOST, "--config", os.path.join(cls.directory, "ostrevane-host.toml"),
                                     "configure-admin", "--no-password"], env=host_environment(cls.directory),
                                    capture_output=True, text=True, timeout=60)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        cls.host = start_host(cls.directory)
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))

    def test_page_loads_with_the_sign_in_panel_and_everything_else_hidden(self):
        pass  # the first-run view of the class above; this host is configured

    def test_host_panel_at_once_without_sign_out_and_live_without_reload(self):
        d = self.driver
        d.get(URL)
        deadline = time.monotonic() + 15
        while not d.find_element(By.ID, "host-panel").is_displayed():
            self.assertLess(time.monotonic(), deadline, "the host panel did not show")
            time.sleep(0.1)
        self.assertFalse(d.find_element(By.ID, "login-panel").is_displayed())
        self.assertFalse(d.find_element(By.ID, "logout").is_displayed(), "no sign-out without a password")
        self.assertEqual(d.execute_script("return document.cookie"), "", "the session cookie is HttpOnly")
        self.assertTrue(d.find_element(By.ID, "state").get_attribute("data-state"))
        d.execute_script("window.__sameLoad = true")
        # The live stream opens and stays open: no reconnect notice, the same page.
        time.sleep(3)
        self.assertNotEqual(d.find_element(By.ID, "notice").text,
                            "Connection to your host was interrupted. Reconnecting automatically…")
        self.assertTrue(d.execute_script("return window.__sameLoad === true"))
        self.assertTrue(d.find_element(By.ID, "updated").text.startswith("Live · "))
        self.assertEqual(d.execute_script("return window.__cspViolations"), [])
        # An unlinked host (here also without a home network): the account card shows its public ID and QR.
        identity = subprocess.run([HOST, "--config", os.path.join(self.directory, "ostrevane-host.toml"), "identity"],
                                  env=host_environment(self.directory), capture_output=True, text=True,
                                  timeout=60, check=True).stdout.strip()
        self.assertTrue(identity)
        wait_until(lambda: d.find_element(By.ID, "link-identity-value").text == identity, "the public ID")
        self.assertTrue(shown(d, "link-identity-qr"))
        self.assertEqual(d.execute_script("return document.querySelectorAll('#link-identity-qr > svg').length"), 1)

    def test_two_browsers_take_the_local_session_from_each_other_at_most_twice_a_minute(self):
        first = self.driver
        second = start_browser(os.path.join(self.directory, "second-profile"))
        try:
            logs = [NetworkLog(first), NetworkLog(second)]
            for log in logs:
                log.read()
                log.events.clear()  # what came before this case
            first.get(URL)
            second.get(URL)
            end = time.monotonic() + 60
            reopen_views = 0
            while time.monotonic() < end:
                for log in logs:
                    log.read()
                for driver in (first, second):
                    # A displaced page has no password to ask for: it says that it opens again.
                    self.assertFalse(shown(driver, "login-form"), "the password form on a passwordless host")
                    if shown(driver, "local-reopen"):
                        reopen_views += 1
                time.sleep(1)
            opened = sum(len(log.requests("/api/local-session", "POST")) for log in logs)
            self.assertGreaterEqual(opened, 2)
            self.assertLessEqual(opened, 6)
            self.assertGreater(reopen_views, 0)
            # Its button takes the session back at once.
            displaced = first if shown(first, "local-reopen") else second
            if shown(displaced, "local-reopen"):
                displaced.find_element(By.ID, "local-reopen-now").click()
                wait_until(lambda: shown(displaced, "host-panel"), "the host panel after Open it here now")
        finally:
            second.quit()


class LinkedHostName(AdministrationPage):
    """A linked host whose account names it with markup: the page shows the name as text."""

    NAME = "<script>window.__xss = 1</script><b>Living room</b>"

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        config = os.path.join(cls.directory, "ostrevane-host.toml")
        configured = subprocess.run([HOST, "--config", config, "configure-admin", "--no-password"],
                                    env=host_environment(cls.directory), capture_output=True, text=True, timeout=60)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        # A first run writes the configuration; the account link is added to it before the next.
        first = start_host(cls.directory)
        first.send_signal(signal.SIGINT)
        first.communicate(timeout=30)
        with open(config, "a", encoding="utf-8") as out:
            out.write('\n[ostrevane]\nhost_id = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"\ndisplay_name = %s\n'
                      % json.dumps(cls.NAME))
        cls.host = start_host(cls.directory)
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))

    def test_page_loads_with_the_sign_in_panel_and_everything_else_hidden(self):
        pass  # the first-run view of the class above; this host is configured

    def test_the_accounts_name_for_the_host_is_shown_as_text(self):
        d = self.driver
        d.get(URL)
        wait_until(lambda: d.find_element(By.ID, "host-panel").is_displayed(), "the host panel")
        wait_until(lambda: d.find_element(By.ID, "host-name-value").get_attribute("textContent") == self.NAME,
                   "the host name")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#host-name-value *"), [], "no element made of the name")
        self.assertIsNone(d.execute_script("return window.__xss === undefined ? null : window.__xss"))


def start_test_host(directory):
    """admin_test_host on the directory's configuration, its log in host.log, its standard input open."""
    log = open(os.path.join(directory, "host.log"), "a", encoding="utf-8")
    host = subprocess.Popen([TEST_HOST, "--config", os.path.join(directory, "ostrevane-host.toml")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                            env=host_environment(directory), text=True)
    log.close()
    if await_ready(host):
        return host
    raise AssertionError("the test host did not become ready; its log is in " + directory)


def stop_host(host):
    if host.poll() is None:
        host.send_signal(signal.SIGINT)
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
    for pipe in (host.stdin, host.stdout):
        if not pipe.closed:
            pipe.close()


OTHER_PORT_PAGE = b"<!doctype html><title>Another page on this computer</title><p>hello"


class OtherPortPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.send_header("content-length", str(len(OTHER_PORT_PAGE)))
        self.end_headers()
        self.wfile.write(OTHER_PORT_PAGE)

    def log_message(self, *args):
        pass


class PasswordHost(unittest.TestCase):
    """A host with an administration password, on admin_test_host whose VPN run the test scripts.
    The cases run in their numbered order: each builds on the host the one before left."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        verifier = subprocess.run(["argon2", "ostrevane-browser-salt", "-id", "-t", "2", "-m", "14", "-p", "1", "-e"],
                                  input=PASSWORD, capture_output=True, text=True, timeout=60, check=True).stdout.strip()
        admin = os.path.join(cls.directory, "administration")
        os.mkdir(admin, 0o700)
        with open(os.path.join(admin, "admin.toml"), "w", encoding="utf-8") as out:
            out.write('port = 58443\npassword_hash = "%s"\n' % verifier)
        cls.host = start_test_host(cls.directory)
        cls.drivers = []
        cls.driver = cls.new_browser("chromium-profile")
        cls.network = NetworkLog(cls.driver)

    @classmethod
    def new_browser(cls, name):
        driver = start_browser(os.path.join(cls.directory, name))
        cls.drivers.append(driver)
        return driver

    @classmethod
    def tearDownClass(cls):
        for driver in cls.drivers:
            driver.quit()
        stop_host(cls.host)
        shutil.rmtree(cls.directory, ignore_errors=True)

    run = AdministrationPage.run
    keep_artifacts = AdministrationPage.keep_artifacts

    def script(self, line):
        self.host.stdin.write(line + "\n")
        self.host.stdin.flush()

    def sign_in(self, driver, password=PASSWORD):
        driver.get(URL)
        wait_until(lambda: shown(driver, "login-form"), "the sign-in view")
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.CSS_SELECTOR, "#login-form button[type=submit]").click()

    def signed_in(self, driver):
        self.sign_in(driver)
        wait_until(lambda: shown(driver, "host-panel"), "the host panel")
        wait_until(lambda: driver.find_element(By.ID, "updated").text.startswith("Live · "), "the live stream")

    def test_1_sign_in_refuses_a_wrong_password_and_keeps_the_cookie_from_the_script(self):
        d = self.driver
        self.sign_in(d, "not the password")
        wait_until(lambda: d.find_element(By.ID, "notice").text == WRONG_PASSWORD_TEXT, "the wrong-password text")
        self.assertTrue(shown(d, "login-form"))
        self.assertFalse(shown(d, "host-panel"))
        self.assertEqual(d.find_element(By.ID, "password").get_attribute("value"), "")
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        d.find_element(By.CSS_SELECTOR, "#login-form button[type=submit]").click()
        wait_until(lambda: shown(d, "host-panel"), "the host panel")
        self.assertFalse(shown(d, "login-panel"))
        self.assertTrue(shown(d, "logout"))
        self.assertFalse(shown(d, "notice"))
        self.assertEqual(d.execute_script("return document.cookie"), "", "the session cookie is HttpOnly")
        self.assertEqual(d.execute_script("return window.__cspViolations"), [])

    def panel_texts(self):
        return self.driver.execute_script(
            "return Object.fromEntries(Array.from(document.querySelectorAll('#host-panel [id]'))"
            ".map(e => [e.id, e.textContent + '|' + e.hidden + '|' + (e.dataset.state || '')]));")

    def test_2_live_status_follows_the_run_without_a_reload(self):
        d = self.driver
        if not shown(d, "host-panel"):
            self.signed_in(d)
        wait_until(lambda: d.find_element(By.ID, "updated").text.startswith("Live · "), "the live stream")
        d.execute_script("window.__sameLoad = true")
        state = d.find_element(By.ID, "state")
        # The host starts its run by itself; a stopped one is started from the page.
        if state.get_attribute("data-state") == "stopped":
            d.find_element(By.ID, "toggle").click()
        # The run starts, then the script says it is up.
        wait_until(lambda: state.get_attribute("data-state") in ("starting", "running"), "the run to start")
        self.script("phase running VPN running")
        wait_until(lambda: state.get_attribute("data-state") == "running", "running")
        wait_until(lambda: d.find_element(By.ID, "toggle").text == "Stop VPN", "the toggle to read Stop VPN")

        # A change of the counters alone redraws only the traffic figures.
        self.script("counters 1200 0")
        wait_until(lambda: d.find_element(By.ID, "sent").text == "1.2 KiB", "the first counters")
        before = self.panel_texts()
        self.script("counters 5000 0")
        wait_until(lambda: d.find_element(By.ID, "sent").text == "4.9 KiB", "the second counters")
        after = self.panel_texts()
        changed = sorted(k for k in after if after[k] != before.get(k))
        self.assertEqual(changed, ["sent", "total"] if before["updated"] == after["updated"]
                         else ["sent", "total", "updated"])
        self.assertEqual(d.find_element(By.ID, "total").text, "4.9 KiB")

        # A failure, with markup in its message: shown as text, no element made, nothing run.
        hostile = "<img src=x onerror=\"window.__injected = true\">"
        self.script("phase error " + hostile)
        wait_until(lambda: state.text == "Needs attention", "the failure")
        self.assertEqual(state.get_attribute("data-state"), "error")
        self.assertEqual(d.find_element(By.ID, "state-title").text, "Your host needs attention.")
        message = d.find_element(By.ID, "message")
        self.assertEqual(message.text, hostile)
        self.assertEqual(d.execute_script("return document.querySelectorAll('img[src=x], #message *').length"), 0)
        time.sleep(0.5)  # a broken image's error event would have fired by now
        self.assertIsNone(d.execute_script("return window.__injected"))
        self.assertTrue(d.execute_script("return window.__sameLoad === true"), "the page was reloaded")
        # The run goes on for the cases after this one.
        self.script("phase running VPN running")
        wait_until(lambda: state.get_attribute("data-state") == "running", "running again")

    def test_3_a_page_on_another_port_cannot_act_with_the_cookie(self):
        d = self.driver
        if not shown(d, "host-panel"):
            self.signed_in(d)
        before = d.find_element(By.ID, "state").get_attribute("data-state")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), OtherPortPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            d.get("http://127.0.0.1:8000/")
            d.set_script_timeout(20)
            outcome = d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const post = fetch('http://127.0.0.1:58443/api/stop', { method: 'POST', mode: 'no-cors',
                    credentials: 'include', headers: { 'content-type': 'text/plain' }, body: '{}' })
                  .then(() => 'answered', (e) => 'failed');
                const live = new Promise((resolve) => {
                  const socket = new WebSocket('ws://127.0.0.1:58443/api/live');
                  socket.onopen = () => resolve('open');
                  socket.onclose = (e) => resolve('closed ' + e.code);
                });
                Promise.all([post, live]).then(done);""")
            self.assertEqual(outcome[1], "closed 1006")
            wait_until(lambda: self.network.requests("/api/stop", "POST") and
                       self.network.status(self.network.requests("/api/stop", "POST")[-1][0]) is not None,
                       "the answer to the other page's POST")
            stop = self.network.requests("/api/stop", "POST")[-1][0]
            self.assertEqual(self.network.status(stop), 403)
            self.assertIn("ostrevane_admin", self.network.cookies_sent(stop),
                          "the session cookie went with the other page's request")
            live = self.network.requests("/api/live")[-1][0]
            wait_until(lambda: self.network.status(live) is not None, "the answer to the other page's upgrade")
            self.assertEqual(self.network.status(live), 403)
        finally:
            server.shutdown()
            server.server_close()
            d.get(URL)
        self.assertIsNone(self.host.poll(), "the host still runs")
        wait_until(lambda: shown(d, "host-panel"), "the host panel, still signed in")
        self.assertEqual(d.find_element(By.ID, "state").get_attribute("data-state"), before)

    def test_4_signing_out_or_in_elsewhere_ends_the_other_pages(self):
        a = self.driver
        if not shown(a, "host-panel"):
            self.signed_in(a)
        tab_a = a.current_window_handle
        a.switch_to.new_window("window")
        tab_b = a.current_window_handle
        a.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_RECORDER})  # per tab
        a.get(URL)
        wait_until(lambda: shown(a, "host-panel"), "tab B's host panel")
        wait_until(lambda: a.find_element(By.ID, "updated").text.startswith("Live · "), "tab B's live stream")
        a.switch_to.window(tab_a)
        a.find_element(By.ID, "logout").click()
        wait_until(lambda: shown(a, "login-form"), "tab A's sign-in view")
        a.switch_to.window(tab_b)
        wait_until(lambda: [4401, "Administration sign-in required"] in a.execute_script("return window.__liveCloses"),
                   "tab B's stream to close 4401")
        wait_until(lambda: shown(a, "login-form"), "tab B's sign-in view")
        self.assertFalse(shown(a, "host-panel"))
        a.close()
        a.switch_to.window(tab_a)

        # A second browser signing in ends the first one's session the same way.
        self.signed_in(a)
        other = self.new_browser("second-profile")
        self.signed_in(other)
        wait_until(lambda: [4401, "Administration sign-in required"] in a.execute_script("return window.__liveCloses"),
                   "the first browser's stream to close 4401")
        wait_until(lambda: shown(a, "login-form"), "the first browser's sign-in view")
        self.assertTrue(shown(other, "host-panel"))

    def test_4a_a_ninth_window_is_told_that_too_many_are_open(self):
        d = self.driver
        if not shown(d, "host-panel"):
            self.signed_in(d)
        wait_until(lambda: d.find_element(By.ID, "updated").text.startswith("Live · "), "the first window's stream")
        first = d.current_window_handle
        windows = []
        try:
            for n in range(2, 10):
                d.switch_to.new_window("window")
                windows.append(d.current_window_handle)
                d.get(URL)
                wait_until(lambda: shown(d, "host-panel"), "window %d's host panel" % n)
                if n < 9:
                    wait_until(lambda: d.find_element(By.ID, "updated").text.startswith("Live · "),
                               "window %d's live stream" % n)
            ninth = windows[-1]
            wait_until(lambda: d.find_element(By.ID, "notice").text == TOO_MANY_WINDOWS, "the ninth window's notice")
            # One window closed: the ninth takes its stream and the notice goes.
            d.switch_to.window(windows[0])
            d.close()
            windows.pop(0)
            d.switch_to.window(ninth)
            wait_until(lambda: not shown(d, "notice"), "the notice to go", timeout=40)
            wait_until(lambda: d.find_element(By.ID, "updated").text.startswith("Live · "), "the ninth window's stream")
        finally:
            for handle in windows:
                d.switch_to.window(handle)
                d.close()
            d.switch_to.window(first)
        # The first window's stream anew, so that it is the browser's latest for the case after this one.
        d.get(URL)
        wait_until(lambda: shown(d, "host-panel"), "the first window's host panel")
        wait_until(lambda: d.find_element(By.ID, "updated").text.startswith("Live · "), "the first window's stream")

    def test_5_a_killed_host_is_retried_with_growing_waits_and_its_restart_asks_for_sign_in(self):
        d = self.driver
        if not shown(d, "host-panel"):
            self.signed_in(d)
        self.network.read()
        before = len(self.network.requests("/api/live"))
        current = self.network.requests("/api/live")[-1][0]
        self.host.kill()
        self.host.wait()
        self.host.stdin.close()
        self.host.stdout.close()
        wait_until(lambda: d.find_element(By.ID, "notice").text == LIVE_NOTICE, "the reconnect notice")
        wait_until(lambda: len(self.network.requests("/api/live")) >= before + 4, "four attempts", timeout=40)
        closed = [stamp for stamp, name, params in self.network.events
                  if name == "Network.webSocketClosed" and params["requestId"] == current]
        self.assertEqual(len(closed), 1, "the stream open before the kill closed")
        times = closed + [stamp for _, stamp in self.network.requests("/api/live")[before:before + 4]]
        gaps = [round((b - a) / 1000.0, 2) for a, b in zip(times, times[1:])]
        for gap, expected in zip(gaps, (1, 2, 4, 8)):
            self.assertAlmostEqual(gap, expected, delta=0.75, msg=gaps)
        self.assertTrue(shown(d, "host-panel"), "the page waits for the host with its panel")
        # The restarted host has no session: its refused upgrade and 401 status bring the sign-in view.
        type(self).host = start_test_host(self.directory)
        wait_until(lambda: shown(d, "login-form"), "the sign-in view after the restart", timeout=40)
        self.assertFalse(shown(d, "host-panel"))
        self.assertFalse(shown(d, "notice"), "the reconnect notice stays behind: " + d.find_element(By.ID, "notice").text)


SETUP_PASSWORD = "a first-run password"
ALREADY_CONFIGURED = "Administration access is already configured. Open Ostrevane again."


def processes_running(words):
    """The ids of the processes whose command line is exactly `words` after the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join("/proc", entry, "cmdline"), "rb") as f:
                line = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if [w.decode("utf-8", "replace") for w in line[1:]] == words:
            found.append(int(entry))
    return found


class LauncherFirstRun(unittest.TestCase):
    """The newcomer's first run: `ostrevane-host` without a subcommand starts the host and hands the
    browser (here a recording stand-in for xdg-open) its private redirect page; Chromium opens that
    page, is led to the setup link and sets the administration password."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        cls.config = os.path.join(cls.directory, "ostrevane-host.toml")
        cls.record = os.path.join(cls.directory, "opened")
        runtime = os.path.join(cls.directory, "runtime")
        os.mkdir(runtime, 0o700)
        bin_dir = os.path.join(cls.directory, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\n" % shlex.quote(cls.record))
        os.chmod(opener, 0o755)
        env = host_environment(cls.directory)
        env.update(PATH=bin_dir + ":" + env.get("PATH", "/usr/bin:/bin"), XDG_RUNTIME_DIR=runtime)
        cls.launched = subprocess.run([HOST, "--config", cls.config], env=env, capture_output=True, text=True, timeout=120)
        cls.drivers = []
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))
        cls.drivers.append(cls.driver)
        cls.network = NetworkLog(cls.driver)

    @classmethod
    def tearDownClass(cls):
        for driver in cls.drivers:
            driver.quit()
        # The host this test's launcher started, by its own command line.
        for pid in processes_running(["--config", cls.config, "run"]):
            os.kill(pid, signal.SIGINT)
        deadline = time.monotonic() + 30
        while processes_running(["--config", cls.config, "run"]) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in processes_running(["--config", cls.config, "run"]):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(cls.directory, ignore_errors=True)

    run = AdministrationPage.run
    keep_artifacts = AdministrationPage.keep_artifacts

    def test_the_launchers_page_sets_the_password_once_and_a_stolen_link_cannot(self):
        self.assertEqual(self.launched.returncode, 0, self.launched.stderr)
        with open(self.record, encoding="utf-8") as f:
            opened = f.read().splitlines()
        self.assertEqual(len(opened), 1)
        self.assertTrue(opened[0].startswith("file://") and opened[0].endswith("/ostrevane-launcher/setup-link.html"),
                        opened)
        token_file = os.path.join(self.directory, "administration", "setup-token")
        with open(token_file, encoding="utf-8") as f:
            token = f.read()
        self.assertEqual(len(token), 43)
        d = self.driver

        # A page on another port with the stolen token: refused by its Origin, and the link still works.
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), OtherPortPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            d.get("http://127.0.0.1:8000/")
            d.set_script_timeout(20)
            d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                fetch('http://127.0.0.1:58443/api/setup/password', { method: 'POST', mode: 'no-cors',
                    headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ token: arguments[0], password: null }) })
                  .then(() => done('answered'), () => done('failed'));""", token)
            wait_until(lambda: self.network.requests("/api/setup/password", "POST") and
                       self.network.status(self.network.requests("/api/setup/password", "POST")[-1][0]) is not None,
                       "the answer to the other page's POST")
            self.assertEqual(self.network.status(self.network.requests("/api/setup/password", "POST")[-1][0]), 403)
        finally:
            server.shutdown()
            server.server_close()
        self.assertTrue(os.path.exists(token_file), "the link was not spent")

        # The browser opens what the launcher handed it and lands on the setup form.
        d.get(opened[0])
        wait_until(lambda: d.current_url.startswith("http://127.0.0.1:58443/"), "the redirect to the page")
        wait_until(lambda: shown(d, "setup-form"), "the setup form")
        d.find_element(By.CSS_SELECTOR, "#setup-form summary").click()
        d.find_element(By.ID, "new-password").send_keys(SETUP_PASSWORD)
        d.find_element(By.ID, "confirm-password").send_keys(SETUP_PASSWORD)
        d.find_element(By.CSS_SELECTOR, "#setup-form button[type=submit]").click()
        wait_until(lambda: shown(d, "host-panel"), "the host panel after setup", timeout=30)

        import argon2  # python3-argon2: an independent reading of the saved verifier
        with open(os.path.join(self.directory, "administration", "admin.toml"), encoding="utf-8") as f:
            saved = f.read()
        verifier = saved.split('password_hash = "', 1)[1].split('"', 1)[0]
        self.assertTrue(verifier.startswith("$argon2id$v=19$m=19456,t=2,p=1$"), verifier)
        self.assertTrue(argon2.PasswordHasher().verify(verifier, SETUP_PASSWORD))
        self.assertFalse(os.path.exists(token_file), "the used link's file is gone")

        # The same token once more, from the page itself: the first run is over.
        answer = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/setup/password', { method: 'POST', headers: { 'content-type': 'application/json' },
                body: JSON.stringify({ token: arguments[0], password: null }) })
              .then(async (r) => done([r.status, await r.json()]), (e) => done(['failed', String(e)]));""", token)
        self.assertEqual(answer, [409, {"message": ALREADY_CONFIGURED}])
        self.assertEqual(d.execute_script("return window.__cspViolations"), [])

# The page's panels against status documents that the test scripts in the page: real messages of
# the live stream are held back while `window.__liveMuted` is set, and `__live(m)` hands a message
# to the page's socket. Requests go to the host's real routes, except where `__canned` holds an
# answer a real host never gives (a hostile QR picture, an answer held back, a pairing invitation
# of a running Home, a firewall kind other than "windows").
# Every request the page makes, its body too, is kept in `__posted`.
CANNED_ROUTES = """
window.__canned = JSON.parse(window.localStorage.getItem('__canned') || '{}');
window.__posted = [];
window.__liveMuted = false;
window.__sockets = [];
(function () {
  const nativeFetch = window.fetch.bind(window);
  window.fetch = function (path, options) {
    const key = (options && options.method || 'GET') + ' ' + path;
    const answer = window.__canned[key];
    window.__posted.push([key, options && options.body ? JSON.parse(options.body) : null]);
    if (!answer) return nativeFetch(path, options);
    const reply = () => new Response(answer.body === undefined ? null : JSON.stringify(answer.body),
      { status: answer.status || 200, headers: { 'content-type': 'application/json' } });
    return answer.delay ? new Promise((resolve) => setTimeout(() => resolve(reply()), answer.delay))
      : Promise.resolve(reply());
  };
  const Wrapped = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const socket = protocols === undefined ? new Wrapped(url) : new Wrapped(url, protocols);
    let handler = null;
    socket.onmessage = null;
    Object.defineProperty(socket, 'onmessage', {
      get() { return handler; },
      set(value) { handler = value; },
    });
    socket.addEventListener('message', function (e) { if (!window.__liveMuted && handler) handler(e); });
    window.__sockets.push(socket);
    return socket;
  };
  window.WebSocket.prototype = Wrapped.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.__live = function (message) {
    const open = window.__sockets.filter((s) => s.readyState === 1);
    const socket = open[open.length - 1];
    if (!socket || !socket.onmessage) return false;
    socket.onmessage({ data: JSON.stringify(message) });
    return true;
  };
})();
"""

BASE_STATUS = {
    "host_name": "Home", "host_name_max_bytes": 48, "home_network": {"interface": None, "networks": []},
    "state": "running", "message": "VPN running", "identity": "host-identity", "relays": 1, "bytes_sent": 0,
    "bytes_received": 0, "administration_url": "http://127.0.0.1:58443/", "dns_servers": [],
    "host_access": "lan_only", "host_forwarding": "userspace", "startup": "linux_user", "account_linked": True,
    "account_unrecognised": False, "home_pairing": {"revision": 1, "state": "idle"},
    "file_transfer_frames_refused": 0,
}
QR = ('<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="100%" height="33" viewBox="0 0 33 33" '
      'shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/><path d="M4,4h1v1h-1z" fill="#000"/></svg>')


class RecordingPort(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        RecordingPort.seen.append(self.path)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def write_private(path, text):
    """A root-owned file nobody else may read, in root-owned folders of mode 0700."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as out:
        out.write(text)


def install_winshim(program_data):
    """The build's Windows tools stand-in under <program_data>/ostrevane/sysroot, as scripts/setup
    installs it: regular copies, and System32/cmd.exe marking the system directory."""
    shim = os.path.join(os.path.dirname(os.path.dirname(HOST)), "ostrevane_winshim", "ostrevane-winshim")
    system = os.path.join(program_data, "ostrevane", "sysroot", "System32")
    for name in ("WindowsPowerShell/v1.0/powershell.exe", "pnputil.exe", "icacls.exe", "rundll32.exe"):
        target = os.path.join(system, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(shim, target)
        os.chmod(target, 0o755)
    with open(os.path.join(system, "cmd.exe"), "w", encoding="utf-8") as out:
        out.write("cmd")


LAN_ADDRESS, LAN_NETWORK = "192.168.77.1", "192.168.77.0/24"
RULE_NAME = "Ostrevane-Host-Administration-LAN"


def owned_rules():
    listed = json.loads(subprocess.run(["nft", "-j", "list", "ruleset"], capture_output=True, text=True,
                                       check=True, timeout=30).stdout)
    return [o["rule"] for o in listed["nftables"] if "rule" in o and o["rule"].get("comment", "").startswith(RULE_NAME)]


class PagePanels(AdministrationPage):
    """The page's cards on a passwordless host, fed with scripted status documents. Its home
    network is a veth pair in the test's own network namespace (home0 with 192.168.77.1/24, marked
    Private in the host's key store), where LAN administration starts switched on and the host
    changes its firewall rule through the stand-in for the Windows tools."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="ostrevane-browser-")
        program_data = os.path.join(cls.directory, "programdata")
        install_winshim(program_data)
        write_private(os.path.join(program_data, "ostrevane", "registry", "HKLM", "SOFTWARE", "Microsoft",
                                   "Windows NT", "CurrentVersion", "NetworkList", "Interfaces", "home0", "Category"),
                      "Private")
        for command in ("ip link add home0 type veth peer name home1", "ip link set home1 up",
                        "ip address add %s/24 dev home0" % LAN_ADDRESS, "ip link set home0 up"):
            subprocess.run(shlex.split(command), check=True, timeout=30)
        configured = subprocess.run([HOST, "--config", os.path.join(cls.directory, "ostrevane-host.toml"),
                                     "configure-admin", "--no-password"], env=host_environment(cls.directory),
                                    capture_output=True, text=True, timeout=60)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        write_private(os.path.join(cls.directory, "administration", "network.toml"),
                      'enabled = true\naddress = "%s"\nallowed_network = "%s"\n' % (LAN_ADDRESS, LAN_NETWORK))
        cls.host = start_host(cls.directory, ProgramData=program_data)
        cls.driver = start_browser(os.path.join(cls.directory, "chromium-profile"))
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CANNED_ROUTES})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["ip", "link", "del", "home0"], timeout=30)
        subprocess.run(["nft", "delete", "table", "inet", "ostrevane"], capture_output=True, timeout=30)

    def test_page_loads_with_the_sign_in_panel_and_everything_else_hidden(self):
        pass  # the first-run view of the first class; this host is configured

    def open_page(self, canned=None):
        """The page, its first requests already answered from `canned`."""
        d = self.driver
        d.get(URL)
        d.execute_script("window.localStorage.setItem('__canned', JSON.stringify(arguments[0] || {}))", canned or {})
        d.refresh()
        wait_until(lambda: shown(d, "host-panel"), "the host panel")
        wait_until(lambda: d.execute_script("return window.__sockets.some((s) => s.readyState === 1)"), "the live socket")
        d.execute_script("window.__liveMuted = true")
        # The session's token, as the host's own documents carry it, for the scripted ones: the
        # page writes to the host's real routes with the token of the last document it displayed.
        self.csrf, self.host_identity = d.execute_async_script(
            "const done = arguments[0]; fetch('/api/status').then((r) => r.json())"
            ".then((s) => done([s.csrf, s.identity]), () => done(['', '']))")
        self.assertTrue(self.csrf, "no session token")
        return d

    def live(self, **fields):
        status = dict(BASE_STATUS, csrf=self.csrf)
        status.update(fields)
        self.assertTrue(self.driver.execute_script("return window.__live(arguments[0])", status), "no open socket")
        return status

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).get_attribute("textContent")

    def posted(self, key):
        return [body for name, body in self.driver.execute_script("return window.__posted") if name == key]

    def test_a_qr_image_keeps_only_plain_svg_and_never_fetches(self):
        d = self.open_page()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), RecordingPort)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            svg = '<svg xmlns="http://www.w3.org/2000/svg" width="33" height="33" viewBox="0 0 33 33">%s</svg>'
            cases = [  # (what, the answer's qr_svg, an image is shown)
                ("the host's own picture", QR, True),
                ("a script element", svg % '<script>window.__xss = 1</script><rect width="1" height="1"/>', False),
                ("an onload attribute", svg.replace("<svg ", '<svg onload="window.__xss = 1" ') % "", True),
                ("a foreignObject", svg % '<foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>', False),
                ("an element outside SVG", svg % '<rect xmlns="urn:other" width="1"/>', False),
                ("a root outside SVG", '<svg xmlns="urn:other"><rect/></svg>', False),
                ("a fill from a foreign URL", svg % '<rect width="1" height="1" fill="url(http://127.0.0.1:8000/x)"/>', False),
                ("a stroke from a foreign URL", svg % '<path d="M0,0h1" stroke="url(http://127.0.0.1:8000/y)"/>', False),
                ("a width that is no number", svg % '<rect width="calc(1px)" height="1"/>', False),
                ("a path with other characters", svg % '<path d="M0,0 url(x)"/>', False),
                ("an href", svg % '<rect width="1" height="1" href="http://127.0.0.1:8000/z"/>', True),
                ("markup that does not parse", "<svg", False),
                ("no text", "", False),
            ]
            before = len(self.posted("GET /api/identity"))  # the host's own identity, shown at sign-in
            for number, (what, qr, kept) in enumerate(cases):
                with self.subTest(what):
                    identity = "identity-%d" % number
                    d.execute_script("window.__canned['GET /api/identity'] = {body: arguments[0]}",
                                     {"identity": identity, "qr_svg": qr})
                    self.live(identity=identity, account_linked=False)
                    wait_until(lambda: self.text("link-identity-value") == identity, "the identity")
                    wait_until(lambda: len(self.posted("GET /api/identity")) == before + number + 1, "the fetch")
                    time.sleep(0.2)
                    images = d.execute_script("""
                        const holder = document.getElementById('link-identity-qr');
                        return [holder.hidden, [...holder.querySelectorAll('*')].map((e) =>
                          [e.localName, e.getAttributeNames().sort().join(' ')])];""")
                    hidden, elements = images
                    self.assertEqual(not hidden and bool(elements), kept, elements)
                    for name, attributes in elements:
                        for attribute in attributes.split():
                            self.assertIn(attribute, ["xmlns", "version", "width", "height", "viewBox", "shape-rendering",
                                                      "fill", "d", "x", "y", "stroke", "aria-hidden", "focusable"])
            time.sleep(0.5)
            self.assertEqual(RecordingPort.seen, [], "the page fetched a resource named by a QR code")
            self.assertIsNone(d.execute_script("return window.__xss === undefined ? null : window.__xss"))
            # Parsing the text in an inert document may report its inline handler or the parser's
            # error styling to the page's policy; nothing is ever loaded or run.
            for violation in d.execute_script("return window.__cspViolations"):
                self.assertTrue(violation.endswith(" inline"), violation)
        finally:
            server.shutdown()
            server.server_close()

    def test_names_sentences_and_reports_with_markup_show_as_text(self):
        d = self.open_page()
        markup = '<img src=x onerror="window.__xss = 1"><script>window.__xss = 2</script>'
        cases = [  # (field, the status fields that carry the markup, element that shows it)
            ("device name", None, "registered-device-list"),
            ("host name", {"host_name": "<script>window.__xss = 3</script>"}, "host-name-value"),
            ("support report", {"support_report": markup}, "support-report"),
            ("pairing error", {"pairing_error": markup}, "account-pairing-error"),
            ("failure message", {"home_pairing": {"revision": 3, "state": "failed", "failure": "other",
                                                  "failure_message": markup}}, "device-pairing-result-text"),
        ]
        self.live(home_pairing={"revision": 2, "state": "inviting", "invitation_id": "elsewhere",
                                "expires_in_millis": 60000})
        for what, fields, element in cases:
            with self.subTest(what):
                if fields is None:
                    status = dict(BASE_STATUS)
                    status["devices"] = [{"identity": "A" * 30, "display_name": markup, "confirmed": True,
                                          "connected": False}]
                    d.execute_script("window.__live(arguments[0])", status)
                else:
                    self.live(**fields)
                wait_until(lambda: markup in self.text(element) or "window.__xss = 3" in self.text(element),
                           "the text in " + element)
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#%s img, #%s script, #%s b" % (element, element, element)), [])
        time.sleep(0.5)
        self.assertIsNone(d.execute_script("return window.__xss === undefined ? null : window.__xss"))
        self.assertEqual(d.execute_script("return window.__cspViolations"), [])

    def test_the_devices_card_follows_the_pairing_and_the_list(self):
        d = self.open_page()
        inviting = {"revision": 5, "state": "inviting", "invitation_id": "inv-1", "expires_in_millis": 245000}
        # Another session's invitation: the notice instead of the code, nothing to copy.
        status = dict(BASE_STATUS, home_pairing=inviting)
        countdown = d.execute_script("window.__live(arguments[0]); "
                                     "return document.getElementById('device-invitation-countdown').textContent", status)
        self.assertEqual(countdown, "4:05")
        wait_until(lambda: shown(d, "device-invitation"), "the invitation block")
        self.assertEqual(self.text("device-invitation-guidance"), "A pairing code is already shown in another administration session. Use that session, stop pairing here, or wait for the code to expire.")
        self.assertFalse(shown(d, "device-invitation-copy"))
        self.assertFalse(shown(d, "device-invitation-qr"))
        self.assertFalse(d.find_element(By.ID, "copy-device-invitation").is_enabled())
        # A lower revision is ignored; after the socket reopens it is taken.
        self.live(home_pairing={"revision": 4, "state": "idle"})
        time.sleep(0.3)
        self.assertTrue(shown(d, "device-invitation"), "a stale pairing was rendered")
        count = d.execute_script("return window.__sockets.length")
        d.execute_script("window.__sockets[window.__sockets.length - 1].close()")
        wait_until(lambda: d.execute_script("return window.__sockets.length > arguments[0] && "
                                            "window.__sockets[window.__sockets.length - 1].readyState === 1", count),
                   "the reopened socket", timeout=20)
        self.live(home_pairing={"revision": 1, "state": "idle"})
        wait_until(lambda: not shown(d, "device-invitation"), "the pairing after the reconnect")
        # This page's invitation: its code and QR.
        # (Canned: the card follows its invitation through the live documents these tests script,
        # which a real invitation would never reach.)
        d.execute_script("window.__canned['POST /api/devices/pairing'] = {body: arguments[0]}",
                         {"invitation_id": "inv-2", "invitation": "ostrevane-pair:abc", "qr_svg": QR,
                          "pairing": {"revision": 2, "state": "inviting", "invitation_id": "inv-2",
                                      "expires_in_millis": 245000}})
        wait_until(lambda: d.find_element(By.ID, "add-device").is_enabled(), "Add device")
        d.find_element(By.ID, "add-device").click()
        wait_until(lambda: shown(d, "device-invitation-copy"), "this page's code")
        self.assertEqual(self.posted("POST /api/devices/pairing"), [{}])
        self.assertEqual(d.find_element(By.ID, "device-invitation-text").get_attribute("value"), "ostrevane-pair:abc")
        self.assertTrue(shown(d, "device-invitation-qr"))
        self.assertTrue(d.find_element(By.ID, "copy-device-invitation").is_enabled())
        # Compared and paired: the result goes after 10 s; an expired one stays.
        self.live(home_pairing={"revision": 3, "state": "comparing", "pair_id": "p1", "client_name": "Phone",
                                "verification_code": "12345678", "expires_in_millis": 60000})
        wait_until(lambda: shown(d, "device-confirmation"), "the comparison")
        self.assertEqual(self.text("device-pairing-pin"), "1234 5678")
        sent = time.monotonic()
        self.live(home_pairing={"revision": 4, "state": "paired", "pair_id": "p1"})
        wait_until(lambda: shown(d, "device-pairing-result"), "the paired result")
        self.assertTrue(self.text("device-pairing-result-text").startswith("Phone is registered with Ostrevane"))
        # Its 10 s run from the message: never sooner; the bound after them only waits out a
        # loaded machine.
        wait_until(lambda: not shown(d, "device-pairing-result"), "the paired result to go", timeout=60)
        self.assertGreaterEqual(time.monotonic() - sent, 10)
        self.live(home_pairing={"revision": 5, "state": "inviting", "invitation_id": "inv-3", "expires_in_millis": 1000})
        self.live(home_pairing={"revision": 6, "state": "expired"})
        wait_until(lambda: shown(d, "device-pairing-result"), "the expired result")
        self.assertEqual(self.text("device-pairing-result-text"), "The pairing code expired before pairing finished. No device was added.")
        time.sleep(11)
        self.assertTrue(shown(d, "device-pairing-result"), "an error result stays")
        # The list: 18 characters whole, 19 shortened; the removal of a device the host does not
        # have (the host's own identity, which no device of it has), through the host's route.
        stranger = self.host_identity
        status = dict(BASE_STATUS, csrf=self.csrf)
        status["devices"] = [{"identity": "B" * 18, "display_name": "Laptop", "confirmed": True, "connected": True},
                             {"identity": "0123456789abcdefXYZ", "display_name": "Tablet", "confirmed": False},
                             {"identity": stranger, "display_name": "Stranger", "confirmed": True, "connected": False}]
        d.execute_script("window.__live(arguments[0])", status)
        wait_until(lambda: len(d.find_elements(By.CSS_SELECTOR, "#registered-device-list > li")) == 3, "three rows")
        shortened = [e.get_attribute("textContent") for e in d.find_elements(By.CSS_SELECTOR, "#registered-device-list .device-identity")]
        self.assertEqual(shortened, ["B" * 18, "0123456789ab…defXYZ", stranger[:12] + "…" + stranger[-6:]])
        pills = [e.get_attribute("textContent") for e in d.find_elements(By.CSS_SELECTOR, "#registered-device-list .pill")]
        self.assertEqual(pills[:2], ["Connected", "Registration pending"])
        d.find_elements(By.CSS_SELECTOR, '#registered-device-list [data-role="remove"]')[2].click()
        wait_until(lambda: d.find_elements(By.CSS_SELECTOR, '#registered-device-list li[data-confirming="true"]'), "the question")
        d.find_element(By.CSS_SELECTOR, '#registered-device-list [data-role="confirm"]').click()
        wait_until(lambda: shown(d, "registered-devices-feedback"), "the removal's answer")
        self.assertEqual(self.text("registered-devices-feedback"), "The device is not registered on this host.")
        self.assertEqual(self.posted("POST /api/devices/%s/remove" % stranger), [{}])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, '#registered-device-list li[data-confirming="true"]'), [])

    def lan_off(self):
        """LAN administration off through the host's own route, for a case that starts from there."""
        answer = self.driver.execute_async_script(
            "const done = arguments[1]; fetch('/api/network', {method: 'POST', headers: {'content-type': "
            "'application/json', 'x-ostrevane-csrf': arguments[0]}, body: JSON.stringify({enabled: false, "
            "address: null, allowed_network: null})}).then((r) => done(r.status), (e) => done(String(e)))", self.csrf)
        self.assertEqual(answer, 200)

    def test_settings_panels_post_what_the_user_chose(self):
        d = self.open_page()
        if self.driver.execute_async_script("const done = arguments[0]; fetch('/api/network').then((r) => r.json())"
                                            ".then((n) => done(n.enabled), () => done(null))"):
            self.lan_off()
            d = self.open_page()
        # The host's own answer: LAN administration off, so no firewall permission to show.
        wait_until(lambda: self.posted("GET /api/network"), "the network fetch")
        wait_until(lambda: not d.find_element(By.ID, "lan-enabled").is_selected(), "the LAN settings")
        for block in ("windows-firewall", "firewall-help", "firewall-manual"):
            self.assertFalse(shown(d, block), block)
        self.assertFalse(d.find_element(By.ID, "lan-enabled").is_enabled(), "a passwordless host cannot turn LAN on")
        # DNS: the typed list as the host should get it, and back to automatic.
        self.live(state="stopped")
        d.find_element(By.CSS_SELECTOR, 'input[name="dns-mode"][value="custom"]').click()
        d.find_element(By.ID, "dns-servers").send_keys("1.1.1.1,,  8.8.8.8 ")
        d.find_element(By.ID, "dns-save").click()
        wait_until(lambda: self.posted("POST /api/dns"), "the DNS post")
        self.assertEqual(self.posted("POST /api/dns"), [{"dns_servers": ["1.1.1.1", "8.8.8.8"]}])
        wait_until(lambda: self.text("dns-current") == "Current · 1.1.1.1 · 8.8.8.8", "the saved servers")
        self.assertEqual(self.text("dns-result"), "DNS saved. These settings will be used the next time you start the VPN.")
        d.find_element(By.CSS_SELECTOR, 'input[name="dns-mode"][value="automatic"]').click()
        wait_until(lambda: d.find_element(By.ID, "dns-save").is_enabled(), "Apply DNS")
        d.find_element(By.ID, "dns-save").click()
        wait_until(lambda: len(self.posted("POST /api/dns")) == 2, "the second DNS post")
        self.assertEqual(self.posted("POST /api/dns")[1], {"dns_servers": []})
        # Host name: 48 bytes of UTF-8 may be saved; 49, spaces only or a line break may not.
        wait_until(lambda: d.find_element(By.ID, "host-name-edit").is_enabled(), "Rename")
        d.find_element(By.ID, "host-name-edit").click()
        field = d.find_element(By.ID, "host-name-input")
        for value, valid in [("é" * 24, True), ("é" * 24 + "a", False), ("   ", False), ("Home\u0085next", False),
                             ("Home\u0007", False)]:
            with self.subTest(name=value):
                d.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', "
                                 "{bubbles: true}))", field, value)
                self.assertEqual(d.find_element(By.ID, "host-name-save").is_enabled(), valid)
                self.assertEqual(field.get_property("validationMessage"),
                                 "" if valid else "Choose a shorter name without line breaks or control characters.")
        named = "é" * 24
        d.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', "
                         "{bubbles: true}))", field, named)
        d.find_element(By.ID, "host-name-save").click()
        wait_until(lambda: self.text("host-name-result").startswith("Name saved."), "the host's answer")
        self.assertEqual(self.posted("POST /api/host-name"), [{"name": named}])
        # Access: what is in force while running and while stopped.
        self.live(state="running", host_access="lan_only")
        wait_until(lambda: self.text("vpn-access-effective") == "Effective · LAN only; Internet blocked by your choice", "running")
        self.live(state="stopped", host_access="lan_only")
        wait_until(lambda: self.text("vpn-access-effective") == "VPN not running · Choice saved", "stopped")
        # File sharing, through the host's route: a change saved, then one that cannot be saved (a
        # directory where the host's file belongs) puts the switch back with the host's sentence.
        self.live(state="stopped", file_sharing_enabled=False)
        wait_until(lambda: shown(d, "file-sharing-card"), "the file sharing card")
        switch = d.find_element(By.ID, "file-sharing-enabled")
        switch.click()
        wait_until(lambda: self.text("file-sharing-result") == "File sharing is on. Connected devices can send files to each other.",
                   "the saved change")
        self.assertTrue(switch.is_selected())
        saved = glob.glob(os.path.join(self.directory, "**", "home-file-sharing.toml"), recursive=True)
        self.assertEqual(len(saved), 1, saved)
        os.remove(saved[0])
        os.mkdir(saved[0])
        try:
            wait_until(lambda: switch.is_enabled(), "the switch after the change")
            switch.click()
            wait_until(lambda: self.text("file-sharing-result").startswith("This host"), "the refusal")
            self.assertEqual(self.text("file-sharing-result"), "This host could not save the file sharing choice. Check its storage and try again.")
            self.assertTrue(switch.is_selected(), "the switch is back where the host has it")
        finally:
            os.rmdir(saved[0])
        self.assertEqual(self.posted("POST /api/file-sharing"), [{"enabled": True}, {"enabled": False}])
        # Password access: the card asks the host again only when the flag flips (the host's own
        # documents above have shown it once already).
        self.live(state="stopped", password_access={"configured": False})
        wait_until(lambda: self.text("password-access-state") == "Password host · No access password yet", "the card")
        time.sleep(0.3)
        before = len(self.posted("GET /api/password-access"))
        for number in range(10):
            self.live(state="stopped", password_access={"configured": False}, bytes_sent=number)
        time.sleep(0.3)
        self.assertEqual(len(self.posted("GET /api/password-access")), before, "an unchanged flag fetched again")
        self.live(state="stopped", password_access={"configured": True})
        wait_until(lambda: len(self.posted("GET /api/password-access")) == before + 1, "the fetch after the flip")
        time.sleep(0.3)
        self.assertEqual(len(self.posted("GET /api/password-access")), before + 1, "one fetch for one flip")
        # The host's own answer fills the card: this host has no access password.
        self.assertEqual(self.text("password-access-state"), "Password host · No access password yet")
        self.assertFalse(shown(d, "password-access-qr"))

    def test_lan_administration_that_is_on_can_be_turned_off(self):
        # The host's own routes: LAN administration saved on and listening on home0, its one
        # firewall permission read, allowed and removed in this namespace's kernel.
        d = self.open_page()
        box = d.find_element(By.ID, "lan-enabled")
        wait_until(lambda: box.is_selected() and box.is_enabled(), "the LAN checkbox on and enabled")
        self.assertEqual(d.find_element(By.ID, "lan-address").get_attribute("value"), LAN_ADDRESS)
        self.assertEqual(d.find_element(By.ID, "lan-network").get_attribute("value"), LAN_NETWORK)
        wait_until(lambda: shown(d, "windows-firewall"), "the firewall permission")
        self.assertIn("TCP 58443,", self.text("windows-firewall-text"))
        absent = "No matching Ostrevane permission was confirmed. You can approve the separate administrator step below."
        allowed = ("The matching Ostrevane permission is saved and this connection uses a Private network. "
                   "Verify access from your other device.")
        wait_until(lambda: self.text("windows-firewall-result") == absent, "the rule's state")
        self.assertTrue(shown(d, "lan-certificate"), "the certificate fingerprint")
        self.assertEqual(owned_rules(), [])
        d.find_element(By.ID, "allow-windows-firewall").click()
        wait_until(lambda: self.text("windows-firewall-result") == allowed, "the allowed rule", timeout=120)
        self.assertEqual(self.posted("POST /api/firewall"), [{"action": "allow"}])
        rules = owned_rules()
        self.assertEqual(len(rules), 1, rules)
        self.assertTrue(rules[0]["comment"].startswith(RULE_NAME + "|Ostrevane Host Administration|"), rules[0])
        wait_until(lambda: d.find_element(By.ID, "remove-windows-firewall").is_enabled(), "Remove")
        d.find_element(By.ID, "remove-windows-firewall").click()
        wait_until(lambda: self.text("windows-firewall-result") == absent, "the removed rule", timeout=120)
        self.assertEqual(self.posted("POST /api/firewall"), [{"action": "allow"}, {"action": "remove"}])
        self.assertEqual(owned_rules(), [])
        # Off: the passwordless host may turn it off, never on again.
        wait_until(lambda: box.is_enabled(), "the LAN checkbox after the change")
        box.click()
        wait_until(lambda: d.find_element(By.ID, "network-save").is_enabled(), "Save access settings")
        d.find_element(By.ID, "network-save").click()
        wait_until(lambda: self.posted("POST /api/network"), "the LAN post")
        self.assertEqual(self.posted("POST /api/network"), [{"enabled": False, "address": None, "allowed_network": None}])
        wait_until(lambda: self.text("network-result") == "Home-network administration is off. This computer’s local administration remains available.", "the LAN result")
        self.assertFalse(box.is_enabled(), "once off, a passwordless host cannot turn it on again")
        self.assertFalse(shown(d, "windows-firewall"), "no permission to show while LAN administration is off")
        # A firewall this host never has (canned: the host's kind is always "windows"): the page
        # shows its commands.
        command = {"enabled": False, "port": 58443, "active": False,
                   "firewall": {"kind": "command", "command": "nft add rule inet filter input tcp dport 58443 accept"}}
        d = self.open_page({"GET /api/network": {"body": command}})
        wait_until(lambda: shown(d, "firewall-help"), "the firewall commands")
        self.assertEqual(self.text("firewall-command"), command["firewall"]["command"])

    def test_the_account_card_opens_the_pin_dialog_once_per_request(self):
        d = self.open_page()
        pending = {"registration_id": "r1", "verification_code": "4821", "expires_at": int(time.time()) + 300}
        self.live(account_linked=False, pending_account_pairing=pending)
        wait_until(lambda: d.execute_script("return document.getElementById('pairing-dialog').open"), "the dialog")
        # One tile per digit, read as text (a tile still fading in has no rendered text yet).
        wait_until(lambda: [e.get_attribute("textContent") for e in
                            d.find_elements(By.CSS_SELECTOR, "#pairing-dialog-code > span")] == list("4821"), "the PIN tiles")
        self.live(account_linked=False, pending_account_pairing=pending, message="again")
        d.find_element(By.ID, "pairing-dialog-close").click()
        self.assertFalse(d.execute_script("return document.getElementById('pairing-dialog').open"))
        self.live(account_linked=False, pending_account_pairing=pending, message="once more")
        time.sleep(0.3)
        self.assertFalse(d.execute_script("return document.getElementById('pairing-dialog').open"), "reopened")
        # Not recognised any more: the pill asks to link again.
        self.live(account_linked=False, account_unrecognised=True)
        wait_until(lambda: self.text("state") == "Link again", "the pill")
        self.assertEqual(self.text("account-linking-eyebrow"), "LINK YOUR ACCOUNT AGAIN")
        # A late QR answer for an identity no longer shown is discarded.
        d.execute_script("window.__canned['GET /api/identity'] = {delay: 1500, body: {identity: 'old-id', qr_svg: arguments[0]}}", QR)
        before = len(self.posted("GET /api/identity"))
        self.live(account_linked=False, identity="old-id")
        wait_until(lambda: len(self.posted("GET /api/identity")) == before + 1, "the first identity fetch")
        d.execute_script("window.__canned['GET /api/identity'] = {body: {identity: 'new-id', qr_svg: '<svg xmlns=\"http://www.w3.org/2000/svg\"><g/></svg>'}}")
        self.live(account_linked=False, identity="new-id")
        wait_until(lambda: len(self.posted("GET /api/identity")) == before + 2, "the second identity fetch")
        time.sleep(2)
        self.assertEqual(d.execute_script("return document.querySelectorAll('#link-identity-qr path').length"), 0,
                         "the late answer's picture replaced the newer one")
        self.assertEqual(d.execute_script("return document.querySelectorAll('#link-identity-qr g').length"), 1)


if __name__ == "__main__":
    HOST, ARTIFACTS, TEST_HOST = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)  # names after the three select cases
