#!/bin/bash
# The Debian package on this machine, as root: built from BUILD_DIR
# (scripts/package.sh), installed with dpkg -i, its units checked with
# systemd-analyze verify, its programs started the way their units start
# them (no systemd here: tests/e2e/socket_unit holds each socket and runs
# the program on it as the service user) behind the packaged lighttpd
# configuration, run as www-data like its unit. skopeo pushes an image and
# pulls it back; registry-admin run as root works as the store's owner and
# run by another user is refused; backup-store copies the store whole; dpkg
# -r and dpkg -P leave the store.
# Everything it installed or made is removed again, also when it fails.
#
# Usage: scripts/package_test.sh [BUILD_DIR]   (default build/test-plain,
#        which must hold the tests' build: socket_unit comes from it)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/test-plain}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
pkg=halvane-registry
user=halvane-registry
state=/var/lib/$pkg
store=$state/storage
run=/run/$pkg
backup=$state/backup.test

say() { echo "package test: $*"; }
fail() {
    say "FAILED: $*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || { say "skipped, it needs root (dpkg -i)"; exit 0; }
if dpkg -s "$pkg" >/dev/null 2>&1; then
    say "skipped: $pkg is installed on this machine already, and the test would remove it"
    exit 0
fi
for cmd in dpkg-deb lighttpd nginx apache2 skopeo setpriv; do
    command -v "$cmd" >/dev/null || PATH=$PATH:/usr/sbin command -v "$cmd" >/dev/null ||
        fail "$cmd is missing (scripts/setup.sh test)"
done
socket_unit=$build/tests/e2e/socket_unit
[ -x "$socket_unit" ] || fail "$socket_unit is missing: build the tests in $build first"
if (exec 3<>/dev/tcp/127.0.0.1/5000) 2>/dev/null; then
    say "skipped: 127.0.0.1:5000, where the packaged lighttpd listens, is taken"
    exit 0
fi

work=$(mktemp -d)
had_user=0
id "$user" >/dev/null 2>&1 && had_user=1
had_state=0
[ -e "$state" ] && had_state=1
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    dpkg -P "$pkg" >/dev/null 2>&1 || true
    rm -rf "$backup"
    [ "$had_state" = 1 ] || rm -rf "$state"
    rm -rf "$run" "$work"
    [ "$had_user" = 1 ] || userdel "$user" 2>/dev/null || true
}
trap cleanup EXIT

started=$(date +%s)
deb=$("$top/scripts/package.sh" "$build" "$work")
say "built $(basename "$deb")"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

# What postinst made.
id "$user" >/dev/null || fail "no user $user"
[ "$(stat -c %U:%a "$store")" = "$user:700" ] || fail "the store is $(stat -c %U:%a "$store"), not $user:700"
[ -f "$store/config.json" ] || fail "postinst made no store"
others=$(find "$store" ! -user "$user" -o -perm /077 | head -n 3)
[ -z "$others" ] || fail "not the service user's alone: $others"
version=$(sed -n 's/^#define REG_VERSION "\(.*\)"$/\1/p' "$build/generated/reg_version.h")
[ "$(registry-admin --version)" = "registry-admin (halvane registry) $version" ] || fail "registry-admin --version"
[ "$(/usr/libexec/$pkg/v2_blob --version)" = "v2_blob (halvane registry) $version" ] || fail "v2_blob --version"

# The nginx and Apache configurations it ships parse, with what they point
# at in place.
PATH=$PATH:/usr/sbin nginx -t -c "/etc/$pkg/nginx.conf" >"$work/nginx.log" 2>&1 ||
    { cat "$work/nginx.log"; fail "nginx -t on /etc/$pkg/nginx.conf"; }
PATH=$PATH:/usr/sbin apache2 -t -f "/etc/$pkg/apache.conf" >"$work/apache.log" 2>&1 ||
    { cat "$work/apache.log"; fail "apache2 -t on /etc/$pkg/apache.conf"; }
say "the packaged nginx and Apache configurations parse"

