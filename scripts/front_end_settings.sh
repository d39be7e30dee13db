# The settings every web server configuration of the registry takes, read
# and checked once for all of them: sourced by lighttpd_conf.sh,
# nginx_conf.sh and apache_conf.sh, which set "me" (their name in messages)
# first. After fe_read_settings the checked values are in htpasswd,
# anonymous_pull, realm, access, tls_cert, tls_key, x_sendfile and procs;
# the meaning of each is told in the generators' usage.
# shellcheck shell=sh

fe_nl='
'

fe_die() {
    echo "$me: $*" >&2
    exit 2
}

# fe_port PORT: a TCP port number.
fe_port() {
    case $1 in
        ''|*[!0-9]*) fe_die "port must be a number: $1" ;;
    esac
    [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || fe_die "port out of range: $1"
}

# fe_plain_path NAME PATH: an absolute path that can stand inside a quoted
# string of any of the servers' configuration languages and a shell word.
fe_plain_path() {
    case $2 in
        /*) ;;
        *) fe_die "$1 must be an absolute path: $2" ;;
    esac
    case $2 in
        *\"*|*\\*|*"$fe_nl"*) fe_die "$1 holds a quote, backslash or line end: $2" ;;
    esac
}

# fe_readable_file NAME PATH: a plain absolute path of a file this user can
# read (the server and the programs run as the same user, or read it while
# still root).
fe_readable_file() {
    fe_plain_path "$1" "$2"
    [ -f "$2" ] || fe_die "$1 is not a file: $2"
    [ -r "$2" ] || fe_die "$1 is not readable: $2"
}

# fe_mode MODE: cgi or fastcgi.
fe_mode() {
    case $1 in
        cgi|fastcgi) ;;
        *) fe_die "mode must be cgi or fastcgi: $1" ;;
    esac
}

fe_read_settings() {
    # Resident processes per program under FastCGI: one per core serves
    # reads in parallel without idle processes piling up.
    procs=${FASTCGI_PROCS:-2}
    case $procs in
        ''|*[!0-9]*|0) fe_die "FASTCGI_PROCS must be a positive number: $procs" ;;
    esac
    htpasswd=${HTPASSWD_FILE:-}
    anonymous_pull=${ANONYMOUS_PULL:-0}
    realm=${AUTH_REALM:-registry}
    access=${ACCESS_FILE:-}
    metrics_file=${METRICS_FILE:-}
    tls_cert=${TLS_CERT:-}
    tls_key=${TLS_KEY:-}
    [ -z "$htpasswd" ] || fe_readable_file HTPASSWD_FILE "$htpasswd"
    case $anonymous_pull in
        0|'') anonymous_pull=0 ;;
        1) [ -n "$htpasswd" ] || fe_die "ANONYMOUS_PULL=1 needs HTPASSWD_FILE (without it every request is anonymous)" ;;
        *) fe_die "ANONYMOUS_PULL must be 0 or 1: $anonymous_pull" ;;
    esac
    # The realm goes into a quoted WWW-Authenticate parameter.
    case $realm in
        ''|*[!\ -~]*|*\"*|*\\*) fe_die "AUTH_REALM must be printable ASCII without quotes or backslashes: $realm" ;;
    esac
    [ -z "$access" ] || fe_readable_file ACCESS_FILE "$access"
    if [ -n "$tls_cert" ] || [ -n "$tls_key" ]; then
        [ -n "$tls_cert" ] && [ -n "$tls_key" ] || fe_die "TLS_CERT and TLS_KEY go together"
        fe_readable_file TLS_CERT "$tls_cert"
        fe_readable_file TLS_KEY "$tls_key"
    fi
    # The largest upload body the server passes on (0: any size). The
    # configuration file's max_upload_size is meant to feed it once the
    # generators read that file; until then the environment gives it.
    upload_limit=${MAX_UPLOAD_SIZE:-0}
    case $upload_limit in
        ''|*[!0-9]*) fe_die "MAX_UPLOAD_SIZE must be a number of bytes: $upload_limit" ;;
    esac
    # X_SENDFILE=off leaves blob bodies to the programs (a front end without
    # X-Sendfile, or a test of that path).
    case ${X_SENDFILE:-on} in
        on) x_sendfile=1 ;;
        off) x_sendfile=0 ;;
        *) fe_die "X_SENDFILE must be on or off: $X_SENDFILE" ;;
    esac
}

# The anonymous-pull rule, for the servers that match it by regular
# expressions: a request passes without credentials when its method is GET
# or HEAD, its path is not the API root (which always asks, so that clients
# learn to send theirs: skopeo and podman, told there that none are needed,
# never send any and a push fails), and it carries no credentials, or the
# empty user and password ("Og==" is ":") that skopeo and podman send when
# they have none once the root has asked. Credentials sent with a read are
# checked, so that a wrong password never passes for anonymous.
fe_open_methods='^(GET|HEAD)$'
fe_api_root='^/v2/?$'
fe_no_credentials='^((?i:basic)[ \t]+Og==[ \t]*)?$'

# Another spelling of a path (its request target as sent, query included):
# a "." or ".." segment, a doubled slash, an encoded '/' or '.'. Rules put
# on a path prefix hold only if no other spelling of the same path reaches
# a program, so such a target is refused (400) instead of being folded
# onto another path after the rules have looked at it.
fe_other_spelling='^[^?]*(//|/\.\.?(/|\?|$)|%2[eEfF])'

# The operator's routes (health and metrics), as "livez|readyz|metrics":
# the paths outside /v2 of the routes table. Load balancers and scrapers
# reach them without the registry's credentials; the programs apply their
# own rule (metrics_allow). Needs routes_sh, set by every generator.
fe_open_paths() {
    /bin/sh "$routes_sh" list |
        awk -F '\t' '$1 !~ /^\/v2/ { printf "%s%s", sep, substr($1, 2); sep = "|" }'
}

# fe_body_limit PROGRAM: the largest request body, in bytes, that the
# server passes to a program's routes (0: any size), refused with 413
# before any of it is spooled where the length is declared. Uploads take
# any size (or upload_limit) and are streamed to the program; a manifest
# is at most 4 MiB and a token request's form 32 KiB, what the programs
# take; the other programs read no body.
fe_body_limit() {
    case $1 in
        v2_upload) echo "$upload_limit" ;;
        v2_manifest) echo 4194304 ;;
        v2_token) echo 32768 ;;
        *) echo 1024 ;;
    esac
}

# The server's own error replies, as the registry's error document, so that
# clients show what went wrong: the statuses a server answers by itself,
# each with the code of the programs' own reply of that kind and a message
# of its own, by which a reply shows that no program ran.
fe_error_statuses='400 404 411 413 414 416'
# fe_error_doc STATUS: the document, one line without its line feed.
fe_error_doc() {
    case $1 in
        400) set -- UNSUPPORTED "bad request" ;;
        401) set -- UNAUTHORIZED "authentication required" ;;
        404) set -- NAME_UNKNOWN "not found" ;;
        411) set -- SIZE_INVALID "Length Required" ;;
        413) set -- SIZE_INVALID "request body too large" ;;
        414) set -- NAME_INVALID "request target too long" ;;
        416) set -- SIZE_INVALID "requested range not satisfiable" ;;
        *) fe_die "no error document for $1" ;;
    esac
    printf '{"errors":[{"code":"%s","message":"%s"}]}' "$1" "$2"
}

# fe_error_files DIR PREFIX SUFFIX: one file of each document in DIR, named
# PREFIX<status>SUFFIX, for the servers that send a file.
fe_error_files() {
    mkdir -p "$1"
    for status in $fe_error_statuses 401; do
        fe_error_doc "$status" > "$1/$2$status$3.tmp"
        echo >> "$1/$2$status$3.tmp"
        mv "$1/$2$status$3.tmp" "$1/$2$status$3"
    done
}

# fe_backend_env FILE: the settings the programs take from their
# environment, one NAME=value a line, for front_end_run.sh to start the
# resident programs with.
fe_backend_env() {
    {
        echo "REGISTRY_STORAGE_ROOT=$root"
        echo "REGISTRY_X_SENDFILE=$x_sendfile"
        echo "REGISTRY_AUTH_REALM=$realm"
        [ -z "$access" ] || echo "REGISTRY_ACCESS_FILE=$access"
        [ -z "$metrics_file" ] || echo "REGISTRY_METRICS_FILE=$metrics_file"
        [ -z "${REGISTRY_CONFIG:-}" ] || echo "REGISTRY_CONFIG=$REGISTRY_CONFIG"
    } > "$1"
}
