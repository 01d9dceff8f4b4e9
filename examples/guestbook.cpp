// A guestbook kept in the user database through the server's pool, in C++.
//   GET /guestbook    renders WEB-INF/pages/guestbook.csp with the latest entries and a
//                     form that carries the CSRF token (derived from the session)
//   POST /guestbook   (name, message, CSRFToken) stores an entry and redirects to GET;
//                     WEB-INF/web.xml makes the server refuse a post without the token
// The table is made at init when it is missing; SQLite and PostgreSQL both take it.
#include <cstdio>
#include <string>

#include "Servlet.h"

static const char *const TABLE = "CREATE TABLE IF NOT EXISTS guestbook ("
                                 "name VARCHAR(64) NOT NULL, "
                                 "message VARCHAR(1000) NOT NULL, "
                                 "posted BIGINT NOT NULL)";

// Runs work with a connection of the pool, which goes back whatever happens
template <typename Work> static bool _withConnection(HttpResponse_T response, Work work) {
    Connection_T connection = ConnectionPool_getConnection(Connection_Pool);
    if (!connection) {
        if (response) HttpResponse_sendError(response, 503, "The database is busy, try again");
        return false;
    }
    TRY
        work(connection);
    FINALLY
        Connection_close(connection);
    END_TRY;
    return true;
}

extern "C" void init(ServletConfig_T config) {
    (void)config;
    if (!_withConnection(nullptr, [](Connection_T c) { Connection_execute(c, "%s", TABLE); }))
        THROW(SQLException, "guestbook: no connection to make the table");
}

extern "C" void doGet(HttpRequest_T request, HttpResponse_T response) {
    HttpSession_T session = HttpRequest_getSession(request, true);
    ServletContext_T context = HttpRequest_getServletContext(request);
    std::string path = std::string(ServletContext_getDocumentBase(context)) +
                       "/WEB-INF/pages/guestbook.csp";
    ServerPage_T page = ServerPage_new(HttpRequest_getArena(request), path.c_str(), response);
    if (!page) {
        HttpResponse_sendError(response, 500, "The guestbook page is missing");
        return;
    }
    const char *token = session ? HttpRequest_getCSRFToken(request) : nullptr;
    ServerPage_add(page, "Guestbook.token", token ? token : "");
    bool read = _withConnection(response, [page](Connection_T c) {
        ResultSet_T r = Connection_executeQuery(
            c, "SELECT name, message FROM guestbook ORDER BY posted DESC LIMIT 50");
        char name[64];
        for (int n = 0; ResultSet_next(r); n++) {
            snprintf(name, sizeof name, "Guestbook.entries.%d.name", n);
            ServerPage_add(page, name, ResultSet_getString(r, 1));
            snprintf(name, sizeof name, "Guestbook.entries.%d.message", n);
            ServerPage_add(page, name, ResultSet_getString(r, 2));
        }
    });
    if (read) ServerPage_write(page);
    ServerPage_free(&page);
}

extern "C" void doPost(HttpRequest_T request, HttpResponse_T response) {
    const char *name = HttpRequest_getParameter(request, "name");
    const char *message = HttpRequest_getParameter(request, "message");
    if (!name || !*name || !message || !*message) {
        HttpResponse_sendError(response, 400, "A name and a message, please");
        return;
    }
    bool stored = _withConnection(response, [&](Connection_T c) {
        PreparedStatement_T s = Connection_prepareStatement(
            c, "INSERT INTO guestbook (name, message, posted) VALUES (?, ?, ?)");
        PreparedStatement_setString(s, 1, std::string(name).substr(0, 64).c_str());
        PreparedStatement_setString(s, 2, std::string(message).substr(0, 1000).c_str());
        PreparedStatement_setInt(s, 3, HttpRequest_getTimestamp(request));
        PreparedStatement_execute(s);
    });
    if (stored)
        HttpResponse_sendRedirect(response, "%s/guestbook", HttpRequest_getContextPath(request));
}
