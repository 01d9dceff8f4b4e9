"""Guessing passwords against a started brolix on a real SQLite user database: a user
name locked after repeated failed logins (FORM and BASIC alike), a client address held off
with 429 and Retry-After, failures summed up in the log; and the CSRF token, derived from
the session, in form, multipart and query-string posts of the ready home's /admin/."""
import base64
import http.client
import os
import re
import time
import unittest

import loginsite
from loginsite import BASIC_LOGIN, Client, csrf_token, protected_site, title

from brolixserver import run_tests

BIN = None
USERS = {"ann": ("ann-password", ["admin"])}
REALM = '<Realm url="sqlite:///db/users.db"'


def realm_settings(attributes):
    """A prepare step for protected_site giving the ready home's Realm more attributes"""
    return lambda server: server.edit_server_xml(REALM, f"{REALM} {attributes}")


def stopped_log(server):
    """The server's output once it has stopped (summaries left are written at the stop)"""
    server.process.terminate()
    server.process.wait(timeout=30)
    return server.log()


class LockOutTest(unittest.TestCase):
    def form_login(self, server, user, password):
        client = Client(server)
        client.get("/shop/admin/")
        status, headers, body = client.post(
            "/shop/x_security_check", {"x_username": user, "x_password": password})
        return status, headers.get("x-auth"), headers.get("retry-after"), title(body)

    def test_form_logins(self):
        server = protected_site(BIN, "/shop", users=USERS, prepare=realm_settings(
            'failureCount="3" lockOutTime="2s" addressFailureCount="8"'))
        try:
            admin = loginsite.ADMIN_PASSWORD
            denied = (200, "denied", None, "Login failed")
            welcome = (302, None, None, None)
            # One failure fewer than the limit leaves the password working
            for _ in range(2):
                self.assertEqual(self.form_login(server, "admin", "wrong"), denied)
            self.assertEqual(self.form_login(server, "admin", admin), welcome)
            # At the limit the name is locked: the good password fails as a wrong one does
            for _ in range(3):
                self.assertEqual(self.form_login(server, "admin", "wrong"), denied)
            self.assertEqual(self.form_login(server, "admin", admin), denied)
            self.assertEqual(self.form_login(server, "ann", "ann-password"), welcome)
            time.sleep(2.3)
            self.assertEqual(self.form_login(server, "admin", admin), welcome)

            # The address's 8th failure holds it off: 429 and Retry-After, whatever it sends
            for user in ("x", "y"):
                self.assertEqual(self.form_login(server, user, "wrong"), denied)
            status, _, retry, _ = self.form_login(server, "ann", "ann-password")
            self.assertEqual((status, retry), (429, "1"))
            time.sleep(1.2)
            self.assertEqual(self.form_login(server, "ann", "ann-password"), welcome)

            log = server.log()
            self.assertEqual(log.count("Unauthorized, authentication failed for [127.0.0.1]"), 3,
                             log)  # once for admin, x and y each
            self.assertIn("Logins of 'admin' locked for 2 s after 3 failed logins", log)
            self.assertIn("Logins from 127.0.0.1 held off after 8 failed logins", log)
            log = stopped_log(server)
            # 2 + 3 failures and the locked attempt: one logged, the rest summed up
            self.assertIn("5 more failed logins for 'admin' from 127.0.0.1 in the last minute",
                          log)
        finally:
            server.cleanup()

    def basic(self, server, credentials=None):
        headers = {}
        if credentials:
            headers["Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
        c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        try:
            c.request("GET", "/shop/admin/", headers=headers)
            r = c.getresponse()
            r.read()
            return r.status, r.getheader("www-authenticate"), r.getheader("retry-after")
        finally:
            c.close()

    def test_basic_logins_count_the_same(self):
        server = protected_site(BIN, "/shop", login=BASIC_LOGIN, users=USERS, prepare=realm_settings(
            'failureCount="3" lockOutTime="1m" addressFailureCount="7"'))
        try:
            challenge = (401, 'Basic realm="Brolix Admin"', None)
            for _ in range(3):
                self.assertEqual(self.basic(server, "admin:wrong"), challenge)
            self.assertEqual(self.basic(server, f"admin:{loginsite.ADMIN_PASSWORD}"), challenge)
            self.assertEqual(self.basic(server, "ann:ann-password"), (200, None, None))
            # A request without credentials is no attempt
            self.assertEqual(self.basic(server), challenge)
            for user in ("x", "y", "z"):
                self.assertEqual(self.basic(server, f"{user}:wrong"), challenge)
            self.assertEqual(self.basic(server, "ann:ann-password"), (429, None, "1"))
            time.sleep(1.2)
            self.assertEqual(self.basic(server, "ann:ann-password"), (200, None, None))
            self.assertIn("Logins of 'admin' locked for 60 s after 3 failed logins", server.log())
        finally:
            server.cleanup()


def multipart(fields, files=()):
    """A multipart/form-data body of fields and (name, file name, text) files"""
    boundary = "brolix" + os.urandom(8).hex()
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'
             for name, value in fields.items()]
    parts += [f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
              f'filename="{file}"\r\nContent-Type: text/plain\r\n\r\n{text}\r\n'
              for name, file, text in files]
    return ("".join(parts) + f"--{boundary}--\r\n").encode(), \
        f"multipart/form-data; boundary={boundary}"


class CSRFTokenTest(unittest.TestCase):
    def test_ready_home_admin_form(self):
        # The ready home's root application stays beside the site at /shop
        server = protected_site(BIN, "/shop")
        try:
            client = Client(server)
            client.get("/admin/index.csp")
            status, _, _ = client.post("/x_security_check", {
                "x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
            self.assertEqual(status, 302)
            status, _, page = client.get("/admin/index.csp")
            self.assertEqual(status, 200, page)
            token = csrf_token(page)
            self.assertRegex(token, r"^[0-9a-f]{64}$")
            self.assertNotIn(client.session, page)

            def post(body, content_type, query=""):
                c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                try:
                    c.request("POST", "/admin/index.csp" + query, body=body, headers={
                        "Content-Type": content_type, "Cookie": f"xsessionid={client.session}"})
                    r = c.getresponse()
                    return r.status, r.read().decode("utf-8", "replace")
                finally:
                    c.close()

            form = "application/x-www-form-urlencoded"
            upload = ("file", "note.txt", "uploaded text")
            cases = [  # (body, content type, query, status, text)
                (*multipart({"CSRFToken": token, "note": "x"}, [upload]), "", 200,
                 "Your note was received"),
                (*multipart({"note": "x"}, [upload]), "", 403, "Missing required CSRF Token"),
                (*multipart({"CSRFToken": client.session}, [upload]), "", 403,
                 "Invalid CSRF Token"),
                # A file named CSRFToken is no token
                (*multipart({"note": "x"}, [("CSRFToken", "t.txt", token)]), "", 403,
                 "Missing required CSRF Token"),
                (f"CSRFToken={token}&note=x".encode(), form, "", 200, "Your note was received"),
                (b"note=x", form, f"?CSRFToken={token}", 200, "Your note was received"),
                (b"note=x", form, f"?CSRFToken={client.session}", 403, "Invalid CSRF Token"),
            ]
            for body, content_type, query, code, text in cases:
                with self.subTest(body=body[:80], query=query):
                    status, answer = post(body, content_type, query)
                    self.assertEqual(status, code, answer)
                    self.assertIn(text, answer)
        finally:
            server.cleanup()


if __name__ == "__main__":
    run_tests()
