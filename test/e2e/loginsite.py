"""A protected site on a started brolix for the login tests: the test servlet "pages"
(built with the tests) answers every page, web.xml protects /admin/ for the role admin
with FORM or BASIC login and protects its posts with the CSRF token.

    server = protected_site(bin_dir, "/shop")   # context path, "" for the root
    client = Client(server)                     # keeps the session cookie
    status, headers, body = client.get("/shop/admin/")

Tests import this module from test/e2e; it is not a test itself.
"""
import http.client
import os
import re
import shutil
import urllib.parse

from brolixserver import ADMIN_PASSWORD, BrolixServer  # noqa: F401 (tests use it)

SERVLETS = os.environ.get("BROLIX_TEST_SERVLETS", "")

WEB_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app>
  <servlet><servlet-name>pages</servlet-name><servlet-class>pages</servlet-class></servlet>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>/admin/*</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>*.csp</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>/logout</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>/session/*</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>/forward</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>pages</servlet-name><url-pattern>/area/*</url-pattern></servlet-mapping>
  %s
  <security-constraint>
    <web-resource-collection>
      <web-resource-name>Administration</web-resource-name>
      <url-pattern>/admin/*</url-pattern>
    </web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
  <security-constraint>
    <web-resource-collection>
      <web-resource-name>Administration forms</web-resource-name>
      <csrf-protect><url-pattern>/admin/*</url-pattern></csrf-protect>
      <http-method>POST</http-method>
    </web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
  %s
</web-app>
"""

FORM_LOGIN = """<login-config>
    <auth-method>FORM</auth-method>
    <form-login-config>
      <form-login-page>/login.csp</form-login-page>
      <form-error-page>/failed.csp</form-error-page>
    </form-login-config>
  </login-config>"""

BASIC_LOGIN = """<login-config>
    <auth-method>BASIC</auth-method>
    <realm-name>Brolix Admin</realm-name>
  </login-config>"""


def protected_site(bin_dir, context="", login=FORM_LOGIN, users=None, session_timeout="30m",
                   max_sessions=100, constraints="", connector="", prepare=None):
    """A started server whose context at path context is the protected site; constraints
    are declared before the site's own (so they are the older ones), connector holds
    more attributes of the connector; prepare(server), when given, runs last before the
    start (to edit the configuration further)"""
    if not SERVLETS:
        raise RuntimeError("BROLIX_TEST_SERVLETS names no directory of test servlets")
    server = BrolixServer(bin_dir, users=users)
    try:
        # The root context always exists (on webapps/ROOT); another gets its own directory
        doc_base = context.strip("/") or "ROOT"
        classes = server.path(f"webapps/{doc_base}/WEB-INF/classes")
        os.makedirs(classes, exist_ok=True)
        shutil.copy2(os.path.join(SERVLETS, "pages.clazz"), classes)
        server.write(f"webapps/{doc_base}/WEB-INF/web.xml", WEB_XML % (constraints, login))
        if connector:
            server.edit_server_xml(f'port="{server.port}"', f'port="{server.port}" {connector}')
        conf = server.path("conf/server.xml")
        with open(conf) as f:
            text = f.read()
        site = (f'<Context path="{context}" docBase="{doc_base}" '
                f'sessionTimeout="{session_timeout}" maxActiveSessions="{max_sessions}"/>')
        if context:  # the ready home's root application stays as it is, beside the site
            site = r'\g<0>' + site
        text, n = re.subn(r'<Context path=""[^>]*/>', site, text, count=1)
        assert n == 1, "the ready home's server.xml has no Context element"
        with open(conf, "w") as f:
            f.write(text)
        if prepare:
            prepare(server)
        server.start()
    except Exception:
        server.cleanup()
        raise
    return server


def session_cookie(headers):
    """The session id a Set-Cookie value gives, or None"""
    m = re.search(r"(?:__Secure-)?xsessionid=([0-9A-Za-z]+)", headers.get("set-cookie", ""))
    return m.group(1) if m else None


class Client:
    """A client that keeps the session cookie the server sets"""

    def __init__(self, server, session=None):
        self.server = server
        self.session = session

    def request(self, method, path, fields=None, headers=None, cookie=True):
        h = dict(headers or {})
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        if cookie and self.session:
            h["Cookie"] = f"xsessionid={self.session}"
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read().decode("utf-8", "replace")
            headers = {}
            for k, v in r.getheaders():  # every Set-Cookie, newest last
                k = k.lower()
                headers[k] = f"{headers[k]}\n{v}" if k in headers and k == "set-cookie" else v
            cookies = re.findall(r"(?:__Secure-)?xsessionid=([0-9A-Za-z]+)",
                                 headers.get("set-cookie", ""))
            if cookies:
                self.session = cookies[-1]
            return r.status, headers, data
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, fields, **kw):
        return self.request("POST", path, fields=fields, **kw)


def csrf_token(body):
    """The CSRF token a page's form carries, or None"""
    m = re.search(r'name="CSRFToken"[^>]*value="([^"]*)"', body)
    return m.group(1) if m else None


def title(body):
    m = re.search(r"<h1>(.*?)</h1>", body)
    return m.group(1) if m else None
