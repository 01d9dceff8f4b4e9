/*
 * Builds the server's object tree from a server.xml file. An XML reader calls _startElement and
 * _endElement, which move through a small state machine from before <Server> down to
 * <SSLClientConfig> and back. For each element they check the attributes and create connectors,
 * hosts, contexts, loggers or the realm's database pool. _Parse carries the reader's state, the
 * open host and its resolved appBase between callbacks. Build_init must run first; Build_parse
 * then calls Build_new, reads the file, sets the default host and reads conf/web.xml. On failure
 * the partial tree is released but the error log is kept, so the failure can still be reported
 * there.
 */
#include "kernel/Build.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Config.h"
#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "io/File.h"
#include "kernel/Context.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "kernel/Service.h"
#include "kernel/SessionManager.h"
#include "net/Socket.h"
#include "net/URL.h"
#include "ssl/SSL.h"
#include "ssl/SSLClientConfig.h"
#include "system/Arena.h"
#include "system/FileCache.h"
#include "system/OS.h"
#include "thread/Thread.h"
#include "util/Fmt.h"
#include "util/Str.h"
#include "xml/XMLParser.h"

// The tree's root: the engine holds the service (with its connectors) and the hosts, and the realm
// is the process-wide instance.
struct Build_S {
    Engine_T engine = nullptr; // owns the service
    // Taken from Realm_getInstance in Build_new; _realm sets its database and lock-out settings,
    // and _release frees it through Realm_free.
    Realm_T realm = nullptr;
    // The default host's outbound TLS settings, put in the reading thread's slot
    SSLClientConfig_T clientConfig = nullptr;
};

// Where the reader is in the element tree
namespace {
// Each value names the innermost open element. _startElement accepts only the children allowed in
// that state and moves down for container elements. Leaf elements such as Connector, Realm or
// Context leave the state unchanged, and _endElement moves back up on the matching closing tag.
enum _State {
    _BeforeServer,
    _InServer,
    _InService,
    _InEngine,
    _InHost,
    _InSSLClientConfig,
    // Reached on </Server>. Any later element is an error, and _endDocument requires this state,
    // so a document that stops early fails.
    _AfterServer
};
} // namespace

// The state of one reading of server.xml, the reader's user data
struct _Parse {
    // Set inside Build_parse's TRY, so it is still null if Build_new throws, and the cleanup then
    // skips _release.
    Build_T build = nullptr;
    _State state = _BeforeServer;
    // Base for relative directory, appBase, certificate and sqlite paths; _startDocument asserts
    // it is set and non-empty.
    const char *parsedHome = nullptr; // base of relative paths
    // Set by _host only after the host is in the engine, so _currentHost finds it by this name
    // until _endHost clears it.
    std::string host;                 // name of the Host being read; empty outside one
    // Checked against the engine's hosts only after the whole document is read, so the Engine may
    // name a host declared later in the file.
    std::string defaultHost;          // the Engine's defaultHost
    // Base for a relative Context docBase inside the same Host.
    std::string appBase;              // resolved appBase of the Host being read
};

// Frees what a failed element made before it was handed to the tree
template <typename T, void (*Free)(T *)> struct _Owned {
    T value;
    explicit _Owned(T v) : value(v) {}
    ~_Owned() {
        if (value) Free(&value);
    }
    _Owned(const _Owned &) = delete;
    _Owned &operator=(const _Owned &) = delete;
    // Clears the held value so the destructor no longer frees it; call it only once the object has
    // a new owner.
    T release() {
        T v = value;
        value = nullptr;
        return v;
    }
};

// Lets Build_init's process setup run once, however often or from however many threads it is
// called.
static std::once_flag _once;

// Registered with atexit in Build_init; stops TLS before the thread layer at process exit.
static void _cleanup(void) {
    SSLStop();
    Thread_fini();
}

/* ------------------------------------------------------------ Value kinds */

// true exactly for "true", case ignored
static bool _flag(const char *value) {
    // Other spellings such as "1" or "yes" give false rather than an error.
    return Str_isEqual(value, "true");
}

// A whole number that fits the int setters
static int _number(const char *element, const char *attribute, const char *value) {
    // Parsed as long long so that a value such as 3000000000 is seen whole and refused against
    // INT_MAX (2147483647).
    long long n = 0;
    bool valid = true;
    TRY
        n = Str_parseLLong(value);
        // A rejected text is only marked here, so one message below covers both bad text and a
        // value out of range.
        CATCH(NumberFormatException)
        valid = false;
    END_TRY;
    // A value beyond int would reach the setter cut to another number
    if (!valid || n < INT_MIN || n > INT_MAX)
        THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not a number",
              value ? value : "", element, attribute);
    return (int)n;
}

// A unit value: bytes for byte units, milliseconds for time units, else the number
static Fmt_Value _unitValue(const char *element, const char *attribute, const char *value) {
    // v.unit tells whether the text carried a unit; _seconds, _milliseconds and sessionTimeout use
    // it to decide how to scale v.value.
    Fmt_Value v = {false, 0};
    bool valid = true;
    TRY
        v = Fmt_value(value);
        CATCH(NumberFormatException)
        valid = false;
    END_TRY;
    if (!valid)
        THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not a valid number",
              value ? value : "", element, attribute);
    return v;
}

// Narrows a 64-bit unit value for the int setters; value is the original text, used only in the
// message.
static int _checkInt(const char *element, const char *attribute, const char *value, int64_t v) {
    if (v < INT_MIN || v > INT_MAX)
        THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not a valid number",
              value, element, attribute);
    return (int)v;
}

// A size for the int setters
static int _size(const char *element, const char *attribute, const char *value) {
    // A size whose byte count passes INT_MAX is refused instead of being truncated.
    return _checkInt(element, attribute, value, _unitValue(element, attribute, value).value);
}

