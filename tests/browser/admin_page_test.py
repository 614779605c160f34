#!/usr/bin/python3
"""The administration page in Debian's Chromium, headless, driven by its chromium-driver.

Starts `ostrevane-host run` in a directory of its own, loads http://127.0.0.1:58443/ and checks
what the page shows before its script has decided anything. On a failure the screenshot and the
DOM are kept in the artifacts directory.

    admin_page_test.py <ostrevane-host> <artifacts directory>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

HOST = None
ARTIFACTS = None
URL = "http://127.0.0.1:58443/"
READY = "Ostrevane administration ready. Press Ctrl+C to stop."
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
PENDING_TEXT = ("Open Ostrevane from the Start menu or your Applications folder to finish setup. "
                "You can choose a password or continue without one on this computer.")

# Registered before any page script runs; the page's policy does not apply to it.
CSP_RECORDER = """
window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});
"""


def host_environment(directory):
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREVANE_LOG", "NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(directory, "home"), LOCALAPPDATA=os.path.join(directory, "local"),
               XDG_CONFIG_HOME=os.path.join(directory, "home", ".config"),
               XDG_DATA_HOME=os.path.join(directory, "home", ".local", "share"))
    return env


def start_host(directory):
    env = host_environment(directory)
    host = subprocess.Popen([HOST, "--config", os.path.join(directory, "ostrevane-host.toml"), "run"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        if not line:
            break
        if line.strip() == READY:
            return host
    host.kill()
    raise AssertionError("the host did not become ready: " + host.stderr.read())


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Nothing is fetched: Debian's chromedriver, named here, drives Debian's Chromium.
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_RECORDER})
    return driver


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
        outcome = super().run(result)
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
        self.assertFalse(d.find_element(By.ID, "setup-command").is_displayed())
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


if __name__ == "__main__":
    HOST, ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
