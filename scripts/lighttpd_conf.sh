#!/bin/sh
# Writes a lighttpd configuration that serves the registry's CGI programs,
# from the template lighttpd.conf.in beside this script and the routes of
# endpoint/routes.def (through routes.sh, which honours ROUTES_FILE). Used by
# serve.sh and by the end-to-end tests, so both run the server the same way.
#
# Usage: lighttpd_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]
#   CONF          the file to write; its directory (which must exist) becomes
#                 the server's run directory: empty document root, request
#                 body spool and error log
#   PORT          TCP port on 127.0.0.1
#   STORAGE_ROOT  absolute path of the registry storage root
#   CGI_DIR       absolute path of the directory holding the CGI programs
#                 (under fastcgi, every program the routes name must be there)
#   cgi|fastcgi   a process per request, or resident programs that lighttpd
#                 starts and feeds over FastCGI (default cgi)
#
# Further settings come from the environment:
#   FASTCGI_PROCS   resident processes per program under FastCGI (default 2)
#   FASTCGI_SOCKETS under fastcgi, a directory where the programs already
#                   listen, each on <program>.sock (the socket units of the
#                   package): lighttpd connects there and starts nothing;
#                   the settings reach the programs with each request
#   X_SENDFILE      on (default) or off: whether lighttpd sends blob files
#   MAX_UPLOAD_SIZE the largest upload request body in bytes that the server
#                   passes on (default 0: any size)
#   HTPASSWD_FILE   absolute path of an htpasswd file (bcrypt lines, as
#                   "htpasswd -B" writes them): every request then needs a
#                   user and password of the file (HTTP basic authentication
#                   by lighttpd's mod_auth); the user reaches the programs as
#                   REMOTE_USER
#   ANONYMOUS_PULL  1: with HTPASSWD_FILE, GET and HEAD pass without
#                   credentials, but for the API root GET /v2/, which asks
#                   for them so that clients learn to send theirs;
#                   credentials sent anyway are checked, and every other
#                   method still needs them
#   AUTH_REALM      the realm of the password prompt (default "registry"),
#                   also handed to the programs as REGISTRY_AUTH_REALM
#   METRICS_FILE    the counters file the programs share for /metrics, handed
#                   to them as REGISTRY_METRICS_FILE (default: none given;
#                   the programs then take metrics_file of the configuration)
#   ACCESS_FILE     absolute path of the rules file that says which user may
#                   pull, push or delete where; handed to the programs as
#                   REGISTRY_ACCESS_FILE
#   TLS_CERT, TLS_KEY
#                   absolute paths of a PEM certificate (chain) and its key:
#                   the port then speaks HTTPS only (TLS 1.2 and later)
#   TOKEN_AUTH      1: token authentication. The /v2/ routes need no
#                   password but a bearer token, which the built-in token
#                   service at /v2/token signs; that route alone is behind
#                   HTTPASSWD_FILE (required): credentials sent are checked,
#                   and without ANONYMOUS_PULL a GET must send some. A POST
#                   without credentials passes (a refresh token stands for
#                   them; a password grant without them is asked for them).
#   TOKEN_SIGNING_KEY
#                   with TOKEN_AUTH, the service's PEM private key (P-256 or
#                   RSA); default token-signing-key.pem in the run directory,
#                   made with openssl when missing, readable by this user only
#   TOKEN_KEYS      the PEM file of keys (or certificates) whose tokens the
#                   registry takes; default the signing key's public key,
#                   written beside it as token-keys.pem
#   TOKEN_REALM, TOKEN_SERVICE, TOKEN_ISSUER
#                   the token service's URL as clients reach it (default
#                   http[s]://127.0.0.1:PORT/v2/token), the name tokens give
#                   this registry (default 127.0.0.1:PORT) and their issuer
#                   (default registry-token-service)
set -eu

me=lighttpd_conf.sh
# shellcheck source=scripts/front_end_settings.sh
. "$(dirname "$0")/front_end_settings.sh"