// Whole seconds: a value with a unit is in milliseconds (durations) and drops the rest
static int _seconds(const char *element, const char *attribute, const char *value) {
    // Example: "90" stays 90 seconds, while a unit value worth 1500 ms becomes 1, the half second
    // dropped by integer division.
    Fmt_Value v = _unitValue(element, attribute, value);
    return _checkInt(element, attribute, value, v.unit ? v.value / 1000 : v.value);
}

// A duration of 1 ms to 365 days in milliseconds: a bare number is seconds
static int64_t _milliseconds(const char *element, const char *attribute, const char *value) {
    // 365 days is 31,536,000,000 ms, beyond int, so the result is int64_t.
    const int64_t most = 365LL * 86400 * 1000;
    Fmt_Value v = _unitValue(element, attribute, value);
    // A bare number is checked against 31,536,000 seconds before it is multiplied, so a huge value
    // cannot overflow the multiplication. Out of range it becomes -1, which the test below
    // refuses.
    if (!v.unit && (v.value < 0 || v.value > most / 1000)) v.value = -1; // out of range
    int64_t ms = v.unit ? v.value : v.value * 1000;
    // Zero and negative results are refused: "0" gives 0 ms, and "10" gives 10000 ms, which
    // passes.
    if (ms <= 0 || ms > most)
        THROW(AssertException, "%s in <%s> must be a time between 1ms and 365d\n", attribute,
              element);
    return ms;
}

static bool _isRotate(const char *value) {
    // The only rotate periods that ErrorLogger, Logger and AccessLogger accept.
    return Str_vmember(value, "day", "week", "month");
}

/* ------------------------------------------------------------ Paths */

static std::string _join(const std::string &base, const char *name) {
    // Plain concatenation with the separator; nothing is resolved, so any ".." in name stays in
    // the result.
    return base + SEPARATOR + name;
}

// The file of a directory and fileName pair: a relative directory is under the home and
// must resolve; the file is the resolved directory and the name
static std::string _filePath(_Parse *a, const char *element, const char **attributes) {
    const char *directory = XMLParser_getAttribute("directory", attributes);
    const char *fileName = XMLParser_getAttribute("fileName", attributes);
    if (!directory || !*directory)
        THROW(AssertException, "The directory attribute in <%s> is not defined", element);
    if (!fileName || !*fileName)
        THROW(AssertException, "The fileName attribute in <%s> is not defined", element);
    std::string dir = File_isPathAbsolute(directory) ? directory : _join(a->parsedHome, directory);
    char real[PATH_MAX];
    // Only the directory must exist and resolve; the file itself is not checked here.
    if (!File_getRealPath(dir.c_str(), real))
        THROW(AssertException,
              "The directory '%s' specified in the directory attribute in <%s> does not exist or "
              "cannot be resolved",
              dir.c_str(), element);
    // The name is joined to the resolved path, so links and ".." parts of the directory no longer
    // appear in the result.
    return _join(real, fileName);
}

// An existing directory: absolute as written, relative under base (resolved)
static std::string _directory(const std::string &base, const char *element, const char *attribute,
                              const char *value) {
    std::string path = value;
    // An absolute value is used exactly as written and is not resolved.
    if (!File_isPathAbsolute(value)) {
        path = _join(base, value);
        char real[PATH_MAX];
        // If the joined path cannot be resolved it is kept as is, and the directory test below
        // reports it.
        if (File_getRealPath(path.c_str(), real)) path = real;
    }
    if (!File_isDirectory(path.c_str()))
        THROW(AssertException, "The directory '%s' given in <%s> attribute '%s' does not exist",
              path.c_str(), element, attribute);
    return path;
}

/* ------------------------------------------------------------ Elements */

static Host_T _currentHost(_Parse *a) {
    // An empty name means no Host is open, so elements outside one get null.
    return a->host.empty() ? nullptr : Build_findHost(a->build, a->host.c_str());
}

// The host an element inside <Host> belongs to; message is the format for a missing one
static Host_T _requireHost(_Parse *a, const char *message) {
    // message must hold one %s, which receives the open host's name.
    Host_T H = _currentHost(a);
    if (!H) THROW(AssertException, message, a->host.c_str());
    return H;
}

