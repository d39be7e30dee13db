#!/bin/sh
# Serves the registry on 127.0.0.1 through lighttpd, nginx or Apache, in the
# foreground, until interrupted. Builds what is missing first.
#
# Usage: scripts/serve.sh [--server lighttpd|nginx|apache] [--fastcgi | --cgi]
#                         [--htpasswd FILE [--anonymous-pull] [--token-auth]]
#                         [--access FILE] [--tls CERT KEY]
#                         [--mirror [PREFIX=]URL]... [PORT]
#   --server NAME          the web server (default lighttpd)
#   --fastcgi              resident programs (lighttpd starts and keeps its
#                          own; for nginx and Apache each runs under a loop
#                          that restarts it); the default
#   --cgi                  one process per request (lighttpd's mod_cgi,
#                          fcgiwrap behind nginx, Apache's mod_cgid)
#   --htpasswd FILE        every request needs a user and password of FILE,
#                          checked by the server (basic authentication; make
#                          the file with "htpasswd -B -c FILE USER", from
#                          Debian's apache2-utils)
#   --anonymous-pull       with --htpasswd: GET and HEAD need no password
#   --token-auth           with --htpasswd: the registry's
#                          bearer tokens instead of passwords on /v2/; the
#                          built-in token service at /v2/token checks the
#                          passwords and signs tokens with a key made in the
#                          run directory (docs/deploy.md, token authentication)
#   --access FILE          the rules of who may pull, push or delete where
#   --tls CERT KEY         HTTPS only, with this PEM certificate and key
#   --mirror URL           a pull-through cache of the registry at URL
#                          (https://host[:port][/prefix]; http:// only as
#                          named so): every repository is fetched from it
#   --mirror PREFIX=URL    the same for the repositories PREFIX and PREFIX/...
#                          alone; repeatable (docs/mirror.md). The other
#                          mirror_ settings come from the configuration file
#   PORT                   TCP port (default: $PORT, else 5000)
#   AUTH_REALM             the realm of the password prompt (default
#                          "registry")
#   REGISTRY_CONFIG        the configuration file (default
#                          /etc/halvane-registry/registry.conf): storage
#                          root, access file, realm, limits, metrics, ...;
#                          an option or a variable here overrides its line
#   REGISTRY_STORAGE_ROOT  storage root (default: storage_root of the
#                          configuration, else ./registry_storage below
#                          the directory the command is started from)
#   BUILD_DIR              build directory (default: build/release)
#   SERVE_USER             started as root: the user the web server and the
#                          programs run as (default halvane-registry, made
#                          as a system user when missing); the store and the
#                          run directory are given to it
#   STORE_GROUP            a group that may read the store (default
#                          store_group of the configuration, else none: its
#                          owner alone reads it)
# Options come in any order; relative paths are taken from the directory the
# command is started from.
set -eu

start_dir=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    sed -n '2,52p' "$0" | sed 's/^# \{0,1\}//'
}
die_usage() {
    echo "serve: $*" >&2
    usage >&2
    exit 2
}
absolute() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$start_dir/${1#./}" ;;
    esac
}

