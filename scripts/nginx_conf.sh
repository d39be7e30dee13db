#!/bin/sh
# Writes an nginx configuration that serves the registry's programs, from the
# routes of endpoint/routes.def (through routes.sh, which honours
# ROUTES_FILE). nginx runs no programs itself: it talks FastCGI to sockets in
# the run directory, where scripts/front_end_run.sh starts the programs
# (--fastcgi: each program resident, FASTCGI_PROCS processes of it, each
# restarted when it exits) or fcgiwrap (--cgi: one process per request).
# Used by serve.sh and by the end-to-end tests, so both run it the same way.
#
# Usage: nginx_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]
#   CONF          the file to write; its directory (which must exist) becomes
#                 the run directory: sockets, request body spool, error log,
#                 and the list of programs to start (backends, backend.env)
#   PORT          TCP port on 127.0.0.1
#   STORAGE_ROOT  absolute path of the registry storage root
#   CGI_DIR       absolute path of the directory holding the programs
#
# Further settings come from the environment, as for lighttpd_conf.sh:
# FASTCGI_PROCS, HTPASSWD_FILE, ANONYMOUS_PULL, AUTH_REALM, ACCESS_FILE, METRICS_FILE,
# TLS_CERT, TLS_KEY, TOKEN_AUTH and the TOKEN_* settings, and X_SENDFILE: on (default), the blob program names a
# blob's file in X-Accel-Redirect, below an internal location that aliases
# the store's blobs, and nginx sends it; off, the program sends it.
# FASTCGI_SOCKETS, under fastcgi: a directory where the programs already
# listen, each on <program>.sock (the package's socket units); nginx
# connects there and front_end_run.sh starts none.
set -eu

me=nginx_conf.sh
# shellcheck source=scripts/front_end_settings.sh
. "$(dirname "$0")/front_end_settings.sh"

[ $# -eq 4 ] || [ $# -eq 5 ] || fe_die "usage: nginx_conf.sh CONF PORT STORAGE_ROOT CGI_DIR [cgi|fastcgi]"
conf=$1 port=$2 root=$3 cgi_dir=${4%/} mode=${5:-cgi}
fe_mode "$mode"
fe_port "$port"
fe_plain_path STORAGE_ROOT "$root"
fe_plain_path CGI_DIR "$cgi_dir"
fe_read_settings
# nginx takes blob files over by X-Accel-Redirect to an internal location.
[ "$x_sendfile" = 0 ] || x_sendfile=accel

routes_sh=$(dirname "$0")/routes.sh
routes=$(/bin/sh "$routes_sh" regex) || exit 2
programs=$(/bin/sh "$routes_sh" programs) || exit 2
for prog in $programs; do
    [ -f "$cgi_dir/$prog" ] && [ -x "$cgi_dir/$prog" ] ||
        fe_die "$cgi_dir/$prog is missing (the routes name it; is the build complete?)"
done

run_dir=$(cd "$(dirname "$conf")" && pwd)
fe_plain_path "run directory" "$run_dir"
mkdir -p "$run_dir/htdocs" "$run_dir/temp"
fe_token_settings "$run_dir"

# The sockets and what listens on each, for front_end_run.sh.
: > "$run_dir/backends.tmp"
upstreams=
need_fcgiwrap=0
[ "$mode" = fastcgi ] || need_fcgiwrap=1
if [ "$mode" = fastcgi ]; then
    for prog in $programs; do
        if fe_runs_as_cgi "$prog" fastcgi; then
            need_fcgiwrap=1
            continue
        fi
        servers=
        i=0
        if [ -n "${FASTCGI_SOCKETS:-}" ]; then
            fe_plain_path FASTCGI_SOCKETS "$FASTCGI_SOCKETS"
            servers="
        server unix:${FASTCGI_SOCKETS%/}/$prog.sock;"
            i=$procs
        fi
        while [ "$i" -lt "$procs" ]; do
            printf '%s\t%s\n' "$run_dir/$prog.$i.sock" "$cgi_dir/$prog" >> "$run_dir/backends.tmp"
            servers="$servers
        server unix:$run_dir/$prog.$i.sock;"
            i=$((i + 1))
        done
        # A process is busy for a whole request: the next request goes to
        # the least busy one, counted over all of nginx's workers (the
        # zone), not by each worker on its own.
        upstreams="$upstreams
    upstream $prog {
        zone $prog 64k;
        least_conn;$servers
    }"
    done
fi
# fcgiwrap serves one request at a time and starts the program for it:
# several of them, so that an upload does not hold up the rest. Under
# fastcgi it runs the uploads (fe_cgi_programs).
if [ "$need_fcgiwrap" = 1 ]; then
    servers=
    i=0
    while [ "$i" -lt $((procs * 4)) ]; do
        printf '%s\t%s\n' "$run_dir/fcgiwrap.$i.sock" fcgiwrap >> "$run_dir/backends.tmp"
        servers="$servers
        server unix:$run_dir/fcgiwrap.$i.sock;"
        i=$((i + 1))
    done
    upstreams="$upstreams
    upstream fcgiwrap {
        zone fcgiwrap 64k;
        least_conn;$servers
    }"
fi
mv "$run_dir/backends.tmp" "$run_dir/backends"
fe_backend_env "$run_dir/backend.env"

# One location a route, in the table's order: nginx tries regular
# expression locations in the order written and the first match wins. They
# match the decoded path; every other path ends in the 404 of "location /".
locations=$(printf '%s\n' "$routes" | while IFS="$(printf '\t')" read -r prog rx; do
    backend=$prog
    ! fe_runs_as_cgi "$prog" "$mode" || backend=fcgiwrap
    # Upload bodies go to the program as they arrive; the others are read
    # whole first, so that a program is started for a complete body only.
    extra=
    [ "$prog" != v2_upload ] || extra="
            fastcgi_request_buffering off;"
    # The operator's routes ask for no password (fe_open_paths).
    case $rx in
        '^/v2'*) ;;
        *) extra="$extra
            auth_basic off;" ;;
    esac
    printf '
        location ~ "%s" {
            if ($registry_other_spelling) {
                return 400;
            }
            set $registry_program %s;
            client_max_body_size %s;%s
            fastcgi_pass %s;
        }' "$rx" "$prog" "$(fe_body_limit "$prog")" "$extra" "$backend"
