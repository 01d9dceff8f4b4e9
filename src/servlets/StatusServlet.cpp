/*
 * Takes a snapshot of the server's state and serves it as either Prometheus text or an HTML page.
 * _collect fills one Report on each request: uptime, response counts summed per status class, the
 * load of each connector, active sessions for each context that has a session manager, file cache
 * totals and the user database pool. _doGet collects first, then chooses the renderer by the
 * "format" parameter, so both formats read the same numbers. The only state shared between
 * requests is the start time, taken during static initialization. CreateStatusServlet installs
 * _doGet as the GET and HEAD handler.
 */
#include "servlets/StatusServlet.h"

#include <atomic>
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Container.h"
#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "http/HttpCounters.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/OutputStream.h"
#include "kernel/Build.h"
#include "kernel/Context.h"
#include "kernel/Host.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "serverpages/Escape.h"
#include "system/FileCache.h"
#include "system/Mem.h"
#include "system/Time.h"
#include "util/List.h"
#include "util/Str.h"
#include "util/Table.h"

namespace {

// Status classes, as counted
constexpr int CLASSES = HTTPCOUNTERS_CLASSES;

// When the program started, for the uptime
const int64_t started = Time_milli();

} // namespace

/* ---------------------------------------------------------------- The report */

namespace {

// One row per connector, read once during collection so every metric in a response uses the same
// load numbers.
struct ConnectorLoad {
    int port;
    const char *scheme;
    HttpConnector_Load load;
};

// Host and path are copied into std::string values. A missing host name is stored as "" and an
// empty or null context path as "/".
struct ContextSessions {
    std::string host;
    std::string path;
    int active;
};

// Every field starts at zero, so a missing build, cache or pool leaves zeros. When database stays
// false, both renderers leave out the pool rows.
struct Report {
    double uptime = 0;
    uint64_t responses[CLASSES] = {};
    uint64_t bytes = 0;
    std::vector<ConnectorLoad> connectors;
    std::vector<ContextSessions> sessions;
    int cacheFiles = 0;
    int64_t cacheBytes = 0;
    bool database = false;
    int poolSize = 0;
    int poolActive = 0;
};

// Table_map callback: *value holds a Context_T and closure holds the Report. Contexts without a
// session manager add no row.
void _collectContext(const void *, void **value, void *closure) {
    Context_T context = (Context_T)*value;
    SessionManager_T manager = Context_getSessionManager(context);
    if (!manager) return;
    Report *r = (Report *)closure;
    Host_T host = Context_getHost(context);
    const char *name = host ? Host_getName(host) : nullptr;
    const char *path = Context_getContextPath(context);
    r->sessions.push_back({name ? name : "", path && *path ? path : "/",
                           SessionManager_getActiveSessions(manager)});
}

// Passes the same Report on as the closure, so the contexts of all hosts end up in one sessions
// vector.
void _collectHost(const void *, void **value, void *closure) {
    Table_map(Host_getContexts((Host_T)*value), _collectContext, closure);
}

Report _collect(void) {
    Report r;
    // Converts milliseconds to seconds, e.g. 90500 ms since start gives 90.5.
    r.uptime = (double)(Time_milli() - started) / 1000.0;
    HttpCounters_Sum sum;
    HttpCounters_sum(&sum);
    for (int k = 0; k < CLASSES; k++) r.responses[k] = sum.responses[k];
    r.bytes = sum.bytes;
    // Without a build, connectors and sessions stay empty, and the pool lookup below falls back to
    // Connection_Pool.
    if (Container_Build) {
        for (List_Iterator_T it = List_iterator(Build_connectors(Container_Build));
             List_hasNext(it);) {
            HttpConnector_T H = (HttpConnector_T)List_next(&it);
            // The load starts zeroed and is then filled in by HttpConnector_getLoad.
            ConnectorLoad c = {HttpConnector_getLocalPort(H), HttpConnector_getScheme(H), {}};
            HttpConnector_getLoad(H, &c.load);
            r.connectors.push_back(c);
        }
        Table_map(Build_hosts(Container_Build), _collectHost, &r);
    }
    FileCache_T cache = FileCache_getInstance();
    if (cache) {
        r.cacheFiles = FileCache_files(cache);
        r.cacheBytes = FileCache_size(cache);
    }
    Realm_T realm = Container_Build ? Build_realm(Container_Build) : nullptr;
    // The realm's database is used whenever there is a realm, even if it returns none.
    // Connection_Pool is used only when there is no realm.
    ConnectionPool_T pool = realm ? Realm_getDatabase(realm) : Connection_Pool;
    if (pool) {
        r.database = true;
        r.poolSize = ConnectionPool_size(pool);
        r.poolActive = ConnectionPool_active(pool);
    }
    return r;
}

// Lets the compiler check each call's arguments against its format string.
void _appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 512-byte stack buffer, so each call appends at most 511 characters. vsnprintf
// returns the untruncated length, hence the clamp. A negative or zero result appends nothing.
void _appendf(std::string &out, const char *fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buffer, std::min<size_t>((size_t)n, sizeof buffer - 1));
}

