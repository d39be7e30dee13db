#!/bin/bash
# Growth figures: what the listings and a manifest GET cost as the store
# grows, ours (the programs resident under FastCGI behind lighttpd) beside
# Debian's docker-registry on the same content, in one run, with ratios.
#
#   tag list at each size in TAGS, one repository: the whole list, a page
#     of 100
#   catalog of each size in SIZES: the first page of 100, a page of 100
#     after the name 1/250 of the catalog before its end (the 49,800th of
#     50,000), and for sizes up to WALK_MAX the whole catalog walked by its
#     Link pages of 100
#   manifest GET by tag at each count of CONNS connections: requests/s,
#     non-2xx or failed requests, p99; the trivial static FastCGI responder
#     (bench/trivial_fcgi.cpp) behind the same lighttpd as the floor
#
# Each listing figure is the median of three requests, in milliseconds. The
# stores are made once through the API (one image, one tag) and then grown
# by copying the repository directory, hard-linked, under new names (and
# the tag directory under new tags), in both registries alike: what is
# measured is the reading, not the making. The catalog's names are
# g<group>/r<number>, a thousand to a group.
#
# Usage: scripts/bench_scale.sh [--smoke]
#   --smoke   tiny sizes and one-second runs: checks that the benchmark
#             still runs (ctest BenchScale.Smoke), measures nothing
# Environment:
#   BUILD_DIR    build directory (default build/bench, Release, no tests)
#   CGI_DIR      the registry's programs (default: built into BUILD_DIR)
#   TRIVIAL_DIR  directory of trivial_fcgi (default: built into BUILD_DIR);
#                the floor is left out when it holds none
#   SIZES        catalog sizes (default "1000 10000 50000")
#   TAGS         sizes of the tag-list repository (default "1000 10000 50000")
#   WALK_MAX     largest catalog walked whole (default 10000)
#   CONNS        connection counts of the GET runs (default "1 16 64 256")
#   DURATION     seconds per GET run (default 5)
#   ROUNDS       runs of each GET point (default 2)
#   PEER         0: leave docker-registry out (default: in when installed)
#   WORK_DIR     parent of the scratch directory (default: TMPDIR or /tmp)
# Every server is started here, on 127.0.0.1 only, and stopped by its PID on
# exit; the scratch directory goes with them. The figures go to standard
# output as a Markdown document; progress goes to standard error.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
PATH=$PATH:/usr/sbin:/sbin
smoke=0
case "${1:-}" in
    --smoke) smoke=1 ;;
    "") ;;
    *) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac
if [ "$smoke" = 1 ]; then
    sizes=${SIZES:-"20 60"}
    tags=${TAGS:-"10 30"}
    walk_max=${WALK_MAX:-60}
    conns=${CONNS:-"1 4"}
    duration=${DURATION:-1}
    rounds=${ROUNDS:-1}
    page=7
else
    sizes=${SIZES:-"1000 10000 50000"}
    tags=${TAGS:-"1000 10000 50000"}
    walk_max=${WALK_MAX:-10000}
    conns=${CONNS:-"1 16 64 256"}
    duration=${DURATION:-5}
    rounds=${ROUNDS:-2}
    page=100
fi

bench_name=bench_scale
# shellcheck source=scripts/bench_lib.sh
. "$top/scripts/bench_lib.sh"
for tool in lighttpd curl sha256sum ss python3; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool missing (run scripts/setup.sh bench as root)"
done
have_wrk=1
command -v wrk >/dev/null 2>&1 || have_wrk=0
[ "$have_wrk" = 1 ] || [ "$smoke" = 1 ] || die "wrk missing (run scripts/setup.sh bench as root)"
peer_on=${PEER:-1}
if [ "$peer_on" = 1 ] && ! command -v docker-registry >/dev/null 2>&1; then
    [ "$smoke" = 1 ] || die "docker-registry missing (run scripts/setup.sh bench as root, or PEER=0)"
    peer_on=0
fi

# ---------------------------------------------------------------- programs
build=${BUILD_DIR:-$top/build/bench}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
if [ -z "${CGI_DIR:-}" ]; then
    say "building into $build"
    mkdir -p "$build"
    { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREG_BUILD_TESTS=OFF &&
      cmake --build "$build" -j 2 --target cgi_programs trivial_fcgi; } > "$build/bench-scale-build.log" 2>&1 ||
        die "build failed (log: $build/bench-scale-build.log)"
    CGI_DIR=$build/cgi-bin
    TRIVIAL_DIR=${TRIVIAL_DIR:-$build/bench/fcgi-bin}
fi
cgi_dir=$CGI_DIR
trivial_dir=${TRIVIAL_DIR:-}
[ -x "$cgi_dir/v2_manifest" ] || die "$cgi_dir/v2_manifest missing"
[ -n "$trivial_dir" ] && [ ! -x "$trivial_dir/trivial_fcgi" ] && trivial_dir=

bench_load_check
bench_workdir regscale