[ $# -eq 4 ] || [ $# -eq 5 ] || fe_die "usage: lighttpd_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]"
conf=$1 port=$2 root=$3 cgi_dir=$4 mode=${5:-cgi}
fe_mode "$mode"
fe_port "$port"
fe_read_settings

# The rewrite rules and the programs come from the routes table; routes.sh
# says what is wrong with it, if anything.
routes_sh=$(dirname "$0")/routes.sh
rewrites=$(/bin/sh "$routes_sh" lighttpd) || exit 2
programs=$(/bin/sh "$routes_sh" programs) || exit 2
prefixes=$(/bin/sh "$routes_sh" prefixes) || exit 2
# The values land inside double-quoted lighttpd strings: keep them plain.
fe_plain_path STORAGE_ROOT "$root"
fe_plain_path CGI_DIR "$cgi_dir"

run_dir=$(cd "$(dirname "$conf")" && pwd)
case $run_dir in
    *\"*|*\\*) fe_die "run directory holds a quote or backslash: $run_dir" ;;
esac
mkdir -p "$run_dir/htdocs" "$run_dir/uploads"
fe_error_files "$run_dir/errors" status- .html

token_auth=${TOKEN_AUTH:-0}
case $token_auth in
    0|'') token_auth=0 ;;
    1) [ -n "$htpasswd" ] || fe_die "TOKEN_AUTH=1 needs HTPASSWD_FILE (the token service's users)" ;;
    *) fe_die "TOKEN_AUTH must be 0 or 1: $token_auth" ;;
