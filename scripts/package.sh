#!/usr/bin/env bash
# Builds the Debian package of Brolix with dpkg-deb.
#
#   scripts/package.sh              a release build of the programs, then the package
#   scripts/package.sh --bin DIR    packages the programs already built in DIR
#   scripts/package.sh --out DIR    where the build tree and the .deb go (build-package)
#
# Layout: the programs in /usr/lib/brolix/bin (linked from /usr/bin), configuration in
# /etc/brolix, applications and the user database in /var/lib/brolix, logs in
# /var/log/brolix, the pid file in /run/brolix. /usr/lib/brolix is the home: the
# programs find it from their own location, and its conf, webapps, db and logs are links
# to those places (logs to /run/brolix, where the pid file goes; the logs themselves are
# configured to /var/log/brolix).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-package
bin=
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    *) echo "package.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
mkdir -p "$out"

strip=false
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROLIX_TESTS=OFF >/dev/null
  cmake --build "$out/build" --target brolix brolixadmin
  bin=$out/build
  strip=true
fi

version=$(sed -n 's/^project(Brolix VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/brolix
debian=$root/packaging/debian

install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/lib/brolix/bin" "$pkg/etc/brolix" \
  "$pkg/usr/share/brolix/webapps" "$pkg/lib/systemd/system" "$pkg/usr/lib/tmpfiles.d" \
  "$pkg/usr/share/doc/brolix"
for program in brolix brolixadmin; do
  install -m 0755 "$bin/$program" "$pkg/usr/lib/brolix/bin/$program"
  # The dynamic symbol table stays: servlet modules link against it
  if $strip; then strip --strip-unneeded "$pkg/usr/lib/brolix/bin/$program"; fi
  ln -s "../lib/brolix/bin/$program" "$pkg/usr/bin/$program"
done
ln -s /etc/brolix "$pkg/usr/lib/brolix/conf"
ln -s /var/lib/brolix/webapps "$pkg/usr/lib/brolix/webapps"
ln -s /var/lib/brolix/db "$pkg/usr/lib/brolix/db"
ln -s /run/brolix "$pkg/usr/lib/brolix/logs"

sed 's#directory="logs"#directory="/var/log/brolix"#' "$root/home/conf/server.xml" \
  > "$pkg/etc/brolix/server.xml"
install -m 0644 "$root/home/conf/web.xml" "$root/home/conf/schema.sql" "$pkg/etc/brolix/"
cp -R "$root/home/webapps/ROOT" "$pkg/usr/share/brolix/webapps/ROOT"
install -m 0644 "$debian/brolix.service" "$pkg/lib/systemd/system/brolix.service"
install -m 0644 "$debian/brolix.tmpfiles" "$pkg/usr/lib/tmpfiles.d/brolix.conf"
install -m 0644 "$debian/copyright" "$pkg/usr/share/doc/brolix/copyright"
chmod -R u+rwX,go+rX,go-w "$pkg/usr/share/brolix" "$pkg/etc/brolix"

# Configuration files: dpkg keeps the administrator's changes on upgrade
(cd "$pkg" && find etc -type f | sed 's#^#/#' | sort) > "$pkg/DEBIAN/conffiles"
install -m 0755 "$debian/postinst" "$debian/prerm" "$debian/postrm" "$pkg/DEBIAN/"

# Dependencies: the Debian packages of the shared libraries the programs link
mkdir -p "$stage/debian"
printf 'Source: brolix\n\nPackage: brolix\nArchitecture: any\n' > "$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "brolix/usr/lib/brolix/bin/brolix" \
  "brolix/usr/lib/brolix/bin/brolixadmin" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$debian/control.in" > "$pkg/DEBIAN/control"

deb=$out/brolix_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip --build "$pkg" "$deb" >/dev/null
echo "$deb"