server=lighttpd
mode=fastcgi
port=
htpasswd=
anonymous_pull=0
token_auth=0
access=
tls_cert=
tls_key=
mirror=
while [ $# -gt 0 ]; do
    case $1 in
        --server)
            [ $# -ge 2 ] || die_usage "--server needs a NAME"
            case $2 in
                lighttpd|nginx|apache) server=$2 ;;
                *) die_usage "unknown server $2 (lighttpd, nginx or apache)" ;;
            esac
            shift
            ;;
        --fastcgi) mode=fastcgi ;;
        --cgi) mode=cgi ;;
        --htpasswd)
            [ $# -ge 2 ] || die_usage "--htpasswd needs a FILE"
            htpasswd=$(absolute "$2")
            shift
            ;;
        --anonymous-pull) anonymous_pull=1 ;;
        --token-auth) token_auth=1 ;;
        --access)
            [ $# -ge 2 ] || die_usage "--access needs a FILE"
            access=$(absolute "$2")
            shift
            ;;
        --tls)
            [ $# -ge 3 ] || die_usage "--tls needs a CERT and a KEY"
            tls_cert=$(absolute "$2")
            tls_key=$(absolute "$3")
            shift 2
            ;;
        --mirror)
            [ $# -ge 2 ] || die_usage "--mirror needs a URL or PREFIX=URL"
            case $2 in
                http://*|https://*|*=http://*|*=https://*) mirror="${mirror:+$mirror }$2" ;;
                *) die_usage "--mirror takes URL or PREFIX=URL, the URL with http:// or https://: $2" ;;
            esac
            shift
            ;;
        -h|--help) usage; exit 0 ;;
        -*) die_usage "unknown option $1" ;;
        *)
            [ -z "$port" ] || die_usage "one PORT only: $port and $1"
            port=$1
            ;;
    esac
    shift
done
[ "$anonymous_pull" = 0 ] || [ -n "$htpasswd" ] || die_usage "--anonymous-pull goes with --htpasswd"
[ "$token_auth" = 0 ] || [ -n "$htpasswd" ] || die_usage "--token-auth goes with --htpasswd (the token service's users)"
# A mistyped name is told before anything is built.
for f in "$htpasswd" "$access" "$tls_cert" "$tls_key"; do
    [ -z "$f" ] || [ -r "$f" ] || { echo "serve: cannot read $f" >&2; exit 1; }
done
port=${port:-${PORT:-5000}}
# The store and the counters file as the configuration gives them
# (REGISTRY_CONFIG, else /etc/halvane-registry/registry.conf; a variable
# REGISTRY_<KEY> overrides its line), else this checkout's defaults.
config_get=$top/scripts/config_get.sh
root=$(/bin/sh "$config_get" storage_root registry_storage) || exit 2
root=$(absolute "$root")
store_group=$(/bin/sh "$config_get" store_group) || exit 2
metrics_file=$(/bin/sh "$config_get" metrics_file) || exit 2
build=$(absolute "${BUILD_DIR:-$top/build/release}")

# The web servers live in /usr/sbin, which an ordinary user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
case $server in
    lighttpd) roles=serve command=lighttpd ;;
    nginx) roles="serve nginx" command=nginx ;;
    apache) roles="serve apache" command=apache2 ;;
esac
# shellcheck disable=SC2086
if ! command -v "$command" >/dev/null 2>&1 || ! command -v cmake >/dev/null 2>&1 ||
   ! "$top/scripts/setup.sh" --check $roles; then
    if [ "$(id -u)" -eq 0 ]; then
        "$top/scripts/setup.sh" $roles
    else
        echo "serve: $command, cmake or yyjson missing; run scripts/setup.sh $roles as root" >&2
        exit 1
    fi
fi

# Configure once, then let the build tool bring the programs up to date
# (quick when nothing changed). The tests are not needed to serve.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREG_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 2 >/dev/null
cgi_dir=$build/cgi-bin
for prog in $(/bin/sh "$top/scripts/routes.sh" programs); do
    [ -x "$cgi_dir/$prog" ] || { echo "serve: $cgi_dir/$prog was not built" >&2; exit 1; }
done