// Index k names responses[k]. The loops below run k from 1 and take k % CLASSES, so with these six
// names the order is 1xx through 5xx and then "other" (k = 6 maps to index 0).
const char *const classNames[CLASSES] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

/* A label value: backslash, double quote and line feed escaped */
std::string _label(const std::string &s) {
    // Prometheus label values need these three characters escaped, e.g. a"b becomes a\"b and a
    // line feed becomes the two characters \n.
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void _metric(std::string &out, const char *name, const char *type, const char *help) {
    // Writes the HELP and TYPE lines that come before a metric's samples.
    _appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

std::string _prometheus(const Report &r) {
    std::string out;
    _metric(out, "brolix_uptime_seconds", "gauge", "Seconds since the server started.");
    _appendf(out, "brolix_uptime_seconds %.3f\n", r.uptime);
    _metric(out, "brolix_requests_total", "counter", "Requests answered, by status class.");
    for (int k = 1; k <= CLASSES; k++)
        _appendf(out, "brolix_requests_total{class=\"%s\"} %" PRIu64 "\n",
                 classNames[k % CLASSES], r.responses[k % CLASSES]);
    _metric(out, "brolix_sent_bytes_total", "counter", "Response body bytes sent.");
    _appendf(out, "brolix_sent_bytes_total %" PRIu64 "\n", r.bytes);
    // Pointers to members let one loop print all five connector gauges, with one sample per
    // connector. With no connectors, only the HELP and TYPE lines appear.
    struct {
        const char *name, *help;
        int HttpConnector_Load::*field;
    } loads[] = {
        {"brolix_connections_open", "Connections open.", &HttpConnector_Load::open},
        {"brolix_connections_idle", "Connections open between requests.",
         &HttpConnector_Load::idle},
        {"brolix_queue_length", "Connections with a request waiting for a worker.",
         &HttpConnector_Load::queued},
        {"brolix_workers_busy", "Worker threads serving a connection.",
         &HttpConnector_Load::busyWorkers},
        {"brolix_workers_idle", "Worker threads waiting for work.",
         &HttpConnector_Load::idleWorkers},
    };
    for (auto &m : loads) {
        _metric(out, m.name, "gauge", m.help);
        for (const ConnectorLoad &c : r.connectors)
            _appendf(out, "%s{port=\"%d\",scheme=\"%s\"} %d\n", m.name, c.port, c.scheme,
                     c.load.*m.field);
    }
    _metric(out, "brolix_sessions_active", "gauge", "Sessions active, by context.");
    // Host and context come from configuration, so they pass through _label. The port is numeric
    // and needs no escaping.
    for (const ContextSessions &s : r.sessions)
        _appendf(out, "brolix_sessions_active{host=\"%s\",context=\"%s\"} %d\n",
                 _label(s.host).c_str(), _label(s.path).c_str(), s.active);
    _metric(out, "brolix_file_cache_files", "gauge", "Files in the file cache.");
    _appendf(out, "brolix_file_cache_files %d\n", r.cacheFiles);
    _metric(out, "brolix_file_cache_bytes", "gauge", "Bytes of the files in the file cache.");
    _appendf(out, "brolix_file_cache_bytes %" PRId64 "\n", r.cacheBytes);
    // The pool gauges appear only when a pool was found, rather than being reported as zero.
    if (r.database) {
        _metric(out, "brolix_database_pool_size", "gauge",
                "Connections open in the user database pool.");
        _appendf(out, "brolix_database_pool_size %d\n", r.poolSize);
        _metric(out, "brolix_database_pool_active", "gauge",
                "Connections of the user database pool in use.");
        _appendf(out, "brolix_database_pool_active %d\n", r.poolActive);
    }
    return out;
}

/* Text as HTML, escaped */
std::string _html(const char *s) {
    // Escape_html returns an allocated copy, which is copied into the std::string and then freed.
    char *escaped = Escape_html(s);
    std::string out(escaped);
    FREE(escaped);
    return out;
}

// Builds the whole document as one string. Every value that comes from the request or from
// configuration goes through _html.
std::string _page(const Report &r, HttpRequest_T req) {
    std::string out;
    out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    out += _html(Container_Name);
    out += " status</title></head>\n<body>\n<h1>";
    out += _html(Container_Name) + " " + _html(Container_Version) + " status</h1>\n";
    // The page's own address is request data: escaped like all of it
    std::string self = _html(HttpRequest_getRequestURI(req));
    // The metrics link is the page's own escaped URI with ?format=prometheus appended, so it
    // follows whatever URL pattern the servlet is mapped to.
    _appendf(out, "<p>Up for %.0f seconds. <a href=\"", r.uptime);
    out += self + "?format=prometheus\">Prometheus metrics</a> of " + self + "</p>\n";
    out += "<h2>Requests</h2>\n<table>\n";
    for (int k = 1; k <= CLASSES; k++)
        _appendf(out, "<tr><th>%s</th><td>%" PRIu64 "</td></tr>\n", classNames[k % CLASSES],
                 r.responses[k % CLASSES]);
    _appendf(out, "<tr><th>body bytes sent</th><td>%" PRIu64 "</td></tr>\n</table>\n", r.bytes);
    out += "<h2>Connectors</h2>\n<table>\n<tr><th>port</th><th>scheme</th><th>connections "
           "open</th><th>idle</th><th>queued</th><th>workers busy</th><th>workers "
           "idle</th></tr>\n";
    for (const ConnectorLoad &c : r.connectors)
        _appendf(out,
                 "<tr><td>%d</td><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%d</td>"
                 "<td>%d</td></tr>\n",
                 c.port, c.scheme, c.load.open, c.load.idle, c.load.queued,
                 c.load.busyWorkers, c.load.idleWorkers);
    out += "</table>\n<h2>Sessions</h2>\n<table>\n<tr><th>host</th><th>context</th><th>active"
           "</th></tr>\n";
    // Each row is built by _appendf, so a row whose escaped host and path exceed 511 characters is
    // cut short.
    for (const ContextSessions &s : r.sessions)
        _appendf(out, "<tr><td>%s</td><td>%s</td><td>%d</td></tr>\n", _html(s.host.c_str()).c_str(),
                 _html(s.path.c_str()).c_str(), s.active);
    out += "</table>\n<h2>Resources</h2>\n<table>\n";
    _appendf(out, "<tr><th>file cache files</th><td>%d</td></tr>\n", r.cacheFiles);
    _appendf(out, "<tr><th>file cache bytes</th><td>%" PRId64 "</td></tr>\n", r.cacheBytes);
    if (r.database) {
        _appendf(out, "<tr><th>database pool size</th><td>%d</td></tr>\n", r.poolSize);
        _appendf(out, "<tr><th>database connections active</th><td>%d</td></tr>\n",
                 r.poolActive);
    }
    out += "</table>\n</body></html>\n";
    return out;
}

void _doGet(HttpRequest_T req, HttpResponse_T res) {
    Report r = _collect();
    // Any other format value, or none, gives the HTML page.
    bool prometheus = Str_isEqual(HttpRequest_getParameter(req, "format"), "prometheus");
    std::string body = prometheus ? _prometheus(r) : _page(r, req);
    // Version 0.0.4 is the content type of the Prometheus text exposition format.
    HttpResponse_setContentType(res, prometheus ? "text/plain; version=0.0.4; charset=utf-8"
                                                : "text/html; charset=utf-8");
    // no-store makes every fetch produce fresh counters instead of a cached copy.
    HttpResponse_setHeader(res, "Cache-Control", "no-store");
    OutputStream_write(HttpResponse_getOutputStream(res), body.data(), (long)body.size());
}

} // namespace

void CreateStatusServlet(Wrapper_T S) {
    ASSERT(S);
    ASSERT(Wrapper_isVirtual(S));
    Wrapper_setDoGet(S, _doGet);
    // HEAD runs the full GET handler, so it collects and renders the same body as GET.
    Wrapper_setDoHead(S, _doGet);
}
