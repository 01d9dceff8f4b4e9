#include "authenticate/Realm.h"

#include "exceptions/Exception.h"

struct Realm_S {
    ConnectionPool_T database = nullptr;
};

ConnectionPool_T Realm_getDatabase(Realm_T R) {
    ASSERT(R);
    return R->database;
}
