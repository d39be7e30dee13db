#!/bin/bash
# Garbage collection beside Debian's docker-registry: time and peak memory
# of `registry-admin gc` (online, safe beside clients) and of the peer's
# offline `docker-registry garbage-collect` on the same content.
#
# For each size N, `gc_bench --pair` fills a store of ours and a store in
# the peer's filesystem layout with N blobs: half named by tagged image
# manifests (a config and 99 layers each), half held by a repository and
# named by nothing, spread over REPOS repositories. Each run collects fresh
# copies of both stores (the disk's caches flushed first by sync), ours
# with --grace 0 so that the unnamed half goes, and checks what each left.
# Wall time and peak RSS come from /usr/bin/time -v; the load average is
# read before each run. ratio = ours / peer (below 1: ours is faster).
#
# Usage: scripts/bench_gc.sh [N ...]     (default: 10000 100000)
# Environment:
#   BUILD_DIR   build directory (default build/bench, Release, no tests)
#   BUILD       0: use what BUILD_DIR holds, build nothing
#   ADMIN       registry-admin to time (default: built into BUILD_DIR)
#   BEFORE      another registry-admin (an older build) timed on the same
#               copies as well, for a before/after column
#   REPOS       repositories (default 10)
#   RUNS        runs per size (default 2)
#   PEER        0: leave docker-registry out (default: in when installed)
#   WORK_DIR    parent of the scratch directory (default: TMPDIR or /tmp)
# 100,000 blobs take about 400 MB per store copy and some minutes to fill;
# progress goes to standard error, the figures as Markdown to standard output.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
sizes=${*:-"10000 100000"}
repos=${REPOS:-10}
runs=${RUNS:-2}
bench_name=bench_gc
. "$top/scripts/bench_lib.sh"
for n in $sizes; do
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] || die "not a number of blobs: $n"
done
[ -x /usr/bin/time ] || die "/usr/bin/time missing (run scripts/setup.sh bench as root)"
peer_on=${PEER:-1}
if [ "$peer_on" = 1 ] && ! command -v docker-registry >/dev/null 2>&1; then
    [ -z "${PEER:-}" ] || die "docker-registry missing (run scripts/setup.sh bench as root, or PEER=0)"
    say "docker-registry missing: ours only"
    peer_on=0
fi

build=${BUILD_DIR:-$top/build/bench}
if [ "${BUILD:-1}" != 0 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        say "configuring $build (Release)"
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
    fi
    say "building registry-admin and gc_bench"
    cmake --build "$build" -j2 --target registry-admin gc_bench >&2
fi
admin=${ADMIN:-$build/bin/registry-admin}
fill=$build/bench/gc_bench
[ -x "$admin" ] || die "no registry-admin at $admin"
before=${BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || die "no registry-admin at $before"

work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/bench_gc.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# "<seconds> <peak KiB>" of a command, its output to $2.
timed() {
    local log=$1
    shift
    /usr/bin/time -v -o "$work/time.txt" "$@" > "$log" 2>&1 || die "failed: $* (see $log)"
    awk -F': ' '/Elapsed \(wall clock\)/ {
                    n = split($2, p, ":"); s = 0
                    for (i = 1; i <= n; i++) s = s * 60 + p[i]
                    wall = s
                }
                /Maximum resident set size/ { rss = $2 }
                END { printf "%.2f %d\n", wall, rss }' "$work/time.txt"
}

count_files() { find "$1" -type f -name "$2" | wc -l; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

rows=()
for n in $sizes; do
    dir=$work/$n
    mkdir -p "$dir"
    say "filling $n blobs in $repos repositories"
    "$fill" --pair "$dir/ours0" "$dir/peer0" "$n" "$repos" > "$dir/fill.txt"
    unnamed=$(sed -n 's/^unnamed_blobs=//p' "$dir/fill.txt")
    peer_config "$dir/peer.yml" "$dir/peer" 127.0.0.1:0
    for run in $(seq 1 "$runs"); do
        load=$(cut -d' ' -f1 /proc/loadavg)
        tools=(ours)
        [ -z "$before" ] || tools+=(before)
        [ "$peer_on" != 1 ] || tools+=(peer)
        declare -A wall=() rss=()
        for tool in "${tools[@]}"; do
            rm -rf "$dir/ours" "$dir/peer"
            if [ "$tool" = peer ]; then
                cp -a "$dir/peer0" "$dir/peer"
            else
                cp -a "$dir/ours0" "$dir/ours"
            fi
            sync
            say "$n blobs, run $run: $tool"
            case $tool in
                ours) read -r w r < <(timed "$dir/ours.log" "$admin" --root "$dir/ours" gc --grace 0) ;;
                before) read -r w r < <(timed "$dir/before.log" "$before" --root "$dir/ours" gc --grace 0) ;;
                peer) read -r w r < <(timed "$dir/peer.log" docker-registry garbage-collect "$dir/peer.yml") ;;
            esac
            wall[$tool]=$w
            rss[$tool]=$r
            # What each left: the named half (and the peer's manifests, which
            # it stores as blobs).
            if [ "$tool" = peer ]; then
                left=$(count_files "$dir/peer/docker/registry/v2/blobs" data)
                manifests=$(sed -n 's/^manifests=//p' "$dir/fill.txt")
                [ "$left" -eq $((n - unnamed + manifests)) ] || die "peer left $left blobs of $n"
            else
                left=$(find "$dir/ours/blobs" -type f | wc -l)
                [ "$left" -eq $((n - unnamed)) ] || die "$tool left $left blobs of $n"
            fi
        done
        rows+=("| $n | $run | $load | ${wall[ours]} | ${rss[ours]} | ${wall[before]:--} | ${rss[before]:--} | ${wall[peer]:--} | ${rss[peer]:--} | $(ratio "${wall[ours]}" "${wall[peer]:-0}") | $(ratio "${rss[ours]}" "${rss[peer]:-0}") |")
        unset wall rss
    done
    rm -rf "$dir"
done

echo "gc of a store of N blobs, half of them named by no manifest ($repos repositories);"
echo "ours: registry-admin gc --grace 0; peer: docker-registry garbage-collect$( [ "$peer_on" = 1 ] && echo " ($(dpkg-query -W -f='${Version}' docker-registry 2>/dev/null || true))")."
echo
echo "| blobs | run | load | ours s | ours KiB | before s | before KiB | peer s | peer KiB | time ours/peer | RSS ours/peer |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