// Applies each attribute in the order it appears. The first invalid value throws, and the _Owned
// holder then frees the half-set connector. The connector goes to the service only after every
// attribute is accepted.
static void _connector(_Parse *a, const char **attributes) {
    _Owned<HttpConnector_T, HttpConnector_free> C(HttpConnector_new());
    const char *E = "Connector";
    // attributes is a null-terminated array of name/value pairs, so the loop steps by two.
    for (int i = 0; attributes[i]; i += 2) {
        const char *name = attributes[i];
        // Writable because proxyScheme is lowercased in place below.
        char *value = const_cast<char *>(attributes[i + 1]);
        if (Str_isEqual(name, "enableLookups")) {
            HttpConnector_setEnableLookups(C.value, _flag(value));
        } else if (Str_isEqual(name, "redirectPort")) {
            HttpConnector_setRedirectPort(C.value, _number(E, "redirectPort", value));
        } else if (Str_isEqual(name, "Secure")) {
            HttpConnector_setSecure(C.value, _flag(value));
        } else if (Str_isEqual(name, "ipversion")) {
            // Only 4 and 6 are accepted.
            int version = _number(E, "ipversion", value);
            if (version != 4 && version != 6)
                THROW(AssertException, "Configure parameter(%s): Invalid IP-version (%d)",
                      "ipversion", version);
            HttpConnector_setIPVersion(C.value, version);
        } else if (Str_isEqual(name, "address")) {
            HttpConnector_setBindAddress(C.value, value);
        } else if (Str_isEqual(name, "connectionTimeout")) {
            // A bare number is seconds; a unit value is taken as milliseconds and cut to whole
            // seconds.
            HttpConnector_setConnectionTimeout(C.value, _seconds(E, "connectionTimeout", value));
        } else if (Str_isEqual(name, "processors")) {
            HttpConnector_setProcessorThreads(C.value, _number(E, "processors", value));
        } else if (Str_isEqual(name, "maxKeepAliveRequests")) {
            int requests = _number(E, "maxKeepAliveRequests", value);
            if (requests < 0)
                THROW(AssertException, "Configure parameter(%s): Invalid value (%d)",
                      "maxKeepAliveRequests", requests);
            HttpConnector_setMaxKeepAliveRequests(C.value, requests);
        } else if (Str_isEqual(name, "busyPoll")) {
            int micros = _number(E, "busyPoll", value);
            if (micros < 0 || micros > HTTP_CONNECTOR_MAX_BUSY_POLL)
                THROW(AssertException, "Configure parameter(%s): Invalid value (%d)", "busyPoll",
                      micros);
            HttpConnector_setBusyPoll(C.value, micros);
        } else if (Str_isEqual(name, "processorTimeout")) {
            int seconds = _seconds(E, "processorTimeout", value);
            // A unit value skips its sign: "-1" would be read as 1
            if (*value == '-' || seconds > HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT)
                THROW(AssertException,
                      "The value '%s' given in <%s> attribute '%s' is not between 0 and %d "
                      "seconds",
                      value, E, "processorTimeout", HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT);
            HttpConnector_setProcessorTimeout(C.value, seconds);
        } else if (Str_isEqual(name, "port")) {
            HttpConnector_setPort(C.value, _number(E, "port", value));
        } else if (Str_isEqual(name, "contentLengthLimit")) {
            HttpConnector_setContentLengthLimit(C.value, _size(E, "contentLengthLimit", value));
        } else if (Str_isEqual(name, "maxPostSize")) {
            HttpConnector_setMaxPostSize(C.value, _size(E, "maxPostSize", value));
        } else if (Str_isEqual(name, "contentLengthBufferLimit")) {
            HttpConnector_setContentLengthBufferLimit(C.value,
                                                      _size(E, "contentLengthBufferLimit", value));
        } else if (Str_isEqual(name, "proxyScheme")) {
            Str_toLower(value);
            // Only a warning: the lowercased value is set even when it is neither scheme.
            if (!Str_match("http$|https$", value))
                Error_warn("Warning: proxyScheme should be http or https, not '%s'\n", value);
            HttpConnector_setProxyScheme(C.value, value);
        } else if (Str_isEqual(name, "proxyName")) {
            HttpConnector_setProxyName(C.value, value);
        } else if (Str_isEqual(name, "proxyPort")) {
            HttpConnector_setProxyPort(C.value, _number(E, "proxyPort", value));
        } else if (Str_isEqual(name, "ciphers")) {
            HttpConnector_setCiphers(C.value, value);
        } else if (Str_isEqual(name, "tls")) {
            HttpConnector_setTLSVersion(C.value, value);
        } else {
            // Unknown attributes are reported but do not stop the reading.
            Error_warn("Warning: Unknown configure parameter '%s'\n", name);
        }
    }
    Service_addConnector(Engine_getService(a->build->engine), C.release());
}

static void _engine(_Parse *a, const char **attributes) {
    const char *fileCache = XMLParser_getAttribute("fileCache", attributes);
    if (fileCache) {
        // A size taken through _unitValue, so units apply. There is no int narrowing here, only
        // the sign check below.
        int64_t size = _unitValue("Engine", "fileCache", fileCache).value;
        if (size < 0) THROW(AssertException, "Invalid negative fileCache size");
        FileCache_setMaxSize(FileCache_getInstance(), size);
    }
    const char *defaultHost = XMLParser_getAttribute("defaultHost", attributes);
    if (!defaultHost)
        THROW(AssertException, "The defaultHost attribute was not defined in the <Engine> element");
    // Only stored here. Build_parse looks it up after the document ends and fails if no host has
    // this name.
    a->defaultHost = defaultHost;
}

static void _errorLogger(_Parse *a, const char **attributes) {
    // The file path is resolved and checked before rotate is checked, and both before Error_init
    // opens the log.
    std::string path = _filePath(a, "ErrorLogger", attributes);
    const char *rotate = XMLParser_getAttribute("rotate", attributes);
    if (rotate && !_isRotate(rotate)) THROW(AssertException, "<ErrorLogger>: invalid rotate value");
    Error_init(path.c_str());
    if (rotate) Logger_setRotate(Error_getLogger(), rotate);
}

// The realm's lock-out settings: how failed logins lock a name and hold off an address
static void _lockOut(_Parse *a, const char **attributes) {
    LoginGuard_Settings set;
    struct {
        const char *name;
        int *value;
        // The smallest value accepted: the two failure counts may be 0, the cache size must be at
        // least 1.
        int least;
    } counts[] = {{"failureCount", &set.attempts, 0},
                  {"addressFailureCount", &set.addressAttempts, 0},
                  {"failureCacheSize", &set.records, 1}};
    // Attributes that are absent leave their field as it is before Realm_setLockOut.
    for (auto &c : counts) {
        const char *value = XMLParser_getAttribute(c.name, attributes);
        if (!value) continue;
        *c.value = _number("Realm", c.name, value);
        if (*c.value < c.least)
            THROW(AssertException, "%s in <Realm> must be at least %d\n", c.name, c.least);
    }
    struct {
        const char *name;
        int64_t *value;
    } times[] = {{"failureWindow", &set.window},
                 {"lockOutTime", &set.lockTime},
                 {"addressFailureWindow", &set.addressWindow}};
    for (auto &t : times) {
        const char *value = XMLParser_getAttribute(t.name, attributes);
        // Through _milliseconds, so a bare number is seconds: "600" becomes 600000 ms.
        if (value) *t.value = _milliseconds("Realm", t.name, value);
    }
    Realm_setLockOut(a->build->realm, &set);
}