esac
if [ "$token_auth" = 1 ]; then
    signing_key=${TOKEN_SIGNING_KEY:-$run_dir/token-signing-key.pem}
    if [ -z "${TOKEN_SIGNING_KEY:-}" ] && [ ! -f "$signing_key" ]; then
        # Only the user the programs run as may read the key.
        (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$signing_key.tmp" 2>/dev/null) ||
            fe_die "cannot make a signing key with openssl"
        mv "$signing_key.tmp" "$signing_key"
    fi
    fe_readable_file TOKEN_SIGNING_KEY "$signing_key"
    token_keys=${TOKEN_KEYS:-}
    if [ -z "$token_keys" ]; then
        token_keys=$run_dir/token-keys.pem
        openssl pkey -in "$signing_key" -pubout -out "$token_keys.tmp" 2>/dev/null ||
            fe_die "cannot read the signing key $signing_key"
        mv "$token_keys.tmp" "$token_keys"
    fi
    fe_readable_file TOKEN_KEYS "$token_keys"
    scheme=http
    [ -z "$tls_cert" ] || scheme=https
    token_realm=${TOKEN_REALM:-$scheme://127.0.0.1:$port/v2/token}
    token_service=${TOKEN_SERVICE:-127.0.0.1:$port}
    token_issuer=${TOKEN_ISSUER:-registry-token-service}
    for v in "$token_realm" "$token_service" "$token_issuer"; do
        case $v in
            ''|*[!\ -~]*|*\"*|*\\*) fe_die "TOKEN_REALM, TOKEN_SERVICE and TOKEN_ISSUER must be printable ASCII without quotes or backslashes: $v" ;;
        esac
    done
fi

cgi_dir=${cgi_dir%/}
sendfile_root="( \"$root/blobs/\" )"
cgi_sendfile="
    cgi.x-sendfile = \"enable\"
    cgi.x-sendfile-docroot = $sendfile_root"
fcgi_sendfile="
        \"x-sendfile\" => \"enable\",
        \"x-sendfile-docroot\" => $sendfile_root,"
if [ "$x_sendfile" = 0 ]; then
    cgi_sendfile=""
    fcgi_sendfile=""
fi
# What the programs learn from their environment, one "NAME" => "value"
# line each: CGI programs get it with every request, FastCGI programs once.
program_env="\"REGISTRY_STORAGE_ROOT\" => \"$root\",
\"REGISTRY_X_SENDFILE\" => \"$x_sendfile\",
\"REGISTRY_AUTH_REALM\" => \"$realm\","
[ -z "$access" ] || program_env="$program_env
\"REGISTRY_ACCESS_FILE\" => \"$access\","
[ -z "$metrics_file" ] || program_env="$program_env
\"REGISTRY_METRICS_FILE\" => \"$metrics_file\","
# The configuration file the server was started with (REGISTRY_CONFIG), so
# that its settings (a mirror's) reach the programs too.
[ -z "${REGISTRY_CONFIG:-}" ] || program_env="$program_env
\"REGISTRY_CONFIG\" => \"$REGISTRY_CONFIG\","
[ "$token_auth" = 0 ] || program_env="$program_env
\"REGISTRY_TOKEN_REALM\" => \"$token_realm\",
\"REGISTRY_TOKEN_SERVICE\" => \"$token_service\",
\"REGISTRY_TOKEN_ISSUER\" => \"$token_issuer\",
\"REGISTRY_TOKEN_KEYS\" => \"$token_keys\",
\"REGISTRY_TOKEN_SIGNING_KEY\" => \"$signing_key\","
# Request body limits per route (server.max-request-size is in KiB, and 0
# leaves a body unlimited), a KiB above the programs' own: lighttpd gathers
# a body whole before it starts the program, which then answers one just
# over its limit with the error document of its route (a manifest's
# MANIFEST_INVALID). lighttpd settles them on the path as sent,
# before the rewrite and before it reads any body, and refuses a declared
# length over the limit at once; the pattern takes the rewritten path too.
# An upload body with a declared length streams to the program as it
# arrives instead of being spooled to a file first; lighttpd streams no
# chunked body to a CGI program (it answers 411), so one in chunks is
# gathered first and handed over with its length.
# Every section that matches a path applies, the later over the earlier,
# so they are written in the reverse order of the routes: of the routes
# that match a path, the first one's limit is merged last.
tab=$(printf '\t')
limits=
while IFS="$tab" read -r prog rx; do
    limit=$(fe_body_limit "$prog")
    stream=
    [ "$prog" != v2_upload ] || stream="
    \$REQUEST_HEADER[\"Content-Length\"] =~ \"^[0-9]+\$\" {
        server.stream-request-body = 2
    }"
    [ "$limit" != 1024 ] || [ -n "$stream" ] || continue
    kib=0
    [ "$limit" = 0 ] || kib=$(((limit + 1024 + 1023) / 1024))
    limits="\$HTTP[\"url\"] =~ \"^(/cgi-bin/$prog)?${rx#^}\" {
    server.max-request-size = $kib$stream
}
$limits"
done <<ROUTES
$(/bin/sh "$routes_sh" regex)
ROUTES
limits="server.max-request-size = 1
$limits"

# indent N TEXT: TEXT with N spaces before each line.
indent() {
    printf '%s\n' "$2" | sed "s/^/$(printf "%$1s" '')/"
}

modules='"mod_rewrite", "mod_alias", "mod_setenv", "mod_accesslog"'
if [ "$mode" = cgi ]; then
    backend='"mod_cgi"'
    handlers="\$HTTP[\"url\"] =~ \"^/cgi-bin/\" {
    cgi.assign = ( \"\" => \"\" )$cgi_sendfile
}
setenv.add-environment = (
$(indent 4 "$program_env")
)"
elif [ -n "${FASTCGI_SOCKETS:-}" ]; then
    backend='"mod_fastcgi"'
    # Programs started by someone else (systemd) on sockets of their own:
    # their settings come with each request, as for CGI, and a program
    # that restarts keeps its socket, so connections wait meanwhile.
    fe_plain_path FASTCGI_SOCKETS "$FASTCGI_SOCKETS"
    handlers="fastcgi.server = ("
    for prog in $programs; do
        handlers="$handlers
    \"/cgi-bin/$prog\" => ((
        \"socket\" => \"${FASTCGI_SOCKETS%/}/$prog.sock\",
        \"check-local\" => \"disable\",$fcgi_sendfile
    )),"
    done
    handlers="$handlers
)
setenv.add-environment = (
$(indent 4 "$program_env")
)"
else
    backend='"mod_fastcgi"'
    # One resident program per program of the routes, each on its own
    # socket in the run directory. A prefix handler passes the rest of the
    # path as PATH_INFO, just as CGI does after the rewrite. A program that
    # is not there would leave its routes to a socket nothing listens on,
    # so the configuration is not written.
    handlers="fastcgi.server = ("
    for prog in $programs; do
        [ -f "$cgi_dir/$prog" ] && [ -x "$cgi_dir/$prog" ] ||
            fe_die "$cgi_dir/$prog is missing (the routes name it; is the build complete?)"
        handlers="$handlers
    \"/cgi-bin/$prog\" => ((
        \"socket\" => \"$run_dir/$prog.sock\",
        \"bin-path\" => \"$cgi_dir/$prog\",
        \"bin-environment\" => (
$(indent 12 "$program_env")
            \"REGISTRY_FASTCGI_EXIT_WITH_PARENT\" => \"1\",
        ),
        \"check-local\" => \"disable\",
        \"max-procs\" => $procs,$fcgi_sendfile
    )),"
    done
    handlers="$handlers
)"
fi