# The units as systemd would load them, one instance per program.
programs=$(/bin/sh "$top/scripts/routes.sh" programs)
if command -v systemd-analyze >/dev/null; then
    units="$pkg.target $pkg-gc.service $pkg-gc.timer $pkg-lighttpd.service"
    for prog in $programs; do units="$units $pkg@$prog.socket $pkg@$prog.service"; done
    # shellcheck disable=SC2086
    systemd-analyze verify --man=no $units >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
    [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify complained"; }
    say "systemd-analyze verify: $(echo "$units" | wc -w) units clean"
else
    say "systemd-analyze missing: units not verified"
fi

# The programs on their sockets as the units start them, the web server as
# its unit runs it; two workers per program, as an operator may configure.
echo 'fastcgi_processes = 2' >>"/etc/$pkg/registry.conf"
systemd-tmpfiles --create "$pkg.conf" 2>/dev/null || install -d -o "$user" -g "$user" -m 0755 "$run"
for prog in $programs; do
    env -i PATH=/usr/bin:/bin REGISTRY_CONFIG=/etc/$pkg/registry.conf \
        "$socket_unit" --user "$user" --group www-data "$run/$prog.sock" "/usr/libexec/$pkg/$prog" \
        2>>"$work/programs.log" &
    pids="$pids $!"
done
setpriv --reuid=www-data --regid=www-data --init-groups /usr/sbin/lighttpd -D -f "/etc/$pkg/lighttpd.conf" \
    2>"$work/lighttpd.log" &
pids="$pids $!"
i=0
until (exec 3<>/dev/tcp/127.0.0.1/5000) 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { cat "$work/lighttpd.log"; fail "lighttpd does not listen on 5000"; }
    sleep 0.05
done

# Push and pull with skopeo.
printf '%s\n' '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/policy.json"
mkdir -p "$work/home" "$work/tmp"
"$top/tests/e2e/make_oci_layout.sh" "$work/image" v1 >/dev/null
copy() {
    env HOME="$work/home" TMPDIR="$work/tmp" timeout 120 skopeo --policy "$work/policy.json" copy --quiet "$@"
}
copy --dest-tls-verify=false "oci:$work/image:v1" "docker://127.0.0.1:5000/library/hello:v1" ||
    { cat "$state/lighttpd/error.log" "$work/programs.log" 2>/dev/null; fail "skopeo push"; }
copy --src-tls-verify=false "docker://127.0.0.1:5000/library/hello:v1" "oci:$work/back:v1" || fail "skopeo pull"
for blob in "$work/image"/blobs/sha256/*; do
    cmp -s "$blob" "$work/back/blobs/sha256/$(basename "$blob")" || fail "pulled $(basename "$blob") differs"
done
say "skopeo pushed and pulled library/hello:v1 through the packaged lighttpd"

# A backup taken while it serves, with the packaged tool, is a whole store
# (beside the store: registry-admin, as its owner, must reach it).
"/usr/libexec/$pkg/backup-store" "$store" "$backup" || fail "backup-store"
registry-admin --root "$backup" verify >"$work/verify-backup.log" ||
    { cat "$work/verify-backup.log"; fail "registry-admin verify of the backup"; }
[ "$(stat -c %U "$backup/repositories/library/hello")" = "$user" ] || fail "the backup lost the store's owner"
rm -rf "$backup"
say "backup-store copied the store whole"

# registry-admin: root works as the owner, another user is refused.
registry-admin --root "$store" gc --grace 0 >"$work/gc.log" || { cat "$work/gc.log"; fail "registry-admin gc as root"; }
registry-admin --root "$store" verify >/dev/null || fail "registry-admin verify as root"
others=$(find "$store" ! -user "$user" | head -n 3)
[ -z "$others" ] || fail "registry-admin as root left files of another user: $others"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups registry-admin --root "$store" stats >/dev/null 2>"$work/refused" ||
    status=$?
if [ "$status" != 2 ] || ! grep -q "belongs to $user" "$work/refused"; then
    fail "registry-admin as nobody: exit $status, $(cat "$work/refused")"
fi

# Removal keeps the store; purge takes the configuration, not the store.
for p in $pids; do kill "$p"; done
for p in $pids; do wait "$p" 2>/dev/null || true; done
pids=
dpkg -r "$pkg" >/dev/null || fail "dpkg -r"
if [ ! -f "$store/config.json" ] || [ ! -d "$store/repositories/library/hello" ]; then
    fail "dpkg -r removed the store"
fi
[ -f /etc/$pkg/registry.conf ] || fail "dpkg -r removed the configuration"
[ ! -e /usr/bin/registry-admin ] || fail "dpkg -r left registry-admin"
dpkg -P "$pkg" >/dev/null || fail "dpkg -P"
[ ! -e /etc/$pkg ] || fail "dpkg -P left /etc/$pkg"
[ -d "$store/repositories/library/hello" ] || fail "dpkg -P removed the store"
say "passed in $(($(date +%s) - started)) s: dpkg -r and -P left the store"