done)

# Passwords are nginx's business alone: auth_basic checks them in the
# access phase, before a body is read, and the programs get the user name
# (REMOTE_USER) of a checked password only. The requirement is set once for
# the whole server, so no location can lose it.
auth=
user_param='""'
authorization_param='""'
server_auth=
if [ -n "$htpasswd" ]; then
    user_param='$remote_user'
    realm_value="\"$realm\""
    # Which requests the password check covers: the realm is "off" for
    # the others, which then pass without a check, and no user name goes
    # to the programs with them, not even one the client put in its header.
    realm_rules=
    bearer_map=
    if [ "$token_auth" = 1 ]; then
        # Token mode: the token route alone asks. Credentials sent there
        # are always checked; without them a GET passes only where
        # anonymous pull is on, and a POST always does (its refresh token
        # stands for a password, and the service asks for one where it
        # needs it). The other routes get the request's bearer token.
        token_path=${fe_token_route#^}
        realm_rules="
        default off;
        \"~^[A-Z]+ 0 $token_path\" \"$realm\";"
        [ "$anonymous_pull" = 1 ] || realm_rules="$realm_rules
        \"~^GET 1 $token_path\" \"$realm\";"
        bearer_map="
    map \$http_authorization \$registry_bearer {
        default \"\";
        \"~$fe_bearer\" \$http_authorization;
    }"
        authorization_param='$registry_bearer'
    elif [ "$anonymous_pull" = 1 ]; then
        realm_rules="
        default \"$realm\";
        \"~^(GET|HEAD) 1 /v2/?\$\" \"$realm\";
        \"~^(GET|HEAD) 1 \" off;"
    fi
    if [ -n "$realm_rules" ]; then
        auth="
    map \$http_authorization \$registry_no_credentials {
        default 0;
        \"\" 1;
        \"~$fe_no_credentials\" 1;
    }
    map \"\$request_method \$registry_no_credentials \$uri\" \$registry_realm {$realm_rules
    }
    map \$registry_realm \$registry_user {
        off \"\";
        default \$remote_user;
    }$bearer_map"
        realm_value='$registry_realm'
        user_param='$registry_user'
    fi
    server_auth="
        auth_basic $realm_value;
        auth_basic_user_file \"$htpasswd\";"
fi

listen="listen 127.0.0.1:$port;"
tls=
if [ -n "$tls_cert" ]; then
    listen="listen 127.0.0.1:$port ssl;"
    # TLS 1.2 and later, and for TLS 1.2 only key exchanges with forward
    # secrecy and AEAD ciphers.
    tls="
        ssl_certificate \"$tls_cert\";
        ssl_certificate_key \"$tls_key\";
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers EECDH+AESGCM:EECDH+CHACHA20;
        ssl_prefer_server_ciphers on;"
fi

# nginx started as root runs its workers as the user named here; they read
# the password file at each request, so they are the user who generated
# the configuration, as under lighttpd.
user_line=
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"

# Blob files the blob program hands over (X-Accel-Redirect:
# /_registry/blobs/<algorithm>/<xx>/<hex>), sent by nginx from the store;
# no client reaches the location itself. nginx keeps few of the program's
# header lines when it sends the file: the digest and Etag come over from
# them (nginx's own ETag of a file would name no digest).
accel_location=
[ "$x_sendfile" = 0 ] || accel_location="

        location /_registry/blobs/ {
            internal;
            alias \"$root/blobs/\";
            etag off;
            default_type application/octet-stream;
            add_header X-Content-Type-Options nosniff always;
            add_header Docker-Distribution-API-Version registry/2.0 always;
            add_header Docker-Content-Digest \$upstream_http_docker_content_digest;
            add_header Etag \$upstream_http_etag;
        }"

