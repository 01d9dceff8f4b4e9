"""Servlet modules in a started brolix: a module written in C answers, loops over lists
that are empty, renders a template, and lets a framework exception become a 500 while the
server goes on; modules the server cannot use are each reported with their file while the
rest start; the start-up log names every module with its URLs; unmapped URLs answer 404;
a secure connector without any certificate keeps the server from starting."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, run_tests  # noqa: E402

BIN = None
BUILT = os.path.join(os.getcwd(), "servlets")  # the test build's modules
CLASSES = "webapps/ROOT/WEB-INF/classes/"
NOT_FOUND = b"The requested URL was not found on this server"


class ModulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = BrolixServer(BIN)
        os.makedirs(s.path(CLASSES), exist_ok=True)
        for module in ("cgreeting", "badinit", "nohandlers"):
            shutil.copy(os.path.join(BUILT, "e2e", module + ".clazz"), s.path(CLASSES))
        shutil.copy(os.path.join(BUILT, "v1", "unbound.clazz"), s.path(CLASSES))
        shutil.copy(os.path.join(BUILT, "e2e", "cgreeting.clazz"),
                    s.path(CLASSES + "bad name.clazz"))
        s.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def get(self, path, headers=None):
        return self.server.request("GET", path, headers=headers)

    def test_a_c_module_answers_with_lists_that_are_never_null(self):
        cases = [
            # (path, headers, body)
            ("/cgreeting", None, b"Hello world from C\ncookies 0\n"),
            ("/cgreeting?name=Ada&tag=x&tag=y", {"Cookie": "a=1; b=2"},
             b"Hello Ada from C\ntag x\ntag y\ncookies 2\n"),
        ]
        for path, headers, body in cases:
            with self.subTest(path=path):
                status, head, data = self.get(path, headers)
                self.assertEqual((status, data), (200, body))
                self.assertEqual(head["content-type"], "text/plain; charset=utf-8")

    def test_a_c_module_renders_a_template_against_a_data_set(self):
        status, _, data = self.get("/cgreeting?page=1&name=%3Cb%3E&tag=t1&tag=t2")
        self.assertEqual(status, 200)
        self.assertIn(b"<h1>&lt;b&gt;</h1>", data)
        self.assertIn(b"<li>t1</li><li>t2</li>", data)
        self.assertIn(b"<p>2 tags</p>", data)

    def test_a_framework_exception_in_a_c_handler_answers_500_and_the_server_goes_on(self):
        for _ in range(2):
            status, _, data = self.get("/cgreeting?count=x")
            self.assertEqual(status, 500)
            status, _, data = self.get("/cgreeting?count=7")
            self.assertEqual((status, data), (200, b"count 7\n"))
        self.assertTrue(self.server.alive())

    def test_modules_the_server_cannot_use_are_reported_with_their_file(self):
        log = self.server.log()
        classes = self.server.path(CLASSES)
        expected = [
            "Loader: Error loading servlet '%snohandlers.clazz' -- The module exports none of "
            "init, destroy, doGet" % classes,
            "Loader: Error loading servlet '%sunbound.clazz' -- " % classes,
            "Brolix_noSuchFunction",
            "AssertException when calling servlet 'badinit' init method -- C\n",
            "Loader: Error starting servlet '%sbadinit.clazz' -- its init failed" % classes,
            "Loader: Error loading servlet '%sbad name.clazz' -- The name 'bad name' is not a "
            "valid URL segment" % classes,
        ]
        for text in expected:
            with self.subTest(text=text):
                self.assertIn(text, log)
        # The rest started and is listed with its URL, also in the application log
        listed = ("Context '': servlet 'cgreeting' (%scgreeting.clazz) answers /cgreeting\n"
                  % classes)
        self.assertIn(listed, log)
        self.assertIn(listed, self.server.read("logs/localhost.log"))
        for name in ("badinit", "nohandlers", "unbound", "bad%20name"):
            with self.subTest(name=name):
                status, _, data = self.get("/" + name)
                self.assertEqual(status, 404)

    def test_unmapped_urls_answer_404_whatever_the_method(self):
        for method in ("GET", "POST", "HEAD"):
            with self.subTest(method=method):
                status, _, data = self.server.request(method, "/no/such/servlet")
                self.assertEqual(status, 404)
                if method != "HEAD":
                    self.assertIn(NOT_FOUND, data)


class SecureConnectorTest(unittest.TestCase):
    def test_a_secure_connector_without_any_certificate_refuses_to_start(self):
        s = BrolixServer(BIN)
        try:
            s.edit_server_xml('<Connector port="%d"' % s.port,
                              '<Connector Secure="true" port="%d"' % s.port)
            with self.assertRaises(RuntimeError) as ended:
                s.start()
            self.assertIn("The connector on port %d is secure, but no host has a certificate"
                          % s.port, str(ended.exception))
            self.assertEqual(s.stop(), 1)
        finally:
            s.cleanup()


if __name__ == "__main__":
    run_tests()