static void _realm(_Parse *a, const char **attributes) {
    const char *text = XMLParser_getAttribute("url", attributes);
    if (!text) THROW(AssertException, "The url attribute was not defined in the <Realm> element");
    const char *min = XMLParser_getAttribute("minConnections", attributes);
    const char *max = XMLParser_getAttribute("maxConnections", attributes);
    const char *reap = XMLParser_getAttribute("reapConnections", attributes);
    // Defaults used when the attributes are absent; a reaper interval of 0 means none is set.
    int minConnections = 5, maxConnections = 20, reapConnections = 0;
    // Owned until the realm takes it, so any throw below frees the URL.
    _Owned<URL_T, URL_free> url(URL_new(text));
    if (!url.value) THROW(AssertException, "Invalid URL '%s' in <Realm>", text);
    const char *protocol = URL_getProtocol(url.value);
    if (!Connection_isSupported(protocol))
        THROW(AssertException, "Database protocol '%s' not supported in <Realm>", protocol);
    if (min) {
        minConnections = _number("Realm", "minConnections", min);
        if (minConnections < 0)
            THROW(AssertException, "minConnections in <Realm> has a negative value\n");
    }
    if (max) {
        maxConnections = _number("Realm", "maxConnections", max);
        if (maxConnections < 0)
            THROW(AssertException, "maxConnections in <Realm> has a negative value\n");
    }
    if (reap) {
        reapConnections = _number("Realm", "reapConnections", reap);
        // The reaper interval must lie between 1 second and one day (86400).
        if (reapConnections < 1 || reapConnections > 86400)
            THROW(AssertException,
                  "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n");
    }
    // Also applies when only one bound is given. maxConnections="3" alone is compared with the
    // default minimum of 5 and refused.
    if ((min || max) && maxConnections < minConnections)
        THROW(AssertException,
              "minConnections is greater than maxConnections (%d > %d) in <Realm>\n",
              minConnections, maxConnections);
    if (Str_isEqual(protocol, "sqlite")) {
        // The database file, taken under the home when it is not an absolute path to a file
        const char *path = URL_getPath(url.value);
        std::string file = path ? path : "";
        // A path is kept as given only when it is absolute and names an existing file; anything
        // else is read as relative to the home.
        if (!File_isPathAbsolute(file.c_str()) || !File_isFile(file.c_str())) {
            std::string home = a->parsedHome;
            // A separator is added only when the path lacks a leading one. With home "/srv/app",
            // both "db/u.db" and "/db/u.db" (not an existing file) become "/srv/app/db/u.db".
            if (!file.empty() && file[0] != SEPARATOR_CHAR) home += SEPARATOR;
            file = home + file;
        }
        if (!File_isFile(file.c_str()))
            THROW(AssertException, "Realm database '%s' does not exist", file.c_str());
        // The URL now carries the checked path, so the pool opens that file.
        URL_setPath(url.value, file.c_str());
    }
    _Owned<ConnectionPool_T, ConnectionPool_free> pool(ConnectionPool_new(url.value));
    ConnectionPool_setInitialConnections(pool.value, minConnections);
    ConnectionPool_setMaxConnections(pool.value, maxConnections);
    // Set only when reapConnections was given; otherwise the pool keeps its own reaper setting.
    if (reap) ConnectionPool_setReaper(pool.value, reapConnections);
    // Lock-out settings are read from the same <Realm> attributes, and an invalid one still frees
    // the url and pool through their holders.
    _lockOut(a, attributes);
    // The realm owns both from here, also when starting the pool fails
    url.release();
    Realm_setDatabase(a->build->realm, pool.release());
}

// A host name that resolves; attribute is "name" or "alias"
static void _resolvable(const char *attribute, const char *name) {
    // A result of zero or below means the name did not resolve, so a bad host name stops the
    // reading at startup.
    if (Socket_resolve(name) <= 0)
        THROW(AssertException, "Cannot resolve host '%s' given in <%s> attribute '%s'", name,
              "Host", attribute);
}

static std::string _homeFile(_Parse *a, const char *path) {
    // Does not check that the file exists; callers test that themselves.
    return File_isPathAbsolute(path) ? std::string(path) : _join(a->parsedHome, path);
}

