#ifndef USERSTORE_INCLUDED
#define USERSTORE_INCLUDED

#include <optional>
#include <string>
#include <vector>

#include "db/Connection.h"

/*
 * The user tables of the realm's database (users, and the roles of a user through
 * userroles), and the only code that speaks SQL to them: the realm reads a user and its
 * roles, the password command stores a user's password. Every operation runs on a
 * connection the caller holds; a database failure is an SQLException for the caller to
 * report.
 */

/* What the realm reads of a user: its id and stored password form (null for a NULL
 * column) */
struct UserStore_User {
    int id = 0;
    std::optional<std::string> password;
};

/* The user of login name into user; false, user untouched, when there is none */
bool UserStore_find(Connection_T c, const char *name, UserStore_User *user);
/* The names of the roles of the user of id, in the database's order */
std::vector<std::string> UserStore_roles(Connection_T c, int id);
/* Stores form as the password of the user of login name; false, storing nothing, when
 * there is no such user */
bool UserStore_setPassword(Connection_T c, const char *name, const char *form);

#endif
