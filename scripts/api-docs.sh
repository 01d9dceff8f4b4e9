#!/usr/bin/env bash
# Builds the servlet API reference (HTML) from the comments of the public headers, the
# ones `cmake --install` puts in include/brolix, into build/api-docs/html (never commit it).
#
#   scripts/install-deps.sh docs   # Doxygen, once
#   scripts/api-docs.sh [output directory]
#
# The headers comment their declarations with plain /* */ blocks; a copy of them with
# those blocks opened as /** is what Doxygen reads.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/api-docs}")
if ! command -v doxygen >/dev/null; then
    echo "api-docs.sh: doxygen is missing; install it with: scripts/install-deps.sh docs" >&2
    exit 1
fi
# The public headers, as the build lists them
headers=$(sed -n '/^set(BROLIX_PUBLIC_HEADERS/,/)/p' cmake/ServletApi.cmake |
          grep -o '[A-Za-z/]*\.h')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for h in $headers; do
    mkdir -p "$work/src/$(dirname "$h")"
    # A comment block that starts a line documents what follows it
    sed -e 's|^/\* |/** |' -e 's|^/\*$|/**|' "src/$h" > "$work/src/$h"
done
mkdir -p "$out"
cat > "$work/Doxyfile" <<EOF
PROJECT_NAME           = "Brolix servlet API"
PROJECT_NUMBER         = $(sed -n 's/^project(Brolix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
PROJECT_BRIEF          = "What a servlet module may call"
OUTPUT_DIRECTORY       = $out
INPUT                  = $work/src
RECURSIVE              = YES
FILE_PATTERNS          = *.h
STRIP_FROM_PATH        = $work/src
EXTRACT_ALL            = YES
JAVADOC_AUTOBRIEF      = YES
OPTIMIZE_OUTPUT_FOR_C  = YES
MACRO_EXPANSION        = YES
PREDEFINED             = __attribute__(x)=
GENERATE_LATEX         = NO
HAVE_DOT               = NO
CLASS_GRAPH            = NO
QUIET                  = YES
WARNINGS               = NO
EOF
doxygen "$work/Doxyfile"
echo "The servlet API reference: $out/html/index.html"
