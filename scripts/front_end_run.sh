#!/bin/sh
# Runs a web server with a configuration written by lighttpd_conf.sh,
# nginx_conf.sh or apache_conf.sh, in the foreground until it exits or this
# script is told to stop (INT, TERM), and with it whatever its configuration
# talks to: the resident programs or fcgiwrap that the generator listed in
# the run directory (the directory of CONF). lighttpd starts and keeps its
# programs itself.
#
# Usage: front_end_run.sh lighttpd|nginx|apache CONF
#
# Each listed socket gets a supervising loop: spawn-fcgi binds the socket
# and becomes the program (or fcgiwrap), and when that exits, for whatever
# reason, the loop starts it again a second later. The programs get the
# settings of backend.env and nothing else of this environment. Stopping
# the loop stops its program (the programs ask the kernel for a TERM when
# their parent goes), and stopping this script stops the loops and the
# server.
set -eu

die() { echo "front_end_run.sh: $*" >&2; exit 2; }

[ $# -eq 2 ] || die "usage: front_end_run.sh lighttpd|nginx|apache CONF"
server=$1 conf=$2
run_dir=$(cd "$(dirname "$conf")" && pwd)
PATH=$PATH:/usr/sbin:/sbin

case $server in
    lighttpd) exec lighttpd -D -f "$conf" ;;
    nginx|apache) ;;
    *) die "unknown server: $server (lighttpd, nginx or apache)" ;;
esac

loops=
server_pid=
stop() {
    trap - INT TERM EXIT
    # A loop's program first (fcgiwrap does not go with its parent), then
    # the loop, before it can start the program again.
    for loop in $loops; do
        pkill -TERM -P "$loop" 2>/dev/null || true
        kill "$loop" 2>/dev/null || true
    done
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# The programs' environment: the settings, a plain PATH, and the request to
# die with their parent (the loop).
set -- env -i PATH=/usr/bin:/bin REGISTRY_FASTCGI_EXIT_WITH_PARENT=1
while IFS= read -r line; do
    set -- "$@" "$line"
done < "$run_dir/backend.env"

# The user the server's workers connect to the sockets as, when it is not
# this one (Apache started as root). The programs run as that user too, as
# the ones Apache runs as CGI (uploads) do: both write the same store, and
# Apache's workers open the blob files they hand over.
socket_user=
[ ! -f "$run_dir/socket.user" ] || socket_user=$(cat "$run_dir/socket.user")

tab=$(printf '\t')
while IFS="$tab" read -r socket program; do
    # fcgiwrap starts a program per request, which gets the settings from
    # the server with the request.
    command=$program
    [ "$program" != fcgiwrap ] || command=/usr/sbin/fcgiwrap
    owner=
    [ -z "$socket_user" ] || owner="-U $socket_user -u $socket_user -g $(id -gn "$socket_user")"
    (
        while :; do
            # shellcheck disable=SC2086
            "$@" /usr/bin/spawn-fcgi -n -s "$socket" -M 0600 $owner -- $command \
                >>"$run_dir/programs.log" 2>&1 || true
            sleep 1
        done
    ) &
    loops="$loops $!"
done < "$run_dir/backends"

# The server starts once every socket is there, so that its first requests
# find them.
for _ in $(seq 1 500); do
    ready=1
    while IFS="$tab" read -r socket _; do
        [ -S "$socket" ] || ready=0
    done < "$run_dir/backends"
    [ "$ready" = 0 ] || break
    sleep 0.01
done

if [ "$server" = nginx ]; then
    nginx -e "$run_dir/error.log" -c "$conf" &
else
    apache2 -f "$conf" -DFOREGROUND &
fi
server_pid=$!
status=0
wait "$server_pid" || status=$?
server_pid=
exit "$status"