// The name must resolve and appBase must be an existing directory before the Host object is made,
// so these failures leave nothing to free.
static void _host(_Parse *a, const char **attributes) {
    const char *name = XMLParser_getAttribute("name", attributes);
    if (!name) THROW(AssertException, "The name attribute was not defined in the <Host> element");
    _resolvable("name", name);
    const char *appBase = XMLParser_getAttribute("appBase", attributes);
    if (!appBase)
        THROW(AssertException, "The appBase attribute was not defined in the <Host> element");
    std::string base = _directory(a->parsedHome, "Host", "appBase", appBase);
    _Owned<Host_T, Host_free> H(Host_new());
    Host_setName(H.value, name);
    Host_setAppBase(H.value, base.c_str());
    const char *certificate = XMLParser_getAttribute("certificate", attributes);
    // The certificate is optional; certificateKey is read only when a certificate is given and is
    // ignored otherwise.
    if (certificate && *certificate) {
        std::string file = _homeFile(a, certificate);
        if (!File_isFile(file.c_str()))
            THROW(AssertException,
                  "Certificate file '%s' given in <Host> certificate attribute does not exist",
                  file.c_str());
        if (!File_isReadable(file.c_str()))
            THROW(AssertException,
                  "Cannot read certificate file '%s' given in <Host> certificate attribute",
                  file.c_str());
        Host_setCertificate(H.value, file.c_str());
        const char *key = XMLParser_getAttribute("certificateKey", attributes);
        if (key && *key) {
            file = _homeFile(a, key);
            if (!File_isFile(file.c_str()))
                THROW(AssertException,
                      "Certificate private key file '%s' given in <Host> certificateKey attribute "
                      "does not exist",
                      file.c_str());
            if (!File_isReadable(file.c_str()))
                THROW(AssertException,
                      "Cannot read certificate key file '%s' given in <Host> certificateKey "
                      "attribute",
                      file.c_str());
            Host_setCertificateKey(H.value, file.c_str());
        }
    }
    // Every alias attribute is resolved and added, so repeated aliases are allowed. The other
    // known attributes were read above, and "address" is accepted without being read here.
    for (int i = 0; attributes[i]; i += 2) {
        const char *attribute = attributes[i];
        if (Str_isEqual(attribute, "alias")) {
            _resolvable("alias", attributes[i + 1]);
            Host_addAlias(H.value, attributes[i + 1]);
        } else if (!Str_vmember(attribute, "name", "appBase", "certificate", "certificateKey",
                                "address")) {
            Error_warn("Warning: Unknown <Host> attribute '%s'\n", attribute);
        }
    }
    // The engine takes the host first, then the holder lets go; a throw before this line frees the
    // host.
    Engine_addHost(a->build->engine, H.value);
    H.release();
    // Set only now, so elements inside the Host find it through _currentHost, and a failed Host
    // leaves no name behind.
    a->host = name;
    a->appBase = base;
}

static void _context(_Parse *a, const char **attributes) {
    const char *path = XMLParser_getAttribute("path", attributes);
    if (!path)
        THROW(AssertException, "The path attribute was not defined in the <Context> element");
    // The path is either empty (the default context) or starts with '/', and is at most 1023
    // characters.
    if (strlen(path) > 1023 || (*path && *path != '/'))
        THROW(AssertException, "Invalid path attribute in <Context> element");
    const char *docBase = XMLParser_getAttribute("docBase", attributes);
    if (!docBase)
        THROW(AssertException, "The docBase attribute was not defined in the <Context> element");
    Host_T H = _requireHost(a, "Host '%s' not found");
    // Host_map may return a context whose path is not exactly this one; only an exact match is
    // reused. A reused context keeps its own docBase and only takes the attributes below.
    Context_T C = Host_map(H, path);
    if (!C || !Str_isEqual(Context_getContextPath(C), path)) {
        std::string base = _directory(a->appBase, "Context", "docBase", docBase);
        _Owned<Context_T, Context_free> created(Context_new());
        Context_setContextPath(created.value, path);
        Context_setDocBase(created.value, base.c_str());
        C = created.release();
    }
    // An empty path makes the context the host's default context instead of adding it by path.
    if (*path)
        Host_addContext(H, C);
    else
        Host_setDefaultContext(H, C);
    for (int i = 0; attributes[i]; i += 2) {
        const char *name = attributes[i];
        const char *value = attributes[i + 1];
        if (Str_isEqual(name, "sessionTimeout")) {
            Fmt_Value v = _unitValue("Context", "sessionTimeout", value);
            // Checked before scaling; a bare number is seconds, and a unit value is milliseconds
            // divided down to seconds.
            if (v.value < 1) THROW(AssertException, "sessionTimeout must be > 0");
            Context_setSessionTimeout(C, _checkInt("Context", "sessionTimeout", value,
                                                   v.unit ? v.value / 1000 : v.value));
        } else if (Str_isEqual(name, "maxActiveSessions")) {
            int n = _number("Context", "maxActiveSessions", value);
            // Zero or negative leaves the session manager as it is; only a positive limit turns it
            // on.
            if (n > 0) {
                Context_activateSessionManager(C);
                SessionManager_setMaxActiveSessions(Context_getSessionManager(C), n);
            }
        } else if (Str_isEqual(name, "sharedSessions")) {
            // Several servers share the sessions through the realm's database
            Context_activateSessionManager(C);
            SessionManager_setShared(Context_getSessionManager(C), _flag(value));
        } else if (Str_isEqual(name, "sessionAccessInterval")) {
            // Must be at least 1 second after scaling, and setting it turns the session manager
            // on.
            int seconds = _seconds("Context", "sessionAccessInterval", value);
            if (seconds < 1) THROW(AssertException, "sessionAccessInterval must be > 0");
            Context_activateSessionManager(C);
            SessionManager_setAccessInterval(Context_getSessionManager(C), seconds);
        } else if (Str_isEqual(name, "saveSessions")) {
            Context_setSaveSessions(C, _flag(value));
        } else if (Str_isEqual(name, "reloadable")) {
            Context_setReloadable(C, _flag(value));
        } else if (Str_isEqual(name, "sessionCookieOnly")) {
            Context_setSessionCookieOnly(C, _flag(value));
        } else if (Str_isEqual(name, "allowDotFiles")) {
            Context_setAllowDotFiles(C, _flag(value));
        } else if (!Str_isEqual(name, "path") && !Str_isEqual(name, "docBase")) {
            Error_warn("Warning: Unknown configure parameter '%s'\n", name);
        }
    }
}

// Serves both AccessLogger and Logger; they differ only in the setter, the missing-host message
// and the timestamp option.
static void _logger(_Parse *a, const char **attributes, bool access) {
    const char *element = access ? "AccessLogger" : "Logger";
    std::string path = _filePath(a, element, attributes);
    Host_T H = _requireHost(a, access ? "Host '%s' not defined" : "<Host> '%s' not defined");
    const char *rotate = XMLParser_getAttribute("rotate", attributes);
    if (rotate && !_isRotate(rotate))
        THROW(AssertException, "<%s> for <Host> '%s': invalid rotate value", element,
              a->host.c_str());
    // The logger is made only after the path, host and rotate value are checked, then passed to
    // the host.
    Logger_T L = Logger_new(path.c_str());
    if (access) {
        Host_setAccessLogger(H, L);
    } else {
        Host_setLogger(H, L);
        // timestamp is read only for <Logger>; it is true only for the value "true".
        Logger_setTimestamp(L, _flag(XMLParser_getAttribute("timestamp", attributes)));
    }
    if (rotate) Logger_setRotate(L, rotate);
}

