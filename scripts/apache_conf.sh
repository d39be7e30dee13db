#!/bin/sh
# Writes an Apache 2.4 configuration that serves the registry's programs,
# from the routes of endpoint/routes.def (through routes.sh, which honours
# ROUTES_FILE): a whole server configuration for "apache2 -f CONF
# -DFOREGROUND", with Debian's module paths in its LoadModule lines, that
# touches nothing of the system's Apache. Under fastcgi the routes go to
# resident programs on sockets in the run directory through mod_proxy_fcgi
# (scripts/front_end_run.sh starts them, FASTCGI_PROCS processes a
# program); under cgi mod_cgid runs a program per request. Used by
# serve.sh and by the end-to-end tests, so both run it the same way.
#
# Usage: apache_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]
#   CONF          the file to write; its directory (which must exist) becomes
#                 the run directory: sockets, pid and lock files, error log,
#                 and the list of programs to start (backends, backend.env)
#   PORT          TCP port on 127.0.0.1
#   STORAGE_ROOT  absolute path of the registry storage root
#   CGI_DIR       absolute path of the directory holding the programs
#
# Further settings come from the environment, as for lighttpd_conf.sh:
# FASTCGI_PROCS, FASTCGI_SOCKETS, HTPASSWD_FILE, ANONYMOUS_PULL, AUTH_REALM, ACCESS_FILE, METRICS_FILE,
# TLS_CERT, TLS_KEY, TOKEN_AUTH and the TOKEN_* settings; and
#   APACHE_USER   the user Apache's workers (and the programs) run
#                 as when it is started as root, which Apache does not serve
#                 as (default www-data); it reads the password file and
#                 under cgi writes the storage root
# and X_SENDFILE: on (default), where mod_xsendfile is installed (Debian's
# libapache2-mod-xsendfile), the blob program names a blob's file in
# X-Sendfile and Apache sends it; only files below the store's blobs
# qualify, and the header never reaches a client. Without the module, off,
# or with FASTCGI_SOCKETS (programs of another user than Apache's workers),
# the programs send blob bodies themselves.
set -eu

me=apache_conf.sh
# shellcheck source=scripts/front_end_settings.sh
. "$(dirname "$0")/front_end_settings.sh"

