"""The administration page over the LAN: Debian's Chromium, headless, in the LAN namespace of a
home network, signs in at https://192.168.77.1:58443/ trusting only the key the host serves.

Run inside the LAN namespace by the C++ test that made the home network:
  lan_page_test.py <admin_test_host> <host namespace> <directory>
admin_test_host runs in the host namespace; LAN administration is switched on over its standard
input (the LAN loop's change channel). Prints one line per finding and exits 0 when all hold.
"""

import base64
import json
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
READY = "Ostrevane administration ready. Press Ctrl+C to stop."
PASSWORD = "correct horse battery staple"
URL = "https://192.168.77.1:58443/"


def wait_until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception:  # the page is still loading
            pass
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def read_line(host, wanted_prefix, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        if not line:
            break
        if line.startswith(wanted_prefix):
            return line.strip()
    raise AssertionError("the host did not print " + wanted_prefix)


def spki_hash(certificate_pem):
    """base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium takes it."""
    key = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=certificate_pem.encode(),
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, capture_output=True,
                         check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, capture_output=True,
                            check=True).stdout
    return base64.b64encode(digest).decode()


def stored_certificate(directory):
    text = open(os.path.join(directory, "administration", "network-certificate.toml"), encoding="utf-8").read()
    for line in text.splitlines():
        if line.startswith("certificate_pem = "):
            return json.loads(line[len("certificate_pem = "):])
    raise AssertionError("no certificate_pem in network-certificate.toml")


def main():
    test_host, host_ns, directory = sys.argv[1], sys.argv[2], sys.argv[3]
    verifier = subprocess.run(["argon2", "ostrevane-browser-salt", "-id", "-t", "2", "-m", "14", "-p", "1", "-e"],
                              input=PASSWORD, capture_output=True, text=True, timeout=60, check=True).stdout.strip()
    admin = os.path.join(directory, "administration")
    os.makedirs(admin, 0o700, exist_ok=True)
    with open(os.path.join(admin, "admin.toml"), "w", encoding="utf-8") as out:
        out.write('port = 58443\npassword_hash = "%s"\n' % verifier)
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREVANE_LOG", "NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(directory, "home"), LOCALAPPDATA=os.path.join(directory, "local"),
               XDG_CONFIG_HOME=os.path.join(directory, "home", ".config"),
               XDG_DATA_HOME=os.path.join(directory, "home", ".local", "share"))
    log = open(os.path.join(directory, "host.log"), "a", encoding="utf-8")
    host = subprocess.Popen(["ip", "netns", "exec", host_ns, test_host, "--config",
                             os.path.join(directory, "ostrevane-host.toml")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env, text=True)
    driver = None
    try:
        read_line(host, READY)
        host.stdin.write("network on 192.168.77.1 192.168.77.0/24\n")
        host.stdin.flush()
        answer = read_line(host, "network: ")
        assert answer == "network: ok", answer
        pin = spki_hash(stored_certificate(directory))

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking", "--no-first-run",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(directory, "chromium-profile"),
                     "--ignore-certificate-errors-spki-list=" + pin):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        driver.set_page_load_timeout(120)  # Chromium's first load is slow beside a full test run
        driver.get(URL)
        wait_until(lambda: driver.find_element(By.ID, "login-form").is_displayed(), "the sign-in view", timeout=120)
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#login-form button[type=submit]").click()
        wait_until(lambda: driver.find_element(By.ID, "host-panel").is_displayed(), "the host panel", timeout=120)
        cookies = driver.execute_cdp_cmd("Network.getAllCookies", {})["cookies"]
        admin_cookies = [c for c in cookies if c["name"] == "__Host-ostrevane_admin"]
        assert len(admin_cookies) == 1, cookies
        assert admin_cookies[0]["secure"], admin_cookies[0]
        assert admin_cookies[0]["httpOnly"], admin_cookies[0]
        print("signed in: __Host-ostrevane_admin secure")
        # The live stream over the LAN: the page shows it is live, and a change of the run reaches
        # it without a reload.
        wait_until(lambda: driver.find_element(By.ID, "updated").text.startswith("Live · "), "the live stream")
        driver.execute_script("window.__sameLoad = true")
        host.stdin.write("counters 1200 0\n")
        host.stdin.flush()
        wait_until(lambda: driver.find_element(By.ID, "sent").text == "1.2 KiB", "the counters over the live stream")
        assert driver.execute_script("return window.__sameLoad === true"), "the page was reloaded"
        print("live over the LAN")
        return 0
    except Exception as error:  # reported to the C++ test, with the host's log kept in the directory
        print("failed: %s" % error)
        if driver is not None:
            with open(os.path.join(directory, "page.html"), "w", encoding="utf-8") as out:
                out.write(driver.page_source)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        host.stdin.close()  # the script is done: the host stops as run mode does
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