static void _sslClientConfig(_Parse *a) {
    Host_T H = _requireHost(a, "Host '%s' not defined");
    // Each <SSLClientConfig> gives the open host a fresh config, which the child elements then
    // fill.
    Host_setSSLClientConfig(H, SSLClientConfig_new());
}

// A child of <SSLClientConfig>; false when name is none of them
static bool _sslClientSetting(_Parse *a, const char *name, const char **attributes,
                              const char *text) {
    // Returning false lets _startElement report the element as not allowed inside
    // <SSLClientConfig>.
    if (!Str_vmember(name, "SelfSignedCertificate", "CipherSuites", "Protocols",
                     "HostnameVerification", "ClientCertificate", "CACertificatePath",
                     "HandshakeTimeout"))
        return false;
    SSLClientConfig_T config = Host_getSSLClientConfig(_requireHost(a, "Host '%s' not defined"));
    if (Str_isEqual(name, "SelfSignedCertificate")) {
        SSLClientConfig_setAllowSelfSigned(
            config, Str_parseBool(XMLParser_getAttribute("allow", attributes)));
    } else if (Str_isEqual(name, "CipherSuites")) {
        // The cipher list comes from the element's text, not from an attribute.
        SSLClientConfig_setCipherSuites(config, text);
    } else if (Str_isEqual(name, "Protocols")) {
        SSLClientConfig_setProtocols(config, XMLParser_getAttribute("versions", attributes));
    } else if (Str_isEqual(name, "HostnameVerification")) {
        SSLClientConfig_setHostnameVerification(
            config, Str_parseBool(XMLParser_getAttribute("enable", attributes)));
    } else if (Str_isEqual(name, "ClientCertificate")) {
        const char *path = XMLParser_getAttribute("path", attributes);
        const char *keyPath = XMLParser_getAttribute("keyPath", attributes);
        if (!path || !*path)
            THROW(AssertException, "<ClientCertificate> missing required path attribute");
        if (!keyPath || !*keyPath)
            THROW(AssertException, "<ClientCertificate> missing required keyPath attribute");
        // Both paths are used as written and are not resolved under the home.
        if (!File_isFile(path))
            THROW(AssertException,
                  "<ClientCertificate> the path attribute '%s' is not a file or does not exist",
                  path);
        if (!File_isFile(keyPath))
            THROW(AssertException,
                  "<ClientCertificate> the keyPath attribute '%s' is not a file or does not exist",
                  keyPath);
        SSLClientConfig_setClientCertificate(config, path, keyPath);
    } else if (Str_isEqual(name, "CACertificatePath")) {
        const char *path = XMLParser_getAttribute("path", attributes);
        if (!path || !*path)
            THROW(AssertException, "<CACertificatePath> missing required path attribute");
        if (!File_existFile(path))
            THROW(AssertException, "<CACertificatePath> '%s' does not exist", path);
        SSLClientConfig_setCACertificatePath(config, path);
    } else {
        const char *value = XMLParser_getAttribute("value", attributes);
        // A bare number is kept as is; a unit value is in milliseconds; anything below 1 is
        // refused.
        int64_t timeout = _unitValue("HandshakeTimeout", "value", value).value;
        if (timeout < 1) THROW(AssertException, "HandshakeTimeout must be > 0");
        SSLClientConfig_setHandshakeTimeout(config, (long)timeout);
    }
    return true;
}

// At the end of the default host's element: outbound connections made on this thread
// use its TLS client settings
static void _endHost(_Parse *a) {
    // Compared with Str_isEqual, which ignores case. Only the default host's config is put in this
    // thread's slot.
    if (Str_isEqual(a->host.c_str(), a->defaultHost.c_str())) {
        Host_T H = _currentHost(a);
        if (H) {
            SSLClientConfig_T config = Host_getSSLClientConfig(H);
            int status = ThreadData_set((SSLClient_Config), (Host_getSSLClientConfig(H)));
            // A nonzero status from ThreadData_set ends the reading with the system's error text.
            if (status != 0)
                THROW(AssertException, "%s -- %s",
                      "pthread_setspecific((SSLClient_Config), (Host_getSSLClientConfig(H)))",
                      System_getError(status));
            // Kept so that _release clears the thread slot only while it still holds this config.
            a->build->clientConfig = config;
        }
    }
    // Cleared for every host, so after </Host> no element finds an open host.
    a->host.clear();
    a->appBase.clear();
}

/* ------------------------------------------------------------ Reader callbacks */

static void _notAllowed(const char *name, const char *inside) {
    // Throws, so callers need no return after it.
    THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name, inside);
}

static void _startDocument(void *userData) {
    _Parse *a = static_cast<_Parse *>(userData);
    ASSERT(a->parsedHome && *a->parsedHome);
    // Resets the state and open host at the start of each document.
    a->state = _BeforeServer;
    a->host.clear();
    Error_debug("Start parsing the server xml file\n");
}

static void _endDocument(void *userData) {
    _Parse *a = static_cast<_Parse *>(userData);
    // Any state other than _AfterServer means the document ended before </Server> closed.
    if (a->state != _AfterServer)
        THROW(AssertException, "The XML Parser is not in the correct stop state");
    Error_debug("End parsing the server xml file\n");
}

static void _error(const char *message, void *userData) {
    (void)userData;
    // Reader errors become exceptions; Build_parse adds the file name and line.
    THROW(AssertException, "XML parse error -- %s", message);
}