# ---------------------------------------------------------------- servers
ours_port=$(free_port)
mkdir -p "$work/ours-root"
start_lighttpd ours "$ours_port" "$cgi_dir" "$work/ours-root" fastcgi
ours=http://127.0.0.1:$ours_port
await "$ours/v2/"

floor=
if [ -n "$trivial_dir" ]; then
    # The floor answers every path under /v2/ with its fixed reply.
    printf '/v2/<path>    trivial_fcgi    any\n' > "$work/trivial.def"
    floor_port=$(free_port)
    ROUTES_FILE=$work/trivial.def start_lighttpd floor "$floor_port" "$trivial_dir" "$work/ours-root" fastcgi
    floor=http://127.0.0.1:$floor_port
    await "$floor/v2/"
fi

peer=
if [ "$peer_on" = 1 ]; then
    start_peer
fi

# ---------------------------------------------------------------- content
bench_image

# The directory of a repository below a registry's root, wherever the
# registry keeps its repositories.
repo_dir_of() { # root repository
    local d
    d=$(find "$1" -type d -path "*/repositories/$2" -prune -print -quit)
    [ -n "$d" ] || die "repository $2 not found below $1"
    echo "$d"
}

# Copies the repository directory src under the catalog names from..to-1
# (hard links: the copies share the files), and the tag "latest" of a
# repository under the tags t1..t<count-1>.
grow_catalog() { # src_dir from to
    python3 - "$1" "$2" "$3" <<'PY'
import os, shutil, sys
src, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = src[: src.rindex("/repositories/") + len("/repositories/")]
for i in range(lo, hi):
    dst = base + "g%02d/r%05d" % (i // 1000, i)
    if not os.path.exists(dst):
        shutil.copytree(src, dst, symlinks=True, copy_function=os.link)
PY
}
grow_tags() { # tags_dir count
    python3 - "$1" "$2" <<'PY'
import os, shutil, sys
tags, count = sys.argv[1], int(sys.argv[2])
for i in range(1, count):
    dst = os.path.join(tags, "t%05d" % i)
    if not os.path.exists(dst):
        shutil.copytree(os.path.join(tags, "latest"), dst, copy_function=shutil.copy2)
PY
}
catalog_name() { printf 'g%02d/r%05d' $(($1 / 1000)) "$1"; }

say "pushing the images"
registries=(ours)
urls=("$ours")
roots=("$work/ours-root")
if [ -n "$peer" ]; then
    registries+=(peer)
    urls+=("$peer")
    roots+=("$work/peer-root")
fi
src_dirs=()
tag_dirs=()
for i in "${!registries[@]}"; do
    push_image "${urls[$i]}" "$(catalog_name 0)"
    push_image "${urls[$i]}" tags/app
    src_dirs+=("$(repo_dir_of "${roots[$i]}" "$(catalog_name 0)")")
    tag_dirs+=("$(repo_dir_of "${roots[$i]}" tags/app)/_manifests/tags")
done

# ---------------------------------------------------------------- timing
# Milliseconds of one request, the median of three.
ms_of() { # url
    local t a b c
    for t in a b c; do
        printf -v "$t" '%s' "$(curl -s -o /dev/null -w '%{time_total}' "$1")"
    done
    printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | awk 'NR == 2 { printf "%.1f", $1 * 1000 }'
}
# Seconds to walk the whole catalog by its Link pages, and the names seen.
walk_catalog() { # base_url
    python3 - "$1" "$page" <<'PY'
import json, re, sys, time, urllib.request
base, n = sys.argv[1], sys.argv[2]
url, names, start = base + "/v2/_catalog?n=" + n, 0, time.monotonic()
while url:
    with urllib.request.urlopen(url) as r:
        names += len(json.load(r)["repositories"])
        link = r.headers.get("Link")
    m = re.match(r"<([^>]*)>", link or "")
    url = (m.group(1) if m.group(1).startswith("http") else base + m.group(1)) if m else None
print("%.2f %d" % (time.monotonic() - start, names))
PY
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

declare -A fig
# ---- tag list
for size in $tags; do
    say "tags: growing to $size"
    for i in "${!registries[@]}"; do
        r=${registries[$i]}
        grow_tags "${tag_dirs[$i]}" "$size"
        fig[$r.tags_all.$size]=$(ms_of "${urls[$i]}/v2/tags/app/tags/list")
        fig[$r.tags_page.$size]=$(ms_of "${urls[$i]}/v2/tags/app/tags/list?n=$page&last=$(printf 't%05d' $((size / 2)))")
        count=$(curl -s "${urls[$i]}/v2/tags/app/tags/list" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["tags"]))')
        [ "$count" = "$size" ] || die "$r lists $count tags of $size"
    done
done

# ---- catalog, size by size
have=1
for size in $sizes; do
    say "catalog: growing to $size"
    # The tag-list repository sorts after every g-name; it counts too.
    for i in "${!registries[@]}"; do
        grow_catalog "${src_dirs[$i]}" "$have" "$size"
    done
    have=$size
    near_end=$(catalog_name $((size - size / 250 - 1)))
    for i in "${!registries[@]}"; do
        r=${registries[$i]}
        fig[$r.cat_first.$size]=$(ms_of "${urls[$i]}/v2/_catalog?n=$page")
        fig[$r.cat_end.$size]=$(ms_of "${urls[$i]}/v2/_catalog?n=$page&last=$near_end")
        if [ "$size" -le "$walk_max" ]; then
            read -r secs names < <(walk_catalog "${urls[$i]}")
            [ "$names" = $((size + 1)) ] || die "$r: the catalog walk saw $names names of $((size + 1))"
            fig[$r.walk.$size]=$secs
        else
            fig[$r.walk.$size]=-
        fi
    done
done

# ---- manifest GET
get_url_path=/v2/$(catalog_name 0)/manifests/latest
run_get() { # key url connections
    if [ "$have_wrk" = 0 ]; then
        fig[$1]="- - -"
        return
    fi
    local threads=$(($3 < 2 ? $3 : 2))
    wrk -t"$threads" -c"$3" -d"${duration}s" --latency -H "Accept: $mt" "$2" > "$work/wrk.out" 2>&1 ||
        die "wrk $1 failed: $(cat "$work/wrk.out")"
    awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return -1 }
        /^Requests\/sec:/ { rps = $2 }
        $1 == "99%" { p99 = ms($2) }
        /Non-2xx or 3xx responses:/ { errors += $NF }
        /Socket errors:/ { for (i = 4; i <= NF; i += 2) { v = $i; sub(",", "", v); errors += v } }
        END { printf "%.0f %d %.2f\n", rps, errors, p99 }' "$work/wrk.out" > "$work/get.fig"
    fig[$1]=$(cat "$work/get.fig")
}
# Every point ROUNDS times, the servers in turn within a round, so that a
# change of the machine's load shows as a difference between rounds.
for round in $(seq 1 "$rounds"); do
    for c in $conns; do
        say "manifest GET, $c connections, round $round"
        for i in "${!registries[@]}"; do
            run_get "${registries[$i]}.get.$c.$round" "${urls[$i]}$get_url_path" "$c"
        done
        [ -z "$floor" ] || run_get "floor.get.$c.$round" "$floor$get_url_path" "$c"
    done
