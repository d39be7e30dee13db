#!/bin/sh
# Measures each web server in front of the programs, in both modes, with
# the configuration the generators write: a blob pushed (one PATCH, then
# the finishing PUT) and pulled, in MB/s, and how long a small POST to
# another repository waits while two large PATCHes are in progress (an
# upload must not hold up the rest). Prints one line per server and mode
# and run, and the load average before each.
#
# Usage: scripts/bench_front_ends.sh [SERVER:MODE...]
#   SERVER:MODE  lighttpd, nginx or apache and cgi or fastcgi (default:
#                every server in both modes)
#   BENCH_MB     the blob's size in MiB (default 1024)
#   RUNS         runs of each server and mode (default 2)
#   BUILD_DIR    build directory holding cgi-bin (default build/release)
#   FASTCGI_PROCS, and the other settings of the generators, as they take
#                them
set -eu
[ -z "${BENCH_TRACE:-}" ] || set -x

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/release}
cgi_dir=$(cd "$build/cgi-bin" && pwd) || { echo "bench_front_ends: no $build/cgi-bin (build first)" >&2; exit 2; }
mb=${BENCH_MB:-1024}
runs=${RUNS:-2}
PATH=$PATH:/usr/sbin:/sbin
combos=${*:-lighttpd:cgi lighttpd:fastcgi nginx:cgi nginx:fastcgi apache:cgi apache:fastcgi}

work=$(mktemp -d /tmp/bench_front_ends.XXXXXX)
chmod 711 "$work"
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

head -c $((mb << 20)) /dev/urandom > "$work/blob"
chmod 644 "$work/blob"
digest=sha256:$(sha256sum "$work/blob" | cut -c1-64)
bytes=$((mb << 20))

# start SERVER MODE PORT: the server on a fresh store, once it answers.
start() {
    run=$work/run.$1.$2
    root=$work/store.$1.$2
    rm -rf "$run" "$root"
    mkdir -p "$run" "$root"
    # Apache started as root serves as www-data, which writes the store.
    [ "$1" != apache ] || [ "$(id -u)" -ne 0 ] || chown www-data "$root"
    sh "$top/scripts/$1_conf.sh" "$run/$1.conf" "$3" "$root" "$cgi_dir" "$2"
    sh "$top/scripts/front_end_run.sh" "$1" "$run/$1.conf" > "$run/out.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 200); do
        curl -s -o /dev/null "http://127.0.0.1:$3/v2/" && return 0
        sleep 0.05
    done
    echo "bench_front_ends: $1 $2 does not answer: $(cat "$run/out.log" "$run/error.log" 2>/dev/null)" >&2
    exit 1
}

# upload_location PORT REPO: a new upload's path.
upload_location() {
    curl -s -D - -o /dev/null -X POST -H 'Content-Length: 0' "http://127.0.0.1:$1/v2/$2/blobs/uploads/" |
        tr -d '\r' | sed -n 's/^[Ll]ocation: //p'
}

# patch PORT LOCATION: the blob as one PATCH; prints the seconds it took.
patch() {
    curl -s -o /dev/null -w '%{time_total}' -X PATCH -H 'Expect:' -H 'Content-Type: application/octet-stream' \
        -T "$work/blob" "http://127.0.0.1:$1$2"
}

# with_query LOCATION QUERY
with_query() {
    case $1 in
        *\?*) echo "$1&$2" ;;
        *) echo "$1?$2" ;;
    esac
}

mbps() {
    awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }'
}

port=$((5400 + $$ % 500))
printf '%-9s %-8s %4s %12s %12s %10s %12s\n' server mode run "push MB/s" "pull MB/s" "POST idle" "POST busy"
for combo in $combos; do
    server=${combo%%:*} mode=${combo#*:}
    run_no=0
    while [ "$run_no" -lt "$runs" ]; do
        run_no=$((run_no + 1))
        port=$((port + 1))
        start "$server" "$mode" "$port"
        load=$(cut -d' ' -f1-3 /proc/loadavg)

        loc=$(upload_location "$port" bench/app)
        t_patch=$(patch "$port" "$loc")
        t_put=$(curl -s -o /dev/null -w '%{time_total}' -X PUT -H 'Content-Length: 0' \
            "http://127.0.0.1:$port$(with_query "$loc" "digest=$digest")")
        push=$(mbps "$(awk -v a="$t_patch" -v b="$t_put" 'BEGIN { print a + b }')")
        t_pull=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/v2/bench/app/blobs/$digest")
        pull=$(mbps "$t_pull")

        idle=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Length: 0' \
            "http://127.0.0.1:$port/v2/other/app/blobs/uploads/")
        # Two large PATCHes to other repositories, then small POSTs while
        # they run: the slowest answer counts.
        loc1=$(upload_location "$port" slow/one)
        loc2=$(upload_location "$port" slow/two)
        patch "$port" "$loc1" > /dev/null &
        p1=$!
        patch "$port" "$loc2" > /dev/null &
        p2=$!
        sleep 0.3
        busy=0
        for _ in 1 2 3; do
            t=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Length: 0' \
                "http://127.0.0.1:$port/v2/other/app/blobs/uploads/")
            busy=$(awk -v a="$busy" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
            sleep 0.2
        done
        wait "$p1" "$p2" || true
        printf '%-9s %-8s %4s %12s %12s %10.3f %12.3f   (load %s)\n' "$server" "$mode" "$run_no" "$push" "$pull" \
            "$idle" "$busy" "$load"
        stop_server
        rm -rf "$work/store.$server.$mode"
    done
done
