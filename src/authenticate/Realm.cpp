#include "authenticate/Realm.h"

#include <mutex>

#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"

struct Realm_S {
    ConnectionPool_T database = nullptr;
};

static std::mutex _mutex;
static Realm_T _realm = nullptr;

static void _freeDatabase(Realm_T R) {
    if (!R->database) return;
    URL_T url = ConnectionPool_getURL(R->database);
    ConnectionPool_free(&R->database);
    if (url) URL_free(&url);
}

static void _abortHandler(const char *error) {
    THROW(SQLException, "%s", error);
}

Realm_T Realm_getInstance(void) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_realm) _realm = new Realm_S;
    return _realm;
}

void Realm_free(void) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_realm) return;
    _freeDatabase(_realm);
    delete _realm;
    _realm = nullptr;
}

void Realm_setDatabase(Realm_T R, ConnectionPool_T database) {
    ASSERT(R);
    ASSERT(database);
    _freeDatabase(R);
    if (Container_Debug) ConnectionPool_Debug = 1;
    R->database = database;
    ConnectionPool_setAbortHandler(database, _abortHandler);
    ConnectionPool_start(database);
}

ConnectionPool_T Realm_getDatabase(Realm_T R) {
    ASSERT(R);
    return R->database;
}
