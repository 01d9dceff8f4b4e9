#!/usr/bin/env bash
# Sets everything up and runs the product: dependencies, a release build of the programs
# and the example servlets (copied into the ready home's WEB-INF/classes), the ready
# home's user database (made from home/conf/schema.sql when missing, with the user admin
# in the role admin), the admin's password when it has none yet (asked on the terminal),
# then the server on home/ in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what runs: the tests have their own build (scripts/test.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROLIX_TESTS=OFF >/dev/null
cmake --build build --target brolix brolixadmin examples
mkdir -p home/webapps/ROOT/WEB-INF/classes
cp build/examples/*.clazz home/webapps/ROOT/WEB-INF/classes/
db=home/db/users.db
if [ ! -f "$db" ]; then
    mkdir -p home/db
    sqlite3 "$db" < home/conf/schema.sql
    sqlite3 "$db" "INSERT INTO users (uname) VALUES ('admin');
                   INSERT INTO roles (role) VALUES ('admin');
                   INSERT INTO userroles SELECT users.id, roles.id FROM users, roles
                          WHERE uname = 'admin' AND role = 'admin';"
    echo "Created $db from home/conf/schema.sql with the user admin"
fi
build/brolixadmin -v
if [ -t 0 ] && [ -z "$(sqlite3 "$db" "SELECT password FROM users WHERE uname = 'admin'")" ]; then
    echo "Choose a password for the user admin"
    build/brolixadmin -r home password admin
fi
echo "Starting brolix on home/ in the foreground; Ctrl-C stops it"
exec build/brolix -r home -i