done

# ---------------------------------------------------------------- report
f() { local v=${fig[$1]:-}; echo "${v:--}"; }
field() { local v=${fig[$1]:-}; [ -n "$v" ] && echo "$v" | awk -v k="$2" '{ print $k }' || echo -; }
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "# Growth benchmark ($(date -u +%Y-%m-%d), commit $commit)"
echo
echo "Ours: the programs resident under FastCGI behind lighttpd; peer: $( [ -n "$peer" ] && echo "Debian's docker-registry $(dpkg-query -W -f='${Version}' docker-registry 2>/dev/null || true)" || echo "not run")."
echo "Load average before the run: $load ($(nproc) cores). Listing figures: milliseconds, median of three requests;"
echo "ratio = ours / peer (below 1: ours is faster)."
echo
echo "| Work | ours | peer | ratio |"
echo "|---|---|---|---|"
row() { echo "| $1 | $2 | $3 | $(ratio "$2" "$3") |"; }
for size in $tags; do
    row "full tag list, $size tags (ms)" "$(f ours.tags_all.$size)" "$(f peer.tags_all.$size)"
    row "tag list page n=$page after the middle, $size tags (ms)" "$(f ours.tags_page.$size)" "$(f peer.tags_page.$size)"
done
for size in $sizes; do
    row "catalog first page n=$page, $size repositories (ms)" "$(f ours.cat_first.$size)" "$(f peer.cat_first.$size)"
    row "catalog page near the end, $size (ms)" "$(f ours.cat_end.$size)" "$(f peer.cat_end.$size)"
    [ "$size" -gt "$walk_max" ] ||
        row "whole catalog of $size by Link pages of $page (s)" "$(f ours.walk.$size)" "$(f peer.walk.$size)"
done
echo
echo "Manifest GET by tag (wrk, ${duration} s a run): requests/s, failed or non-2xx requests, p99 in ms;"
echo "floor: the trivial static FastCGI responder behind the same lighttpd."
echo
echo "| Connections | round | ours req/s | errors | p99 | peer req/s | errors | p99 | floor req/s | ours / peer | ours / floor |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for c in $conns; do
    for round in $(seq 1 "$rounds"); do
        k=get.$c.$round
        o=$(field "ours.$k" 1)
        p=$(field "peer.$k" 1)
        fl=$(field "floor.$k" 1)
        echo "| $c | $round | $o | $(field "ours.$k" 2) | $(field "ours.$k" 3) | $p | $(field "peer.$k" 2) | $(field "peer.$k" 3) | $fl | $(ratio "$o" "$p") | $(ratio "$o" "$fl") |"
    done
done
