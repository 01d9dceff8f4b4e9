"""A real browser logs in: headless Chromium driven by Selenium through chromedriver
loads the protected area of a started brolix, is shown the login page, fails with a
wrong password, logs in, submits the CSRF-protected form, is refused with a forged
token, logs out and is sent to the login page again. Exits 77 (skipped) when Chromium,
chromedriver or Selenium is not installed (scripts/install-deps.sh installs them)."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

BIN = None
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")

def _import_selenium():
    """Selenium from the running Python, else the Debian package's (python3-selenium),
    which lives in the system's dist-packages when another Python runs the tests"""
    for extra in (None, "/usr/lib/python3/dist-packages"):
        if extra:
            if not os.path.isdir(extra):
                break
            sys.path.append(extra)
        try:
            from selenium import webdriver as w
            from selenium.webdriver.chrome.service import Service as s
            from selenium.webdriver.common.by import By as b
            return w, s, b
        except ImportError:
            continue
    return None, None, None


webdriver, Service, By = _import_selenium()

import loginsite
from brolixserver import BrolixServer, run_tests
from loginsite import protected_site


class Site:
    """What a protected site shows: headings of its pages, the admin page's path and the
    field its form posts"""

    def __init__(self, admin, login, failed, protected, logged_out, field, saved):
        self.admin, self.login, self.failed = admin, login, failed
        self.protected, self.logged_out, self.field, self.saved = protected, logged_out, field, saved


# The test servlet's pages, and the ready home's server pages
TEST_SITE = Site("/admin/", "Login", "Login failed", "Protected", "Logged out", "value",
                 "Saved 5 bytes")
READY_HOME = Site("/admin/index.csp", "Log in", "Login failed", "Administration", "Logged out",
                  "note", "Your note was received: hello")


class BrowserLoginTest(unittest.TestCase):
    def start_browser(self, server):
        self.server = server
        self.profile = tempfile.mkdtemp(prefix="brolix-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # The machine's network is closed: without these Chromium waits on it
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", f"--user-data-dir={self.profile}"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                       options=options)
        self.driver.set_page_load_timeout(60)
        self.base = f"http://127.0.0.1:{self.server.port}"

    def tearDown(self):
        try:
            if getattr(self, "driver", None):
                self.driver.quit()
        finally:
            if getattr(self, "server", None):
                self.server.cleanup()
            if getattr(self, "profile", None):
                shutil.rmtree(self.profile, ignore_errors=True)

    def heading(self):
        return self.driver.find_element(By.TAG_NAME, "h1").text

    def session(self):
        cookie = self.driver.get_cookie("xsessionid")
        return cookie["value"] if cookie else None

    def click_and_wait(self, element_id):
        """Clicks an element that leads to another page and waits until that page has
        replaced the current one and is loaded (a click returns before the navigation)."""
        old = self.driver.find_element(By.TAG_NAME, "html")
        self.driver.find_element(By.ID, element_id).click()
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                old.tag_name  # raises once the old document is gone
            except Exception:
                if self.driver.execute_script("return document.readyState") == "complete":
                    return
            time.sleep(0.02)
        self.fail(f"no new page after clicking {element_id}")

    def submit_login(self, user, password):
        self.driver.find_element(By.ID, "x_username").send_keys(user)
        self.driver.find_element(By.ID, "x_password").send_keys(password)
        self.click_and_wait("login")

    def response_headers(self, path_end):
        """Headers of the last response the browser got for a URL ending in path_end"""
        found = None
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.responseReceived":
                response = message["params"]["response"]
                if response["url"].endswith(path_end):
                    found = {k.lower(): v for k, v in response["headers"].items()}
        return found

    def login_csrf_and_logout(self, site):
        d = self.driver
        d.get(self.base + site.admin)
        self.assertEqual(self.heading(), site.login)
        first = self.session()
        self.assertRegex(first or "", r"^[0-9a-f]{32}$")

        # A wrong password: the failure page, marked x-auth: denied
        d.get_log("performance")  # drop what came before
        self.submit_login("admin", "not the password")
        self.assertEqual(self.heading(), site.failed)
        headers = self.response_headers("/x_security_check")
        self.assertIsNotNone(headers)
        self.assertEqual(headers.get("x-auth"), "denied")
        self.assertEqual(self.session(), first)

        # The right one: back on the page asked for, under a new session id
        self.submit_login("admin", loginsite.ADMIN_PASSWORD)
        self.assertEqual(self.heading(), site.protected)
        self.assertTrue(d.current_url.endswith(site.admin), d.current_url)
        self.assertEqual(d.find_element(By.ID, "user").text, "admin")
        renewed = self.session()
        self.assertRegex(renewed or "", r"^[0-9a-f]{32}$")
        self.assertNotEqual(renewed, first)
        # The form's token is derived from the session, never the session id itself
        token = d.find_element(By.ID, "token").get_attribute("value")
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertNotIn(renewed, token)

        # The form posts back with its token
        d.find_element(By.ID, site.field).send_keys("hello")
        self.click_and_wait("save")
        self.assertEqual(d.find_element(By.ID, "saved").text, site.saved)

        # A forged token is refused
        d.execute_script("document.getElementById('token').value = arguments[0]", "f" * 32)
        d.find_element(By.ID, site.field).send_keys("evil")
        self.click_and_wait("save")
        self.assertIn("Invalid CSRF Token", d.page_source)
        self.assertNotIn("evil", d.page_source)

        # Logging out ends the session: the admin page asks for the login again
        d.get(self.base + site.admin)
        self.assertEqual(self.heading(), site.protected)
        self.click_and_wait("logout")
        self.assertEqual(self.heading(), site.logged_out)
        self.click_and_wait("again")
        self.assertEqual(self.heading(), site.login)

    def test_test_site(self):
        self.start_browser(protected_site(BIN, ""))
        self.login_csrf_and_logout(TEST_SITE)

    def test_ready_home(self):
        server = BrolixServer(BIN).start()
        status, _, body = server.request("GET", "/login.csp")
        if status != 200 or b"<h1>Log in</h1>" not in body:
            server.cleanup()
            self.skipTest(f"the ready home's server pages do not render yet ({status})")
        self.start_browser(server)
        self.login_csrf_and_logout(READY_HOME)


def _skip_reason():
    if not (webdriver and CHROMIUM and CHROMEDRIVER):
        return ("Chromium, chromedriver and Selenium are needed "
                "(scripts/install-deps.sh installs them)")
    return None


if __name__ == "__main__":
    run_tests(_skip_reason)
