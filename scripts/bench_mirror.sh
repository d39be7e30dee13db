#!/bin/bash
# Pull times through the pull-through cache against pulling straight from
# upstream, in one run: Debian's docker-registry on 127.0.0.1 holds three
# images of one large layer each (basic authentication, as an upstream
# would ask), the registry behind lighttpd under FastCGI mirrors them.
# First CLIENTS concurrent GETs of one uncached layer: their time, and how
# often upstream served the layer (its access log), which should be once.
# Then skopeo pulls an image cold (nothing cached), warm (all cached) and
# straight from upstream, each point twice (another image per cold pull).
#
# Usage: scripts/bench_mirror.sh
#   LAYER_MIB  the large layer's size in MiB (default 300)
#   CLIENTS    concurrent pulls of the uncached layer (default 10)
#   BUILD_DIR  build directory (default build/bench)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/bench}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
layer_mib=${LAYER_MIB:-300}
clients=${CLIENTS:-10}
PATH=$PATH:/usr/sbin:/sbin

bench_name=bench_mirror
# shellcheck source=scripts/bench_lib.sh
. "$top/scripts/bench_lib.sh"
for tool in cmake lighttpd curl skopeo htpasswd docker-registry sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool missing (run scripts/setup.sh test bench as root)"
done

echo "bench_mirror: building into $build" >&2
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREG_BUILD_TESTS=OFF &&
       cmake --build "$build" -j 2 --target cgi_programs; } > "$build/bench-mirror-build.log" 2>&1; then
    tail -n 30 "$build/bench-mirror-build.log" >&2
    die "build failed (log: $build/bench-mirror-build.log)"
fi

bench_workdir bench_mirror
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# ---------------------------------------------------------------- upstream
up_port=$(free_port)
htpasswd -Bbn bench secret > "$work/htpasswd"
cat > "$work/upstream.yml" <<YML
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/upstream-root
auth:
  htpasswd:
    realm: upstream
    path: $work/htpasswd
http:
  addr: 127.0.0.1:$up_port
YML
docker-registry serve "$work/upstream.yml" > "$work/upstream.log" 2>&1 &
pids+=($!)
upstream=127.0.0.1:$up_port
await "http://$upstream/v2/"

# Three images, each with a layer of its own (library/big1..3): a layer the
# store already holds for another repository is served from there, not
# fetched again, so every cold pull and the concurrent misses need their own.
echo "bench_mirror: making three images with a $layer_mib MiB layer each" >&2
OCI_LAYOUT_LIB=1 . "$top/tests/e2e/make_oci_layout.sh"
echo '{"default":[{"type":"insecureAcceptAnything"}]}' > "$work/policy.json"
skopeo() { command skopeo --policy "$work/policy.json" "$@"; }
for n in 1 2 3; do
    mkdir -p "$work/image$n"
    oci_init "$work/image$n"
    read -r mdigest msize <<<"$(oci_make_image "$work/image$n" 1 linux amd64 $((layer_mib * 1048576)))"
    oci_write_index_json "$work/image$n" "$(oci_tagged v1 "$(oci_descriptor "$OCI_MANIFEST_TYPE" "$mdigest" "$msize")")"
    skopeo copy --quiet --dest-tls-verify=false --dest-creds bench:secret \
        "oci:$work/image$n:v1" "docker://$upstream/library/big$n:v1"
done
layer1=$(ls -S "$work/image1/blobs/sha256" | head -n 1)
layer3=$(ls -S "$work/image3/blobs/sha256" | head -n 1)

# ---------------------------------------------------------------- mirror
port=$(free_port)
mkdir -p "$work/run" "$work/store"
echo "$upstream bench:secret" > "$work/credentials"
entries=""
for p in cold1 cold2 many; do entries="$entries $p=http://$upstream/library"; done
cat > "$work/registry.conf" <<CONF
mirror = $entries
mirror_credentials = $work/credentials
CONF
REGISTRY_CONFIG=$work/registry.conf FASTCGI_PROCS=$((clients + 2)) \
    sh "$top/scripts/lighttpd_conf.sh" "$work/run/lighttpd.conf" "$port" "$work/store" "$build/cgi-bin" fastcgi
sh "$top/scripts/front_end_run.sh" lighttpd "$work/run/lighttpd.conf" > "$work/run/out.log" 2>&1 &
pids+=($!)
mirror=127.0.0.1:$port
await "http://$mirror/v2/"

pull() { # source [skopeo options] -> seconds
    local start src=$1
    shift
    rm -rf "$work/out"
    start=$(now)
    skopeo copy --quiet --src-tls-verify=false "$@" "$src" "oci:$work/out:v1"
    since "$start"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# ---------------------------------------------------------------- concurrent misses
before=$(grep -c "GET /v2/library/big3/blobs/sha256:$layer3" "$work/upstream.log" || true)
start=$(now)
cpids=()
for i in $(seq "$clients"); do
    curl -s -o "$work/many.$i" "http://$mirror/v2/many/big3/blobs/sha256:$layer3" &
    cpids+=($!)
done
for p in "${cpids[@]}"; do wait "$p"; done
took=$(since "$start")
after=$(grep -c "GET /v2/library/big3/blobs/sha256:$layer3" "$work/upstream.log" || true)
right=0
for i in $(seq "$clients"); do
    cmp -s "$work/many.$i" "$work/image3/blobs/sha256/$layer3" && right=$((right + 1))
done
echo "$clients concurrent GETs of the uncached $layer_mib MiB layer: ${took} s, $right right, upstream served it $((after - before)) time(s)"
printf '%-28s %10s %10s\n' "pull of a 1-layer image" "run 1 (s)" "run 2 (s)"
cold1=$(pull "docker://$mirror/cold1/big1:v1")
warm1=$(pull "docker://$mirror/cold1/big1:v1")
cold2=$(pull "docker://$mirror/cold2/big2:v1")
warm2=$(pull "docker://$mirror/cold2/big2:v1")
direct1=$(pull "docker://$upstream/library/big1:v1" --src-creds bench:secret)
direct2=$(pull "docker://$upstream/library/big1:v1" --src-creds bench:secret)
cmp -s "$work/out/blobs/sha256/$layer1" "$work/image1/blobs/sha256/$layer1" || die "the pulled layer differs"
printf '%-28s %10s %10s\n' "cold, through the mirror" "$cold1" "$cold2"
printf '%-28s %10s %10s\n' "warm, through the mirror" "$warm1" "$warm2"
printf '%-28s %10s %10s\n' "straight from upstream" "$direct1" "$direct2"
awk -v c="$cold1" -v d="$cold2" -v w="$warm1" -v x="$warm2" -v u="$direct1" -v v="$direct2" \
    'BEGIN { printf "cold/upstream %.2fx, warm/upstream %.2fx (means of both runs)\n", (c + d) / (u + v), (w + x) / (u + v) }'

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