[ $# -eq 4 ] || [ $# -eq 5 ] || fe_die "usage: apache_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]"
conf=$1 port=$2 root=$3 cgi_dir=${4%/} mode=${5:-cgi}
fe_mode "$mode"
fe_port "$port"
fe_plain_path STORAGE_ROOT "$root"
fe_plain_path CGI_DIR "$cgi_dir"
fe_read_settings
modules=/usr/lib/apache2/modules
[ -f "$modules/mod_xsendfile.so" ] || x_sendfile=0
# Apache opens a blob file as its workers' user, who must be the one the
# programs stored it as (blob files are the owner's alone): mod_cgid and
# front_end_run.sh run them as that user; the package's socket units run
# them as another.
[ -z "${FASTCGI_SOCKETS:-}" ] || x_sendfile=0

routes_sh=$(dirname "$0")/routes.sh
routes=$(/bin/sh "$routes_sh" regex) || exit 2
programs=$(/bin/sh "$routes_sh" programs) || exit 2
prefixes=$(/bin/sh "$routes_sh" prefixes) || exit 2
for prog in $programs; do
    [ -f "$cgi_dir/$prog" ] && [ -x "$cgi_dir/$prog" ] ||
        fe_die "$cgi_dir/$prog is missing (the routes name it; is the build complete?)"
done

run_dir=$(cd "$(dirname "$conf")" && pwd)
fe_plain_path "run directory" "$run_dir"
mkdir -p "$run_dir/htdocs"
fe_token_settings "$run_dir"
# Apache's own error replies are the registry's error document: a file
# each, served by an internal redirect (ErrorDocument) that no client can
# make itself.
fe_error_files "$run_dir/htdocs/_registry/errors" "" .json
error_documents=
for status in $fe_error_statuses; do
    error_documents="$error_documents
ErrorDocument $status /_registry/errors/$status.json"
done

user_lines=
rm -f "$run_dir/socket.user"
if [ "$(id -u)" -eq 0 ]; then
    apache_user=${APACHE_USER:-www-data}
    id "$apache_user" >/dev/null 2>&1 || fe_die "APACHE_USER is no user here: $apache_user"
    user_lines="User $apache_user
Group $(id -gn "$apache_user")"
    echo "$apache_user" > "$run_dir/socket.user"
fi
# A signing key made here goes to the user whose CGI programs sign with it.
[ "$token_auth" = 0 ] || [ -z "$user_lines" ] || [ -n "${TOKEN_SIGNING_KEY:-}" ] ||
    chown "$apache_user" "$signing_key"

tab=$(printf '\t')
# Routes in the table's order: the first ProxyPassMatch (or
# ScriptAliasMatch) that matches the decoded path wins, as the table says.
# Body limits come in sections that all apply to a path they match, the
# later over the earlier, so they are written in the reverse order: of the
# routes that match a path, the first one's limit is merged last.
: > "$run_dir/backends.tmp"
handlers=
any_cgi=0
limits=
declared=
handled=
while IFS="$tab" read -r prog rx; do
    path_rx=${rx#^}
    path_rx=${path_rx%\$}
    limit=$(fe_body_limit "$prog")
    limits="<LocationMatch \"$rx\">
    LimitRequestBody $limit
</LocationMatch>
$limits"
    # The same limit on the declared length, before anything is read: the
    # first route that matches the path decides (and marks the request, so
    # that no later route's limit applies).
    [ "$limit" = 0 ] || declared="$declared
RewriteCond \"%{ENV:REGISTRY_ROUTED}\" \"!=1\"
RewriteCond \"%{HTTP:Content-Length}\" \"^[0-9]+\$\"
RewriteCond expr \"%{HTTP:Content-Length} -gt $limit\"
RewriteRule \"$rx\" \"-\" [R=413]"
    declared="$declared
RewriteRule \"$rx\" \"-\" [E=REGISTRY_ROUTED:1]"
    if fe_runs_as_cgi "$prog" "$mode"; then
        # Under fastcgi the route is kept from the proxy where it stands in
        # the table's order, so that no later route's ProxyPassMatch takes
        # its paths; mod_cgid runs it (fe_cgi_programs).
        [ "$mode" = cgi ] || handlers="$handlers
ProxyPassMatch \"^($path_rx)\$\" \"!\""
        handlers="$handlers
ScriptAliasMatch \"^($path_rx)\$\" \"$cgi_dir/$prog\$1\""
        any_cgi=1
        continue
    fi
    handlers="$handlers
ProxyPassMatch \"^($path_rx)\$\" \"balancer://$prog\$1\""
    case " $handled " in *" $prog "*) continue ;; esac
    handled="$handled $prog"
    # One member a resident process, each on its own socket and under its
    # own worker name: Apache keeps one connection pool per name, so two
    # sockets under one name would all go to the first. The least busy
    # process takes the next request (an upload keeps one busy for as long
    # as its body takes).
    members=
    i=0
    if [ -n "${FASTCGI_SOCKETS:-}" ]; then
        fe_plain_path FASTCGI_SOCKETS "$FASTCGI_SOCKETS"
        members="
    BalancerMember \"unix:${FASTCGI_SOCKETS%/}/$prog.sock|fcgi://$(echo "$prog" | tr _ -)/\""
        i=$procs
    fi
    while [ "$i" -lt "$procs" ]; do
        printf '%s\t%s\n' "$run_dir/$prog.$i.sock" "$cgi_dir/$prog" >> "$run_dir/backends.tmp"
        members="$members
    BalancerMember \"unix:$run_dir/$prog.$i.sock|fcgi://$(echo "$prog" | tr _ -)-$i/\""
        i=$((i + 1))
    done
    handlers="$handlers
<Proxy \"balancer://$prog\">$members
    ProxySet lbmethod=bybusyness
</Proxy>"
done <<ROUTES
$routes
ROUTES
mv "$run_dir/backends.tmp" "$run_dir/backends"
fe_backend_env "$run_dir/backend.env"

cgi_modules=
cgi_settings=
if [ "$any_cgi" = 1 ]; then
    cgi_modules="LoadModule cgid_module $modules/mod_cgid.so
LoadModule alias_module $modules/mod_alias.so"
    cgi_settings="ScriptSock \"$run_dir/cgid.sock\""
fi
if [ "$mode" = cgi ]; then
    backend_modules=$cgi_modules
    backend_settings=$cgi_settings
else
    backend_modules="LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
LoadModule proxy_balancer_module $modules/mod_proxy_balancer.so
LoadModule slotmem_shm_module $modules/mod_slotmem_shm.so
LoadModule lbmethod_byrequests_module $modules/mod_lbmethod_byrequests.so
LoadModule lbmethod_bybusyness_module $modules/mod_lbmethod_bybusyness.so"
    # mod_proxy_fcgi sets no PATH_INFO of its own: it is the decoded path,
    # as CGI has it.
    backend_settings="ProxyFCGISetEnvIf \"true\" PATH_INFO \"%{REQUEST_URI}\"
ProxyFCGISetEnvIf \"true\" SCRIPT_NAME \"\""
    [ "$any_cgi" = 0 ] || backend_modules="$backend_modules
$cgi_modules" backend_settings="$backend_settings
$cgi_settings"
fi

# Passwords are Apache's business alone: mod_auth_basic checks them before
# any body is read and hands the programs the user name (REMOTE_USER) of a
# checked password only. One section covers every path.
auth=
auth_modules=
if [ -n "$htpasswd" ]; then
    auth_modules="LoadModule authn_core_module $modules/mod_authn_core.so
LoadModule authn_file_module $modules/mod_authn_file.so
LoadModule auth_basic_module $modules/mod_auth_basic.so
LoadModule authz_user_module $modules/mod_authz_user.so"
    require="    Require valid-user"
    if [ "$token_auth" = 1 ]; then
        # Token mode: the token route alone asks for passwords. Credentials
        # sent there are always checked; without them a GET passes only
        # where anonymous pull is on, and a POST always does (its refresh
        # token stands for a password, and the service asks for one where
        # it needs it). Nothing else is ever authenticated, so no user name
        # reaches the other routes.
        anonymous_get=" || %{REQUEST_METHOD} == 'GET'"
        [ "$anonymous_pull" = 0 ] || anonymous_get=
        require="    <If \"%{REQUEST_URI} =~ m#$fe_token_route# && (req('Authorization') !~ m#$fe_no_credentials#$anonymous_get)\">
        Require valid-user
    </If>
    <Else>
        Require all granted
    </Else>"
    elif [ "$anonymous_pull" = 1 ]; then
        # A request granted without credentials is never authenticated, so
        # no user name reaches the programs, not even one the client sent.
        require="    <If \"%{REQUEST_METHOD} =~ m#$fe_open_methods# && %{REQUEST_URI} !~ m#$fe_api_root# && req('Authorization') =~ m#$fe_no_credentials#\">
        Require all granted
    </If>
    <Else>
        Require valid-user
    </Else>"
    fi
    # The operator's routes ask for no password; the programs apply their
    # own rule to them. An <If> is merged after every <Location>, so the
    # exception sits in the same section as the rule it makes one to.
    auth="
<Location \"/\">
    AuthType Basic
    AuthName \"$realm\"
    AuthBasicProvider file
    AuthUserFile \"$htpasswd\"
    <If \"%{REQUEST_URI} =~ m#^/($(fe_open_paths))\$#\">
        Require all granted
    </If>
    <Else>
$require
    </Else>
</Location>"
fi

tls=
tls_modules=
listen="Listen 127.0.0.1:$port"
if [ -n "$tls_cert" ]; then
    tls_modules="LoadModule socache_shmcb_module $modules/mod_socache_shmcb.so
LoadModule ssl_module $modules/mod_ssl.so"
    listen="Listen 127.0.0.1:$port https"
    # TLS 1.2 and later, and for TLS 1.2 only key exchanges with forward
    # secrecy and AEAD ciphers.
    tls="
SSLEngine on
SSLCertificateFile \"$tls_cert\"
SSLCertificateKeyFile \"$tls_key\"
SSLProtocol -all +TLSv1.2 +TLSv1.3
SSLCipherSuite EECDH+AESGCM:EECDH+CHACHA20
SSLHonorCipherOrder on
SSLSessionCache \"shmcb:$run_dir/ssl_cache(512000)\""
fi

# Blob files the blob program hands over (X-Sendfile, for a request
# without Range), sent by Apache from the store. The program's header lines
# stay, its ETag (the digest) among them.
# mod_xsendfile takes the header away itself (removing it here would come
# first and leave the reply without its body); without the module it is
# removed here.
xsendfile_module=
xsendfile=
unset_xsendfile="Header unset X-Sendfile
Header always unset X-Sendfile"
if [ "$x_sendfile" = 1 ]; then
    unset_xsendfile=
    xsendfile_module="LoadModule xsendfile_module $modules/mod_xsendfile.so"
    xsendfile="XSendFile On
XSendFilePath \"$root/blobs/\""
fi

access_env=
[ -z "$access" ] || access_env="
SetEnv REGISTRY_ACCESS_FILE \"$access\""
[ -z "$metrics_file" ] || access_env="$access_env
SetEnv REGISTRY_METRICS_FILE \"$metrics_file\""
[ -z "$config_file" ] || access_env="$access_env
SetEnv REGISTRY_CONFIG \"$config_file\""
# In token mode the programs get the settings and, Apache passing no
# Authorization header on, the request's bearer token (a password never).
bearer=
if [ "$token_auth" = 1 ]; then
    access_env="$access_env
$(fe_token_env 'SetEnv %s "%s"')"
    bearer="
RewriteCond \"%{HTTP:Authorization}\" \"$fe_bearer\"
RewriteRule \"^/v2\" \"-\" [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]"
fi

cat > "$conf.tmp" <<CONF
# Apache configuration for the registry's programs, written by
# scripts/apache_conf.sh from the routes of endpoint/routes.def; run with
# scripts/front_end_run.sh apache, which starts the programs first.
ServerRoot "$run_dir"
ServerName 127.0.0.1
$listen
$user_lines
PidFile "$run_dir/apache2.pid"
DefaultRuntimeDir "$run_dir"
Mutex "file:$run_dir" default
ErrorLog "$run_dir/error.log"
LogLevel warn
ServerTokens Prod
ServerSignature Off
TraceEnable Off
DocumentRoot "$run_dir/htdocs"

LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule rewrite_module $modules/mod_rewrite.so
LoadModule headers_module $modules/mod_headers.so
LoadModule env_module $modules/mod_env.so
$auth_modules
$tls_modules
$backend_modules
$xsendfile_module
$tls

# A repository has one spelling: a target with a "." or ".." segment, a
# doubled slash or an encoded '/' or '.' is refused before anything is
# folded, and no path outside the routes' first segments (/v2, /livez...)
# reaches a program. Apache itself answers
# 404 to an encoded '/'.
AllowEncodedSlashes Off
RewriteEngine On
RewriteCond "%{ENV:REDIRECT_STATUS}" "!^\$"
RewriteRule "^/_registry/errors/[0-9]+\\.json\$" "-" [L]
RewriteCond "%{THE_REQUEST}" "^\\S+ [^? ]*(//|/\\.\\.?([/? ]|\$)|%2[eEfF])"
RewriteRule "^" "-" [R=400]
RewriteRule "!^/($prefixes)(/|\$)" "-" [R=404]$bearer

# A body declared longer than its route takes is refused (413) before any
# of it is read. LimitRequestBody below does the same for the programs run
# as CGI, but mod_proxy_fcgi starts to pass a body on before it counts.
$declared

# The settings, with every request; REQUEST_URI goes as sent, PATH_INFO
# decoded, as lighttpd gives them.
SetEnv REGISTRY_STORAGE_ROOT "$root"
SetEnv REGISTRY_X_SENDFILE $x_sendfile
SetEnv REGISTRY_AUTH_REALM "$realm"$access_env
# Apache takes no Content-Length from a CGI or FastCGI program unless told
# to: it would send replies chunked, or close the connection instead, and
# drop the length from HEAD replies, where clients read a blob's or a
# manifest's size from it. The programs' lengths are right by
# construction; a program that fails mid-body leaves a reply short of its
# length, which a client sees.
SetEnv ap_trust_cgilike_cl 1
$backend_settings
$handlers
$xsendfile

LimitRequestBody 1024
$limits
# The server's line replaces the programs' own, so it is sent once; a file
# path is never a client's business. A program's header lines may sit in
# either of Apache's tables.
Header unset X-Content-Type-Options
Header always set X-Content-Type-Options nosniff
$unset_xsendfile
$auth
$error_documents
<Location "/_registry/errors/">
    Require all granted
    ForceType "application/json; charset=utf-8"
    Header always set Docker-Distribution-API-Version registry/2.0
</Location>
CONF
mv "$conf.tmp" "$conf"