# Nothing serves as root. Started as root, the web server and the programs
# run as the service user, which gets the store (readable by it alone, or
# also by STORE_GROUP) and the run directory; what it reads must be open to it.
as_user=
run_dir=$top/.serve/$port
if [ "$(id -u)" -eq 0 ]; then
    user=${SERVE_USER:-halvane-registry}
    if ! id "$user" >/dev/null 2>&1; then
        [ -z "${SERVE_USER:-}" ] || { echo "serve: SERVE_USER is no user here: $user" >&2; exit 1; }
        useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin "$user"
    fi
    [ "$(id -u "$user")" -ne 0 ] || { echo "serve: SERVE_USER must not be root" >&2; exit 1; }
    as_user="setpriv --reuid=$user --regid=$(id -g "$user") --init-groups --"
    mkdir -p "$root" "$run_dir"
    "$top/scripts/store_owner.sh" "$root" "$user" "${STORE_GROUP:-$store_group}"
    chown -R "$user:" "$run_dir"
    for f in "$cgi_dir/v2_base" "$htpasswd" "$access" "$tls_cert" "$tls_key"; do
        [ -z "$f" ] || $as_user test -r "$f" || {
            echo "serve: $user cannot read $f (a directory above it is closed to it); put it where $user can, or run serve.sh as $user" >&2
            exit 1
        }
    done
fi

# A store written before repositories held their blobs serves every blob
# everywhere until it is upgraded, and one written before tags were
# published whole lists them at a look at each link; the upgrade walks the
# store once, here, never inside a request. A store without a description
# yet is new.
if [ -f "$root/config.json" ] && { [ ! -f "$root/repository-holds" ] || [ ! -f "$root/tags-published" ]; }; then
    echo "serve: upgrading $root: holds and tags"
    # As root, registry-admin works as the store's owner.
    "$build/bin/registry-admin" --root "$root" upgrade
fi

mkdir -p "$run_dir"
conf=$run_dir/$server.conf
# Without a counters file in the configuration, the programs of this server
# count requests for /metrics in a file of its own run directory. What the
# configuration gives, the generator leaves to it.
metrics_here=
[ -n "$metrics_file" ] || metrics_here=$run_dir/metrics
# The mirror reaches the programs as a configuration file of the run
# directory: the one in use (REGISTRY_CONFIG, else the installed one) and
# the mirror line after it, which wins.
if [ -n "$mirror" ]; then
    base_conf=${REGISTRY_CONFIG:-/etc/halvane-registry/registry.conf}
    { [ ! -r "$base_conf" ] || cat "$base_conf"; echo "mirror = $mirror"; } > "$run_dir/registry.conf"
    REGISTRY_CONFIG=$run_dir/registry.conf
    export REGISTRY_CONFIG
fi
# shellcheck disable=SC2086
HTPASSWD_FILE=$htpasswd ANONYMOUS_PULL=$anonymous_pull TOKEN_AUTH=$token_auth ACCESS_FILE=$access TLS_CERT=$tls_cert TLS_KEY=$tls_key \
    METRICS_FILE=$metrics_here $as_user "$top/scripts/${server}_conf.sh" "$conf" "$port" "$root" "$cgi_dir" "$mode"

scheme=http
curl_opts=
if [ -n "$tls_cert" ]; then
    scheme=https
    curl_opts=" --cacert <CA certificate>"
fi
if [ -n "$htpasswd" ]; then
    curl_opts="$curl_opts -u <user>"
    auth_note="$htpasswd$( [ "$anonymous_pull" = 0 ] || echo ' (GET and HEAD open to anyone)')"
    [ "$token_auth" = 0 ] || auth_note="$auth_note, checked by the token service at /v2/token"
else
    auth_note="none: anyone may push"
fi
cat <<MSG
Registry API at $scheme://127.0.0.1:$port/v2/
  storage root  $root
  web server    $server
  programs      $cgi_dir ($mode)
  passwords     $auth_note
  access rules  ${access:-$(/bin/sh "$config_get" access_file none)}
  server log    $run_dir/error.log
  runs as       $(if [ -n "$as_user" ]; then echo "$user"; else id -un; fi)
Push a manifest:  curl$curl_opts -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \\
                    --data-binary @manifest.json $scheme://127.0.0.1:$port/v2/<name>/manifests/<tag>
Fetch it:         curl$curl_opts $scheme://127.0.0.1:$port/v2/<name>/manifests/<tag or digest>
Stop with Ctrl-C.
MSG
# shellcheck disable=SC2086
exec $as_user "$top/scripts/front_end_run.sh" "$server" "$conf"
