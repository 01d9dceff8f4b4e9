-- The user database of Brolix: users with their roles, and stored sessions.
-- Valid for SQLite and PostgreSQL. Create it with, for example,
--   sqlite3 db/users.db < conf/schema.sql
--   psql -d brolix -f conf/schema.sql
-- and set a user's password with: brolixadmin password <user>

-- One row per user; uname is the login name. password holds the stored form: '#' salt
-- '#' SHA-256 (what brolixadmin writes), an Argon2id string starting with '$', or the
-- MD5 of the password as hexadecimal text.
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    uname VARCHAR(255) NOT NULL UNIQUE,
    password VARCHAR(255) NOT NULL DEFAULT ''
);

CREATE TABLE roles (
    id INTEGER PRIMARY KEY,
    role VARCHAR(255) NOT NULL UNIQUE
);

-- Membership of users in roles
CREATE TABLE userroles (
    userid INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    roleid INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    PRIMARY KEY (userid, roleid)
);

-- Sessions saved by contexts with saveSessions on, and shared by the servers of contexts
-- with sharedSessions on: times in seconds since the epoch, itime the maximum inactive
-- interval (negative: never expires), principal the user name, data the attributes as
-- "%ld:%s;%ld:%s;" records, version raised by every shared write (a server holding an
-- older one reads the row again; a shared server adds the column to an older table).
CREATE TABLE session (
    id VARCHAR(64) PRIMARY KEY,
    context VARCHAR(1024) NOT NULL,
    ctime BIGINT NOT NULL,
    atime BIGINT NOT NULL,
    itime BIGINT NOT NULL,
    authtype VARCHAR(32),
    principal VARCHAR(255),
    data BYTEA,
    version BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX session_context ON session(context);