# Passwords are lighttpd's business alone: mod_auth checks them against the
# file and hands the programs the user name (REMOTE_USER), nothing more. The
# requirement holds for every path: whatever is not below /v2/ ends in a
# 404 anyway, and the rewritten paths the programs run under begin with
# /cgi-bin/, so a rule on /v2/ alone would never match them.
auth=
if [ -n "$htpasswd" ]; then
    modules="$modules, \"mod_auth\", \"mod_authn_file\""
    require="auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"$realm\", \"require\" => \"valid-user\" ) )"
    if [ "$token_auth" = 1 ]; then
        # Token mode: the token route alone asks for passwords. Credentials
        # sent are always checked (an empty user and password, as above,
        # count as none); without them, a GET passes only where anonymous
        # pull is on, and a POST always does: its refresh token stands for
        # a password, and the service asks for one where it needs it.
        anonymous_get=
        [ "$anonymous_pull" = 1 ] || anonymous_get="
    else \$HTTP[\"request-method\"] == \"GET\" {
        $require
    }"
        require="\$HTTP[\"url\"] =~ \"^(/cgi-bin/v2_token)?/v2/token/?\$\" {
    \$REQUEST_HEADER[\"Authorization\"] !~ \"^((?i:basic)[ \\t]+Og==[ \\t]*)?\$\" {
        $require
    }$anonymous_get
}"
    elif [ "$anonymous_pull" = 1 ]; then
        # Reads pass without credentials, with two exceptions.
        #  - The API root, GET /v2/, always asks: it is where clients learn
        #    how to authenticate, and skopeo and podman, told there that no
        #    credentials are needed, never send any, so a push would fail.
        #    The path is matched as sent and as rewritten for the program.
        #  - Credentials sent with a read are checked (a login, a pull by a
        #    user the rules let see more), so that a wrong password never
        #    passes for anonymous. An empty user and password ("Og==" is
        #    ":"), which skopeo and podman send when they have none once the
        #    root has asked, names nobody and counts as none.
        require="\$HTTP[\"request-method\"] !~ \"^(GET|HEAD)\$\" {
    $require
}
else \$HTTP[\"url\"] =~ \"^(/cgi-bin/v2_base)?/v2/?\$\" {
    $require
}
else \$REQUEST_HEADER[\"Authorization\"] !~ \"^((?i:basic)[ \\t]+Og==[ \\t]*)?\$\" {
    $require
}"
    fi
    # The operator's routes never ask (fe_open_paths), as sent or as
    # rewritten for their program.
    require="\$HTTP[\"url\"] !~ \"^(/cgi-bin/[a-z0-9_]+)?/($(fe_open_paths))\$\" {
$require
}"
    auth="
# Basic authentication against $htpasswd$( [ "$token_auth" = 0 ] || echo ' for the token service alone')$( [ "$anonymous_pull" = 0 ] || echo ', reads open to anyone').
auth.backend = \"htpasswd\"
auth.backend.htpasswd.userfile = \"$htpasswd\"
$require
"
fi

# HTTPS only on the port, through mod_openssl: TLS 1.2 and later, and for
# TLS 1.2 only key exchanges with forward secrecy and AEAD ciphers.
tls=
if [ -n "$tls_cert" ]; then
    modules="$modules, \"mod_openssl\""
    tls="
ssl.engine = \"enable\"
ssl.pemfile = \"$tls_cert\"
ssl.privkey = \"$tls_key\"
ssl.openssl.ssl-conf-cmd = (
    \"MinProtocol\" => \"TLSv1.2\",
    \"CipherString\" => \"EECDH+AESGCM:EECDH+CHACHA20\",
)
"
fi

# The module that runs the programs comes last: lighttpd wants mod_auth
# listed before it.
modules="$modules, $backend"

template=$(dirname "$0")/lighttpd.conf.in
LTC_PORT=$port LTC_RUN_DIR=$run_dir LTC_CGI_DIR=$cgi_dir LTC_STORAGE_ROOT=$root \
LTC_MODULES=$modules LTC_HANDLERS=$handlers LTC_AUTH=$auth LTC_TLS=$tls LTC_LIMITS=$limits \
LTC_ROUTES=$(indent 4 "$rewrites") LTC_PREFIXES=$prefixes \
awk '
BEGIN {
    n = split("PORT RUN_DIR CGI_DIR STORAGE_ROOT MODULES HANDLERS AUTH TLS ROUTES LIMITS PREFIXES", keys, " ")
    for (i = 1; i <= n; i++) val[keys[i]] = ENVIRON["LTC_" keys[i]]
}
{
    out = ""
    line = $0
    while (match(line, /@[A-Z_]+@/)) {
        key = substr(line, RSTART + 1, RLENGTH - 2)
        if (!(key in val)) {
            print "lighttpd_conf.sh: unknown @" key "@ in the template" > "/dev/stderr"
            exit 1
        }
        out = out substr(line, 1, RSTART - 1) val[key]
        line = substr(line, RSTART + RLENGTH)
    }
    print out line
}' "$template" > "$conf.tmp"
mv "$conf.tmp" "$conf"