// text is used only by <CipherSuites>; every other element takes its values from attributes.
static void _startElement(const char *name, const char **attributes, const char *text,
                          void *userData) {
    _Parse *a = static_cast<_Parse *>(userData);
    switch (a->state) {
    case _BeforeServer:
        if (!Str_isEqual(name, "Server"))
            THROW(AssertException, "XML parse error -- invalid element <%s>", name);
        a->state = _InServer;
        break;
    case _InServer:
        if (!Str_isEqual(name, "Service")) _notAllowed(name, "Server");
        a->state = _InService;
        break;
    case _InService:
        // A Connector is a leaf: the state stays _InService, and </Connector> is accepted in
        // _endElement.
        if (Str_isEqual(name, "Connector")) {
            _connector(a, attributes);
        } else if (Str_isEqual(name, "Engine")) {
            _engine(a, attributes);
            a->state = _InEngine;
        } else {
            _notAllowed(name, "Service");
        }
        break;
    case _InEngine:
        if (Str_isEqual(name, "ErrorLogger")) {
            _errorLogger(a, attributes);
        } else if (Str_isEqual(name, "Realm")) {
            _realm(a, attributes);
        } else if (Str_isEqual(name, "Host")) {
            _host(a, attributes);
            a->state = _InHost;
        } else {
            _notAllowed(name, "Engine");
        }
        break;
    case _InHost:
        if (Str_isEqual(name, "AccessLogger")) {
            _logger(a, attributes, true);
        } else if (Str_isEqual(name, "Logger")) {
            _logger(a, attributes, false);
        } else if (Str_isEqual(name, "Context")) {
            _context(a, attributes);
        } else if (Str_isEqual(name, "SSLClientConfig")) {
            _sslClientConfig(a);
            a->state = _InSSLClientConfig;
        } else {
            _notAllowed(name, "Host");
        }
        break;
    case _InSSLClientConfig:
        if (!_sslClientSetting(a, name, attributes, text)) _notAllowed(name, "SSLClientConfig");
        break;
    case _AfterServer:
        // Nothing may follow </Server>.
        THROW(AssertException, "XML parse error -- invalid element %s;", name);
    }
}

// valid stays true only for the open element's own end tag or for a leaf child allowed in the
// current state; anything else throws.
static void _endElement(const char *name, void *userData) {
    _Parse *a = static_cast<_Parse *>(userData);
    bool valid = true;
    switch (a->state) {
    case _InServer:
        // Only </Server> is valid here, and it ends the tree.
        if ((valid = Str_isEqual(name, "Server"))) a->state = _AfterServer;
        break;
    case _InService:
        if (Str_isEqual(name, "Service"))
            a->state = _InServer;
        else
            valid = Str_vmember(name, "Connector", "Engine");
        break;
    case _InEngine:
        if (Str_isEqual(name, "Engine"))
            a->state = _InService;
        else
            valid = Str_vmember(name, "ErrorLogger", "Realm", "Host");
        break;
    case _InHost:
        if (Str_isEqual(name, "Host")) {
            // Runs before the state moves up, while a->host still names the closing host.
            _endHost(a);
            a->state = _InEngine;
        } else {
            valid = Str_vmember(name, "AccessLogger", "Logger", "Context");
        }
        break;
    case _InSSLClientConfig:
        if (Str_isEqual(name, "SSLClientConfig"))
            a->state = _InHost;
        else
            valid = Str_vmember(name, "SelfSignedCertificate", "CipherSuites", "Protocols",
                                "HostnameVerification", "ClientCertificate", "CACertificatePath",
                                "HandshakeTimeout");
        break;
    case _BeforeServer:
    case _AfterServer:
        // No closing tag can appear before <Server> opens or after it closes.
        valid = false;
        break;
    }
    if (!valid) THROW(AssertException, "XML parse error -- invalid element </%s>", name);
}

/* ------------------------------------------------------------ Tree */

// Frees the tree and the singletons created with it. The error log and the reactor its
// rotation timer lives in stay when keepErrorLog: a failed reading still reports there
static void _release(Build_T *B, bool keepErrorLog) {
    Build_T b = *B;
    // The slot is cleared only if it still holds this tree's config, so a value set elsewhere on
    // this thread is left alone.
    if (b->clientConfig && ThreadData_get(SSLClient_Config) == b->clientConfig)
        ThreadData_set(SSLClient_Config, nullptr);
    // The configuration read through Config_parseDeploy goes with the tree.
    Config_destroy();
    // The tree before the reactor: the hosts' loggers cancel their timers in it
    Engine_free(&b->engine);
    FileCache_free();
    Realm_free();
    // When keepErrorLog is true, the error log and reactor stay, so a failed Build_parse can still
    // report the failure there.
    if (!keepErrorLog) {
        Error_error("%s %s stopped\n", Container_Name, Container_Version);
        Error_destroy();
        Reactor_free();
    }
    // The Build_S is deleted last, after everything it referred to, and *B is cleared.
    delete b;
    *B = nullptr;
}

/* ------------------------------------------------------------ Public */

void Build_init(void) {
    // Runs the setup once per process: arenas, exceptions, threads, the concurrency count and TLS,
    // then the exit cleanup.
    std::call_once(_once, [] {
        Arena_init();
        Exception_init();
        Thread_init();
        Container_Concurrency = OS_concurrency(0);
        SSLStart();
        // A failed atexit registration is only logged; startup continues.
        if (atexit(_cleanup) != 0)
            Error_error("%s: Cannot push cleanup routine to atexit() -- %s\n", Container_Name,
                        System_getLastError());
    });
}

