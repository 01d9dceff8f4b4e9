"""Login and protection over real HTTP against a started brolix on a real SQLite user
database: FORM login with its pages, session renewal at login, CSRF tokens, remember-me,
roles, BASIC login with curl, bad credentials and tokens, in the root context and in a
context at /shop; and a forward whose target creates the session."""
import base64
import email.utils
import re
import subprocess
import time
import unittest

import loginsite
from loginsite import BASIC_LOGIN, Client, protected_site, title

from brolixserver import run_tests

BIN = None
USERS = {"bob": ("bob-password", ["user"]), "a:b%c": ("p:w+d", ["admin"])}
CACHE_HEADERS = {"pragma": "no-cache", "cache-control": "no-store, no-cache", "expires": "0"}


class FormLoginTest(unittest.TestCase):
    """The same protection in the root context and in one at /shop"""

    def check_site(self, p):
        server = protected_site(BIN, p, users=USERS)
        try:
            self.form_cases(server, p)
        finally:
            log = server.log()
            server.cleanup()
        return log

    def login(self, server, p, user="admin", password=loginsite.ADMIN_PASSWORD, extra=None):
        """A client that asked for the admin page and posted the login form"""
        client = Client(server)
        status, _, body = client.get(f"{p}/admin/")
        self.assertEqual((status, title(body)), (200, "Login"))
        fields = {"x_username": user, "x_password": password, **(extra or {})}
        before = client.session
        answer = client.post(f"{p}/x_security_check", fields)
        return client, before, answer

    def form_cases(self, server, p):
        # Unprotected pages pass untouched, without the cache headers
        status, headers, body = Client(server).get(f"{p}/public.csp")
        self.assertEqual((status, title(body)), (200, "Protected"))
        self.assertNotIn("pragma", headers)

        # Protected pages answer with the login page, uncached, under a new session;
        # the login page inside the protected area is protected too, not the login page
        for path in ("/admin/", "/admin/x", "/admin/login.csp", "/admin/failed.csp"):
            with self.subTest(path=path):
                client = Client(server)
                status, headers, body = client.get(p + path)
                self.assertEqual((status, title(body)), (200, "Login"), body)
                self.assertIsNotNone(client.session)
                for name, value in CACHE_HEADERS.items():
                    self.assertEqual(headers.get(name), value)

        # The login and error pages themselves are reachable
        for page in ("/login.csp", "/failed.csp"):
            status, _, body = Client(server).get(p + page)
            self.assertEqual(status, 200)

        # A good login: a redirect to the page asked for, under a new session id
        client, before, (status, headers, body) = self.login(server, p)
        self.assertEqual(status, 302, body)
        self.assertTrue(headers["location"].endswith(f"{p}/admin/"), headers["location"])
        self.assertNotEqual(client.session, before)
        self.assertRegex(client.session, r"^[0-9a-f]{32}$")
        self.assertIn("HttpOnly", headers["set-cookie"])
        self.assertNotIn("Max-Age", headers["set-cookie"])
        for name, value in CACHE_HEADERS.items():
            self.assertEqual(headers.get(name), value)
        status, headers, body = client.get(f"{p}/admin/")
        self.assertEqual((status, title(body)), (200, "Protected"))
        self.assertIn('<p id="user">admin</p>', body)
        self.assertEqual(headers.get("cache-control"), "no-store, no-cache")
        token = loginsite.csrf_token(body)
        self.assertRegex(token, r"^[0-9a-f]{64}$")

        # The identifier from before the login opens nothing
        status, _, body = Client(server, before).get(f"{p}/admin/")
        self.assertEqual((status, title(body)), (200, "Login"))

        # Posts need the session's token, as parameter or header
        cases = [
            ({"CSRFToken": token, "value": "x"}, {}, 200, "Saved 1 bytes"),
            ({"value": "x"}, {"CSRFToken": token}, 200, "Saved 1 bytes"),
            ({"CSRFToken": "0" * 32, "value": "x"}, {}, 403, "Invalid CSRF Token"),
            ({"CSRFToken": token[:-1], "value": "x"}, {}, 403, "Invalid CSRF Token"),
            ({"CSRFToken": token + "0", "value": "x"}, {}, 403, "Invalid CSRF Token"),
            ({"CSRFToken": "", "value": "x"}, {}, 403, "Invalid CSRF Token"),
            ({"CSRFToken": before, "value": "x"}, {}, 403, "Invalid CSRF Token"),
            # The session id is not the token: a page that leaks the token leaks no session
            ({"CSRFToken": client.session, "value": "x"}, {}, 403, "Invalid CSRF Token"),
            ({"value": "x"}, {}, 403, "Missing required CSRF Token"),
        ]
        for fields, headers, code, text in cases:
            with self.subTest(fields=fields, headers=headers):
                status, _, body = client.post(f"{p}/admin/save", fields, headers=headers)
                self.assertEqual(status, code, body)
                self.assertIn(text, body)
        # Without a session there is no token to match
        status, _, body = Client(server, before).post(f"{p}/admin/save", {"CSRFToken": before})
        self.assertEqual(status, 403)
        self.assertIn("Missing required CSRF Token", body)
        self.assertIn(f"CSRF Token does not match for [127.0.0.1] at http://", server.log())

        # Bad logins land on the error page with x-auth: denied and no login
        for user, password in [("admin", "wrong"), ("admin", ""), ("", "x"),
                               ("admin' OR '1'='1", "x' OR '1'='1"), ("admin'--", "x"),
                               ("admin\u00e9", loginsite.ADMIN_PASSWORD), ("nobody", "x")]:
            with self.subTest(user=user, password=password):
                client, before, (status, headers, body) = self.login(server, p, user, password)
                self.assertEqual((status, title(body)), (200, "Login failed"), body)
                self.assertEqual(headers.get("x-auth"), "denied")
                self.assertEqual(client.session, before)
                status, _, body = client.get(f"{p}/admin/")
                self.assertEqual(title(body), "Login")
        self.assertIn("Unauthorized, authentication failed for [127.0.0.1] at http://",
                      server.log())

        # A user without the role is refused
        client, _, (status, _, _) = self.login(server, p, "bob", "bob-password")
        self.assertEqual(status, 302)
        status, _, body = client.get(f"{p}/admin/")
        self.assertEqual(status, 403)
        self.assertIn("You do not have permission to access the requested resource.", body)

        # Only the context's own login action logs in; elsewhere the name asks for a login
        client = Client(server)
        client.get(f"{p}/admin/")
        status, headers, body = client.post(
            f"{p}/other/x_security_check",
            {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
        self.assertEqual((status, title(body)), (200, "Login"), body)
        self.assertNotIn("set-cookie", headers)
        status, _, body = client.get(f"{p}/admin/")
        self.assertEqual(title(body), "Login")

        # The login action without a stored page, and without a session
        client = Client(server)
        client.get(f"{p}/session/new")
        status, _, body = client.post(f"{p}/x_security_check",
                                      {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
        self.assertEqual(status, 400)
        self.assertIn("Invalid direct reference to form login page", body)
        status, _, body = Client(server).post(
            f"{p}/x_security_check", {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
        self.assertEqual(status, 401)
        self.assertIn("Cannot authenticate, the login session cookie was not accepted", body)

        # Remember-me keeps the session cookie for 90 days
        client, _, (status, headers, _) = self.login(server, p, extra={"x_remember_me": "on"})
        self.assertEqual(status, 302)
        cookie = headers["set-cookie"]
        self.assertEqual(cookie.count("xsessionid="), 1, cookie)
        expires = re.search(r"Expires=([^;]+)", cookie)
        self.assertIsNotNone(expires, cookie)
        left = email.utils.parsedate_to_datetime(expires.group(1)).timestamp() - time.time()
        self.assertLess(abs(left - 7776000), 120, cookie)
        self.assertIn(f"Path={p or '/'}", cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertRegex(cookie, "(?i)SameSite=Strict")

        # Turning CSRF protection off at login lets posts go without a token
        client, _, (status, _, _) = self.login(server, p, extra={"x_csrf_protection": "false"})
        self.assertEqual(status, 302)
        status, _, body = client.post(f"{p}/admin/save", {"value": "xy"})
        self.assertEqual((status, title(body)), (200, "Protected"), body)
        self.assertIn("Saved 2 bytes", body)

        # The stored page keeps its query exactly: an escaped "&" stays one parameter
        client = Client(server)
        client.get(f"{p}/admin/list?a=x%26b%3Dy")
        status, headers, _ = client.post(
            f"{p}/x_security_check",
            {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
        self.assertEqual(status, 302)
        self.assertTrue(headers["location"].endswith(f"{p}/admin/list?a=x%26b%3Dy"),
                        headers["location"])

    def test_root_context(self):
        self.check_site("")

    def test_posted_fields_are_not_kept_for_the_return(self):
        # A protected area without CSRF protection takes posts before the login; the page
        # to return to keeps its path, never the posted fields
        area = """<security-constraint>
          <web-resource-collection><url-pattern>/area/*</url-pattern></web-resource-collection>
          <auth-constraint><role-name>admin</role-name></auth-constraint>
        </security-constraint>"""
        server = protected_site(BIN, "/shop", users=USERS, constraints=area)
        try:
            client = Client(server)
            status, _, body = client.post("/shop/area/x", {"field": "posted-secret"})
            self.assertEqual((status, title(body)), (200, "Login"), body)
            status, headers, _ = client.post(
                "/shop/x_security_check",
                {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
            self.assertEqual(status, 302)
            self.assertTrue(headers["location"].endswith("/shop/area/x"), headers["location"])
        finally:
            server.cleanup()

    def test_context_at_shop(self):
        self.check_site("/shop")


class SessionOwnershipTest(unittest.TestCase):
    def test_forward_target_creates_the_session(self):
        # Two sessions at most: sessions held for ever by a lost reference would refuse
        # every new one after they expire
        server = protected_site(BIN, "/shop", session_timeout="1s", max_sessions=2)
        try:
            ids = []
            for _ in range(3):
                client = Client(server)
                status, headers, body = client.get("/shop/forward")
                self.assertEqual(status, 200, body)
                shown = re.search(r'<p id="session">([0-9a-f]{32})</p>', body)
                self.assertIsNotNone(shown, body)
                self.assertEqual(client.session, shown.group(1))
                self.assertIn("Path=/shop", headers["set-cookie"])
                ids.append(client.session)
            self.assertEqual(len(set(ids)), 3)
            time.sleep(2.2)  # all three expire
            status, _, body = Client(server).get("/shop/forward")
            self.assertRegex(body, r'<p id="session">[0-9a-f]{32}</p>')
            self.assertNotIn("Reached maximum allowed active Sessions", server.log())
        finally:
            server.cleanup()

    def test_cookieless_client_keeps_its_new_session(self):
        server = protected_site(BIN, "/shop")
        try:
            client = Client(server)
            status, _, body = client.get("/shop/admin/")
            self.assertEqual(title(body), "Login")
            # A client that ignores cookies follows the id in the URL
            sid = client.session
            status, headers, _ = Client(server).post(
                f"/shop/x_security_check;xsessionid={sid}",
                {"x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD}, cookie=False)
            self.assertEqual(status, 302)
            m = re.search(r";xsessionid=([0-9a-f]{32})", headers["location"])
            self.assertIsNotNone(m, headers["location"])
            self.assertNotEqual(m.group(1), sid)
            status, _, body = Client(server).get(f"/shop/admin/;xsessionid={m.group(1)}",
                                                 cookie=False)
            self.assertEqual((status, title(body)), (200, "Protected"))
        finally:
            server.cleanup()


# Older than the site's own constraints: a transport guarantee, an address rule, and an
# open area also covered (later) by a constraint with a role
AREA_CONSTRAINTS = """
  <security-constraint>
    <web-resource-collection><url-pattern>/area/open/*</url-pattern></web-resource-collection>
  </security-constraint>
  <security-constraint>
    <web-resource-collection><url-pattern>/area/secure/*</url-pattern></web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
    <user-data-constraint><transport-guarantee>CONFIDENTIAL</transport-guarantee></user-data-constraint>
  </security-constraint>
  <security-constraint>
    <web-resource-collection><url-pattern>/area/local/*</url-pattern></web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
    <ip-constraint><ip-address>10.0.0.*</ip-address></ip-constraint>
  </security-constraint>
  <security-constraint>
    <web-resource-collection><url-pattern>/area/open/*</url-pattern></web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
"""


class BasicLoginTest(unittest.TestCase):
    def curl(self, server, path, *args):
        p = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args,
                            f"http://127.0.0.1:{server.port}{path}"],
                           capture_output=True, timeout=60)
        head, _, body = p.stdout.decode("latin-1").partition("\r\n\r\n")
        status = int(head.split()[1])
        headers = {}
        for line in head.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers, body

    def test_basic_login(self):
        server = protected_site(BIN, "/shop", login=BASIC_LOGIN, users=USERS,
                                constraints=AREA_CONSTRAINTS, connector='redirectPort="8443"')
        try:
            status, headers, body = self.curl(server, "/shop/admin/")
            self.assertEqual(status, 401)
            self.assertEqual(headers["www-authenticate"], 'Basic realm="Brolix Admin"')
            self.assertIn("Your are not authorized to access the requested resource", body)
            status, headers, body = self.curl(server, "/shop/admin/", "-u",
                                              f"admin:{loginsite.ADMIN_PASSWORD}")
            self.assertEqual(status, 200, body)
            self.assertIn('<p id="user">admin</p>', body)
            self.assertEqual(headers["cache-control"], "no-store, no-cache")

            def basic(text):
                return ["-H", "Authorization: Basic " + base64.b64encode(text.encode()).decode()]

            cases = [  # (curl arguments, status)
                (basic("a%3Ab%25c:p%3Aw+d"), 200),     # escapes decoded in both
                (basic("a%3Ab%25c:p%3Aw%2Bd"), 200),   # "+" stays a "+"
                (basic("a%3Ab%25c:p%3Aw d"), 401),
                (basic("admin:wrong"), 401),
                (basic("admin"), 401),                  # no colon
                (basic(":" + loginsite.ADMIN_PASSWORD), 401),
                (basic("admin:"), 401),
                (basic("admin' OR '1'='1:x' OR '1'='1"), 401),
                (["-H", "Authorization: Basic !!!not base64!!!"], 401),
                (["-H", "Authorization: Basic " + "QUFB" * 1500], 401),  # over-long
                (["-H", "Authorization: Bearer " + base64.b64encode(
                    f"admin:{loginsite.ADMIN_PASSWORD}".encode()).decode()], 401),
                (["-H", "Authorization: Basic"], 401),
                (["-H", "Authorization: garbage"], 401),
            ]
            for args, code in cases:
                with self.subTest(args=args[-1][:60]):
                    status, headers, _ = self.curl(server, "/shop/admin/", *args)
                    self.assertEqual(status, code)
                    if code == 401:
                        self.assertIn("Basic realm=", headers.get("www-authenticate", ""))
            self.assertTrue(server.alive())

            # Transport, address and an older constraint without roles, with the password
            admin = ["-u", f"admin:{loginsite.ADMIN_PASSWORD}"]
            status, headers, _ = self.curl(server, "/shop/area/secure/x?a=x%26b%3Dy", *admin)
            self.assertEqual(status, 302)
            self.assertEqual(headers["location"],
                             "https://127.0.0.1:8443/shop/area/secure/x?a=x%26b%3Dy")
            # A posted form's fields never reach the https URL
            status, headers, _ = self.curl(server, "/shop/area/secure/x?a=1", *admin,
                                           "-d", "x_username=admin", "-d", "x_password=s3cret")
            self.assertEqual(status, 302)
            self.assertEqual(headers["location"], "https://127.0.0.1:8443/shop/area/secure/x")
            status, _, body = self.curl(server, "/shop/area/local/x", *admin)
            self.assertEqual(status, 403)
            self.assertIn("You do not have permission to access the requested resource.", body)
            status, headers, body = self.curl(server, "/shop/area/open/x")
            self.assertEqual(status, 200, body)
            self.assertEqual(headers.get("pragma"), "no-cache")
        finally:
            server.cleanup()


if __name__ == "__main__":
    run_tests()
