#!/usr/bin/env bash
# Sets everything up and runs the product: dependencies, a release build, the ready
# home's user database (made from home/conf/schema.sql when missing), then the
# administration command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
if [ ! -f home/db/users.db ]; then
    mkdir -p home/db
    sqlite3 home/db/users.db < home/conf/schema.sql
    echo "Created home/db/users.db from home/conf/schema.sql"
fi
build/brolixadmin -v
build/brolixadmin -h