Build_T Build_new(void) {
    // The engine and service are linked both ways, and the realm and file cache singletons are
    // created with the tree.
    Build_T B = new Build_S;
    Config_init();
    B->engine = Engine_new();
    Service_T service = Service_new();
    // The engine owns the service; the service's back link lets connectors reach the engine.
    Engine_setService(B->engine, service);
    Service_setEngine(service, B->engine);
    B->realm = Realm_getInstance();
    // Called only for its side effect of creating the file cache now; _release frees it.
    FileCache_getInstance(); // the process's file cache lives as long as the tree
    return B;
}

Build_T Build_parse(const char *containerHome, const char *server_xml) {
    ASSERT(containerHome);
    ASSERT(server_xml);
    if (!File_isReadable(server_xml))
        THROW(AssertException, "Cannot read the control file '%s' -- %s", server_xml,
              System_getLastError());
    // The parse state lives on this frame, and the reader gets its address as user data.
    _Parse parse;
    _Parse *a = &parse;
    XMLParser_T P = nullptr;
    bool failed = false;
    int line = 0;
    // The exception's message is copied inside the handler, before the frame that holds it is
    // gone.
    char message[EXCEPTION_MESSAGE_LENGTH] = {0};
    TRY
        a->build = Build_new();
        a->parsedHome = containerHome;
        URL_T url = URL_fromPath(server_xml);
        if (!url) THROW(AssertException, "Cannot read the control file '%s'", server_xml);
        P = XMLParser_new(url, a);
        XMLParser_setErrorHandler(P, _error);
        XMLParser_setEndElementHandler(P, _endElement);
        XMLParser_setEndDocumentHandler(P, _endDocument);
        XMLParser_setStartElementHandler(P, _startElement);
        XMLParser_setStartDocumentHandler(P, _startDocument);
        XMLParser_parse(P);
        // ELSE catches any exception from building or reading. The reader's line is taken while
        // the parser still exists.
        ELSE failed = true;
        if (P) line = XMLParser_getCurrentLine(P);
        Str_copy(message, Exception_frame.message, sizeof(message) - 1);
    END_TRY;
    // The parser is freed in both outcomes, before the tree is released or returned.
    if (P) XMLParser_free(&P);
    if (failed) {
        // The error log stays open, so the failure can still be written there.
        if (a->build) _release(&a->build, true);
        THROW(AssertException, "%s -- in '%s' near line %d", message, server_xml, line);
    }
    Build_T B = a->build;
    TRY
        if (!a->defaultHost.empty()) {
            Error_debug("Setting Host '%s' as default Host\n", a->defaultHost.c_str());
            Host_T H = Build_findHost(B, a->defaultHost.c_str());
            if (!H) THROW(AssertException, "Unknown Default Host '%s'", a->defaultHost.c_str());
            Engine_setDefaultHost(B->engine, H);
        }
        // conf/web.xml under the home is optional; when it is absent only a debug note is written.
        std::string webXml = _join(containerHome, "conf" SEPARATOR "web.xml");
        if (File_existFile(webXml.c_str()))
            Config_parseDeploy(webXml.c_str());
        else
            Error_debug("Warning: default Deployment Descriptor not found in '%s'\n",
                        webXml.c_str());
        // A failure at this stage also releases the tree (keeping the error log) and passes the
        // exception on to the caller.
        ELSE _release(&B, true);
        RETHROW;
    END_TRY;
    return B;
}

void Build_free(Build_T *B) {
    ASSERT(B && *B);
    // A full release: unlike a failed parse, it also logs the stop message and frees the error log
    // and the reactor.
    _release(B, false);
}

Realm_T Build_realm(Build_T B) {
    ASSERT(B);
    return B->realm;
}

List_T Build_connectors(Build_T B) {
    ASSERT(B);
    return Service_getConnectors(Engine_getService(B->engine));
}

Table_T Build_hosts(Build_T B) {
    ASSERT(B);
    return Engine_getHosts(B->engine);
}

Host_T Build_defaultHost(Build_T B) {
    ASSERT(B);
    Host_T H = Engine_getDefaultHost(B->engine);
    // Throws rather than returning null.
    if (!H) THROW(AssertException, "The Default Host is not defined");
    return H;
}

Host_T Build_findHost(Build_T B, const char *name) {
    ASSERT(B);
    // A null name finds nothing instead of failing.
    if (!name) return nullptr;
    // The engine keeps names in lower case
    std::string key(name);
    // Only the copy is lowercased, so the caller's string is left unchanged.
    Str_toLower(key.data());
    return Engine_findHost(B->engine, key.c_str());
}

void Build_start(Build_T B) {
    ASSERT(B);
    Host_T H = Engine_getDefaultHost(B->engine);
    if (!H) THROW(AssertException, "Default host is not defined");
    // Without a default context one is made from the default host's appBase plus "ROOT", which
    // must be an existing directory.
    if (!Host_getDefaultContext(H)) {
        const char *appBase = Host_getAppBase(H);
        std::string root = _join(appBase ? appBase : "", "ROOT");
        if (!File_isDirectory(root.c_str()))
            THROW(AssertException,
                  "Default ROOT appBase '%s' for the default Context does not exist", root.c_str());
        Context_T C = Context_new();
        Context_setContextPath(C, "");
        Context_setDocBase(C, root.c_str());
        Host_setDefaultContext(H, C);
    }
    // The engine starts before the reactor; the start message is logged only in standalone mode.
    Engine_start(B->engine);
    if (Container_Standalone) Error_error("%s %s started\n", Container_Name, Container_Version);
    Reactor_start(Reactor_getInstance());
}

void Build_stop(Build_T B) {
    ASSERT(B);
    Error_error("%s %s is shutting down.. (please wait)\n", Container_Name, Container_Version);
    // The engine is stopped only when a default host exists, but the reactor is stopped either
    // way.
    if (Engine_getDefaultHost(B->engine)) Engine_stop(B->engine);
    Reactor_stop(Reactor_getInstance());
}