# nginx's own error replies are the registry's error document: each status
# is sent on to an internal location that answers it. No password is asked
# there: a request refused before its check gets the refusal.
error_pages=
for status in $fe_error_statuses; do
    error_pages="$error_pages
        error_page $status /_registry/errors/$status;
        location = /_registry/errors/$status {
            internal;
            auth_basic off;
            default_type \"application/json; charset=utf-8\";
            add_header X-Content-Type-Options nosniff always;
            add_header Docker-Distribution-API-Version registry/2.0 always;
            return $status '$(fe_error_doc "$status")\n';
        }"
done
# A request line or header too long for nginx's buffers: its own code 494,
# answered as the status the others give.
error_pages="$error_pages
        error_page 494 /_registry/errors/431;"

access_env=
[ -z "$access" ] || access_env="
    fastcgi_param REGISTRY_ACCESS_FILE \"$access\";"
[ -z "$metrics_file" ] || access_env="$access_env
    fastcgi_param REGISTRY_METRICS_FILE \"$metrics_file\";"
[ -z "$config_file" ] || access_env="$access_env
    fastcgi_param REGISTRY_CONFIG \"$config_file\";"
[ "$token_auth" = 0 ] || access_env="$access_env
$(fe_token_env '    fastcgi_param %s "%s";')"

cat > "$conf.tmp" <<CONF
# nginx configuration for the registry's programs, written by
# scripts/nginx_conf.sh from the routes of endpoint/routes.def; run with
# scripts/front_end_run.sh nginx, which starts the programs first.
$user_line
worker_processes 2;
daemon off;
pid "$run_dir/nginx.pid";
error_log "$run_dir/error.log";
events {
    worker_connections 512;
}

http {
    access_log off;
    server_tokens off;
    default_type application/octet-stream;
    client_body_temp_path "$run_dir/temp/body";
    fastcgi_temp_path "$run_dir/temp/fastcgi";
    proxy_temp_path "$run_dir/temp/proxy";
    uwsgi_temp_path "$run_dir/temp/uwsgi";
    scgi_temp_path "$run_dir/temp/scgi";
    # The path a program sees is the one sent: nothing folded together.
    merge_slashes off;
    client_max_body_size 1k;
$upstreams
$auth

    # Another spelling of a path is refused (400) in every location a
    # client reaches; not at the server's level, where it would refuse the
    # refusal's own error document too, which the server reaches by an
    # internal redirect under the same request target.
    map \$request_uri \$registry_other_spelling {
        default 0;
        "~$fe_other_spelling" 1;
    }

    # What a program reads of a request, as lighttpd gives it: PATH_INFO
    # the decoded path, REQUEST_URI the target as sent (the programs refuse
    # another spelling of their path by it), the settings with every
    # request (fcgiwrap's CGI processes have no other environment).
    fastcgi_param GATEWAY_INTERFACE CGI/1.1;
    fastcgi_param SERVER_SOFTWARE nginx;
    fastcgi_param SERVER_PROTOCOL \$server_protocol;
    fastcgi_param SERVER_NAME \$server_name;
    fastcgi_param SERVER_ADDR \$server_addr;
    fastcgi_param SERVER_PORT \$server_port;
    fastcgi_param REMOTE_ADDR \$remote_addr;
    fastcgi_param REMOTE_PORT \$remote_port;
    fastcgi_param HTTPS \$https if_not_empty;
    fastcgi_param REQUEST_METHOD \$request_method;
    fastcgi_param REQUEST_URI \$request_uri;
    fastcgi_param QUERY_STRING \$args;
    fastcgi_param CONTENT_TYPE \$content_type if_not_empty;
    fastcgi_param CONTENT_LENGTH \$content_length if_not_empty;
    fastcgi_param SCRIPT_NAME /cgi-bin/\$registry_program;
    fastcgi_param SCRIPT_FILENAME "$cgi_dir/\$registry_program";
    fastcgi_param PATH_INFO \$uri;
    fastcgi_param REMOTE_USER $user_param if_not_empty;
    # Request headers of these names are not passed on; in token mode a
    # bearer token is.
    fastcgi_param HTTP_AUTHORIZATION $authorization_param;
    fastcgi_param HTTP_PROXY "";
    fastcgi_param REGISTRY_STORAGE_ROOT "$root";
    fastcgi_param REGISTRY_X_SENDFILE $x_sendfile;
    fastcgi_param REGISTRY_AUTH_REALM "$realm";$access_env
    # Replies stream to the client, never through a temporary file.
    fastcgi_max_temp_file_size 0;
    # The server's line replaces the programs' own, so it is sent once; a
    # file path is never a client's business.
    fastcgi_hide_header X-Content-Type-Options;
    fastcgi_hide_header X-Sendfile;

    server {
        $listen$tls
        root "$run_dir/htdocs";
        add_header X-Content-Type-Options nosniff always;$server_auth

        location / {
            if (\$registry_other_spelling) {
                return 400;
            }
            return 404;
        }$accel_location
$error_pages
$locations
    }
}
CONF
mv "$conf.tmp" "$conf"
