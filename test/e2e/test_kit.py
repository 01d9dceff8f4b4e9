"""The servlet kit as a user outside this tree meets it: `cmake --install` into a scratch
prefix; a C module and a C++ module built from a scratch directory with find_package
(brolix_servlet) and with pkg-config; all four loaded into a server run from that prefix
and fetched over HTTP, one of them rendering a template against a data set, and a C
handler whose framework exception answers 500 while the server goes on. The installed
server exports every function of the installed headers and nothing else of the
framework."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, SOURCE_DIR, run_tests  # noqa: E402

BIN = None
KIT = os.path.join(SOURCE_DIR, "test", "fixtures", "kit")
CLASSES = "webapps/ROOT/WEB-INF/classes/"


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(args), result.stdout))
    return result.stdout


def declared_functions(include_dir):
    """The names the installed headers declare with C linkage: functions and variables
    declared at the start of a line, comments and the C++-only tails left out"""
    names = set()
    for path in glob.glob(os.path.join(include_dir, "**", "*.h"), recursive=True):
        with open(path) as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        text = re.split(r"\n#ifdef __cplusplus\n}\n", text)[0]
        for m in re.finditer(r"\n(?!typedef|#)[A-Za-z][^\n;{}()#]*[ *]"
                             r"([A-Za-z][A-Za-z0-9_]*) *[(;]", text):
            names.add(m.group(1))
        # Variables that are function pointers: extern void (*name)(...)
        names.update(re.findall(r"\nextern [^\n;{}()#]*\(\*([A-Za-z][A-Za-z0-9_]*)\)", text))
    return names - {"void"}


class KitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brolix-kit-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        cmake = os.environ.get("BROLIX_CMAKE") or shutil.which("cmake")
        run([cmake, "--install", BIN, "--prefix", cls.prefix])
        # The project lives outside the tree: only its own files and the prefix
        project = os.path.join(cls.tmp, "greetings")
        shutil.copytree(KIT, project)
        env = dict(os.environ)
        env.setdefault("CCACHE_DIR", os.path.expanduser("~/.cache/ccache"))
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                    "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []
        build = os.path.join(cls.tmp, "build")
        run([cmake, "-S", project, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + cls.prefix,
             *launcher], env=env)
        run([cmake, "--build", build], env=env)
        cls.modules = {"cgreeting": os.path.join(build, "cgreeting.clazz"),
                       "greeting": os.path.join(build, "greeting.clazz")}
        # The same sources with pkg-config, as plain compiler commands
        pkg_dirs = glob.glob(os.path.join(cls.prefix, "lib*", "**", "pkgconfig"), recursive=True)
        env["PKG_CONFIG_PATH"] = os.pathsep.join(pkg_dirs)
        cflags = run(["pkg-config", "--cflags", "brolix"], env=env).split()
        pc = os.path.join(cls.tmp, "pc")
        os.makedirs(pc)
        cls.modules["pc_cgreeting"] = os.path.join(pc, "pc_cgreeting.clazz")
        cls.modules["pc_greeting"] = os.path.join(pc, "pc_greeting.clazz")
        run(["cc", "-shared", *cflags, "-o", cls.modules["pc_cgreeting"],
             os.path.join(project, "cgreeting.c")], env=env)
        run(["c++", "-shared", "-std=c++17", *cflags, "-o", cls.modules["pc_greeting"],
             os.path.join(project, "greeting.cpp")], env=env)
        # A server run from the prefix, on a copy of the ready home
        s = cls.server = BrolixServer(os.path.join(cls.prefix, "bin"))
        os.makedirs(s.path(CLASSES), exist_ok=True)
        for name, path in cls.modules.items():
            shutil.copy(path, s.path(CLASSES + name + ".clazz"))
        s.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_kit_is_installed_where_a_user_looks(self):
        for relative in ("bin/brolix", "bin/brolixadmin", "bin/brolix-servlet",
                         "share/brolix/home/conf/server.xml", "include/brolix/Servlet.h",
                         "include/brolix/http/HttpRequest.h"):
            with self.subTest(file=relative):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, relative)))
        found = glob.glob(os.path.join(self.prefix, "lib*", "**", "BrolixConfig.cmake"),
                          recursive=True)
        self.assertEqual(len(found), 1)
        # Framework internals stay out of the headers
        for private in ("kernel/Loader.h", "event/Reactor.h", "http/HttpConnector.h"):
            with self.subTest(header=private):
                self.assertFalse(os.path.exists(
                    os.path.join(self.prefix, "include", "brolix", private)))

    def test_every_module_answers_over_http(self):
        cases = [
            ("/cgreeting?name=Ada&tag=x", b"Hello Ada from C\ntag x\ncookies 0\n"),
            ("/pc_cgreeting?name=Bo", b"Hello Bo from C\ncookies 0\n"),
            ("/greeting?name=Cy&n=5", b"Hello Cy from C++, n=5, visit 1\n"),
            ("/pc_greeting?n=x", b"Hello world from C++, n=-2, visit 1\n"),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                status, _, data = self.server.request("GET", path)
                self.assertEqual((status, data), (200, body))

    def test_template_and_data_set_functions_render(self):
        for module in ("cgreeting", "pc_cgreeting"):
            with self.subTest(module=module):
                status, _, data = self.server.request(
                    "GET", "/%s?page=1&name=Kit&tag=a&tag=b" % module)
                self.assertEqual(status, 200)
                self.assertEqual(data, b"<h1>Kit</h1><li>a</li><li>b</li>\n<p>2 tags</p>\n")

    def test_a_framework_exception_in_a_c_handler_answers_500_and_the_server_goes_on(self):
        for module in ("cgreeting", "pc_cgreeting"):
            with self.subTest(module=module):
                status, _, _ = self.server.request("GET", "/%s?count=nan" % module)
                self.assertEqual(status, 500)
                status, _, data = self.server.request("GET", "/%s?count=3" % module)
                self.assertEqual((status, data), (200, b"count 3\n"))
        self.assertTrue(self.server.alive())

    def test_a_project_made_by_brolix_servlet_builds_and_its_test_passes(self):
        maker = os.path.join(self.prefix, "bin", "brolix-servlet")
        project = os.path.join(self.tmp, "my-servlet")
        out = run([maker, "new", "my-servlet", project])
        self.assertIn("Made the servlet project my-servlet", out)
        cmake = os.environ.get("BROLIX_CMAKE") or shutil.which("cmake")
        build = os.path.join(project, "build")
        run([cmake, "-S", project, "-B", build, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run([cmake, "--build", build])
        ctest = os.path.join(os.path.dirname(cmake), "ctest")
        self.assertIn("100% tests passed", run([ctest, "--test-dir", build,
                                                "--output-on-failure"]))
        # Bad names and a directory in use are refused
        for args in (["new", "bad name"], ["new", "x", project]):
            with self.subTest(args=args):
                result = subprocess.run([maker, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, cwd=self.tmp)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith("brolix-servlet: "))

    def test_the_server_exports_the_servlet_api_and_nothing_else_of_the_framework(self):
        public = declared_functions(os.path.join(self.prefix, "include", "brolix"))
        self.assertTrue({"Template_render", "Connection_Pool", "NumberFormatException"} <= public)
        out = run(["nm", "-D", "--defined-only", os.path.join(self.prefix, "bin", "brolix")])
        exported = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
        framework = {n for n in exported if re.fullmatch(r"[A-Z][A-Za-z0-9]*_[A-Za-z0-9]+", n)}
        self.assertEqual(public - exported, set())
        self.assertEqual(framework - public, set())
        for private in ("Loader_load", "Reactor_new", "HttpConnector_start", "Build_parse"):
            self.assertNotIn(private, exported)


if __name__ == "__main__":
    run_tests()
