/*
 * Looks up a user and the user's roles, and stores a password, all on a connection the caller
 * holds and has to close. find and setPassword pass the login name as a bound parameter of a
 * prepared statement, while roles prints the integer id into the query text. The statements and
 * result sets made here belong to the connection and are freed when it goes back to its pool.
 */
#include "authenticate/UserStore.h"

#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"

bool UserStore_find(Connection_T c, const char *name, UserStore_User *user) {
    ASSERT(c);
    ASSERT(name);
    ASSERT(user);
    PreparedStatement_T s =
        Connection_prepareStatement(c, "SELECT id, password FROM users WHERE uname=?;");
    PreparedStatement_setString(s, 1, name);
    ResultSet_T r = PreparedStatement_executeQuery(s);
    // No matching row leaves user untouched and answers false; when several rows match, only the
    // first is read.
    if (!ResultSet_next(r)) return false;
    int id = (int)ResultSet_getInt(r, 1);
    const char *password = ResultSet_getString(r, 2);
    user->id = id;
    // The text is copied into a std::string, so user keeps the password after the result set is
    // freed; a NULL column becomes an empty optional.
    user->password = password ? std::optional<std::string>(password) : std::nullopt;
    return true;
}

std::vector<std::string> UserStore_roles(Connection_T c, int id) {
    ASSERT(c);
    std::vector<std::string> roles;
    ResultSet_T r = Connection_executeQuery(
        c, "SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND ur.userid=%d;", id);
    while (ResultSet_next(r)) {
        const char *role = ResultSet_getString(r, 1);
        // A NULL role name is skipped, so the vector holds only real names and may be shorter than
        // the row count.
        if (role) roles.emplace_back(role);
    }
    return roles;
}

bool UserStore_setPassword(Connection_T c, const char *name, const char *form) {
    ASSERT(c);
    ASSERT(name);
    ASSERT(form);
    PreparedStatement_T select =
        Connection_prepareStatement(c, "SELECT * FROM users WHERE uname=?;");
    PreparedStatement_setString(select, 1, name);
    ResultSet_T r = PreparedStatement_executeQuery(select);
    // The existence check makes false mean no such user; an UPDATE of an unknown name would just
    // change no rows and say nothing.
    if (!ResultSet_next(r)) return false;
    PreparedStatement_T update =
        Connection_prepareStatement(c, "UPDATE users SET password=? WHERE uname=?;");
    PreparedStatement_setString(update, 1, form);
    PreparedStatement_setString(update, 2, name);
    PreparedStatement_execute(update);
    return true;
}
