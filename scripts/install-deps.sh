#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet: only packages that are missing are installed.
#
#   scripts/install-deps.sh            the build and the tests
#   scripts/install-deps.sh bench      also the HTTP benchmark's load client and profilers
#                                      (nginx, its peer, is in the default list: the
#                                      shared-session test puts it in front of two servers)
#   scripts/install-deps.sh bench-peers  also its optional, heavy peers: Kore and Tomcat 10
#                                      (Tomcat's files and a JDK, without the system
#                                      service, which would hold port 8080)
#   scripts/install-deps.sh fuzz       also libFuzzer for Clang (fuzz/run.sh)
#   scripts/install-deps.sh docs       also Doxygen, for the servlet API reference
#                                      (scripts/api-docs.sh)
set -euo pipefail

packages=(
  g++ clang clang-14 cmake ninja-build pkg-config ccache
  libssl-dev openssl libsodium-dev libev-dev zlib1g-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql
  libgtest-dev libbenchmark-dev
  python3 procps passwd util-linux python3-prometheus-client dpkg-dev
  chromium chromium-driver python3-selenium curl
  nginx-light
)
for group in "$@"; do
  case "$group" in
    bench) packages+=(wrk strace linux-perf lua5.1) ;;
    bench-peers) packages+=(kore tomcat10-common libtomcat10-java default-jdk-headless) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    docs) packages+=(doxygen) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 1 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
