#!/bin/sh
# Builds the Debian package halvane-registry from a build of this checkout:
# cmake --install into a staging tree with the prefix /usr, the lighttpd,
# nginx and Apache configurations for the programs' sockets written by the
# generators (scripts/*_conf.sh), the maintainer scripts and the changelog
# of packaging/debian, then dpkg-deb.
# dpkg-deb rather than dpkg-buildpackage: it needs nothing beyond dpkg
# itself (no debhelper, no network), and the package is made from the very
# build the tests ran on.
#
# Usage: scripts/package.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  a build directory of this checkout (default build/package,
#              configured as a Release build without tests when missing);
#              it is configured with the prefix /usr, which the units name
#   OUT_DIR    where the .deb goes (default: BUILD_DIR)
# Prints the path of the package.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/package}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
out=${2:-$build}
pkg=halvane-registry

die() {
    echo "package: $*" >&2
    exit 1
}
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing (Debian's dpkg)"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREG_BUILD_TESTS=OFF >/dev/null
fi
cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j 2 --target registry-admin cgi_programs >/dev/null

version=$(sed -n 's/^#define REG_VERSION "\(.*\)"$/\1/p' "$build/generated/reg_version.h")
[ -n "$version" ] || die "no version in $build/generated/reg_version.h"
# The changelog's newest entry names the version the build has.
logged=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$top/packaging/debian/changelog")
[ "$logged" = "$version" ] || die "packaging/debian/changelog's newest entry is $logged, the project is $version"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The staging directory stands for /: the package must not close it.
chmod 0755 "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null
# Debug information stays in the build: the installed programs are stripped.
for f in "$stage/usr/bin/registry-admin" "$stage/usr/libexec/$pkg"/v2_* "$stage/usr/libexec/$pkg/mirror_fetch"; do
    strip --strip-unneeded "$f"
done

# The web servers in front: a configuration of each for the sockets the
# units make, generated for the installed paths. Each server's run
# directory, which its generator takes from where the file is written, is
# the package's, and holds what the configuration points at (error
# documents, an empty document root); the configuration itself goes to
# /etc. lighttpd has a unit; nginx and Apache are run by hand with theirs
# (docs/operations.md).
for server in lighttpd nginx apache; do
    web=/var/lib/$pkg/$server
    mkdir -p "$stage$web"
    # The packaged configuration, not this machine's: what it leaves to the
    # file stays the file's at run time.
    REGISTRY_CONFIG=$stage/etc/$pkg/registry.conf FASTCGI_SOCKETS=/run/$pkg X_SENDFILE=off \
        /bin/sh "$top/scripts/${server}_conf.sh" "$stage$web/$server.conf" 5000 /var/lib/$pkg/storage \
        "$stage/usr/libexec/$pkg" fastcgi >/dev/null
    mv "$stage$web/$server.conf" "$stage/etc/$pkg/$server.conf"
done
grep -rlF "$stage" "$stage/etc/$pkg" "$stage/var" | while read -r f; do
    sed -i "s#$stage##g" "$f"
done

doc=$stage/usr/share/doc/$pkg
mkdir -p "$doc"
gzip -9n < "$top/packaging/debian/changelog" > "$doc/changelog.Debian.gz"

mkdir -p "$stage/DEBIAN"
size=$(du -sk "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$(dpkg --print-architecture)/" -e "s/@SIZE@/$size/" \
    "$top/packaging/debian/control.in" > "$stage/DEBIAN/control"
for script in postinst prerm postrm; do
    install -m 0755 "$top/packaging/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find etc -type f | sed 's#^#/#' | sort) > "$stage/DEBIAN/conffiles"

mkdir -p "$out"
deb=$out/${pkg}_${version}_$(dpkg --print-architecture).deb
# gzip: a few seconds, where xz takes a minute on a busy machine.
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" >/dev/null
echo "$deb"
