# What the benchmark scripts share (sourced by scripts/bench.sh,
# bench_scale.sh, bench_gc.sh and bench_mirror.sh, never run): their
# messages, the load check, the scratch directory and the servers they
# start and stop, the image they push, and docker-registry's one
# configuration, so that they compare the peer under the same settings.
#
# The sourcing script sets bench_name (the prefix of its messages) and
# top (the source tree) first. Every server is started on 127.0.0.1 only;
# its PID goes to pids, which the exit trap of bench_workdir kills.

die() { echo "$bench_name: $*" >&2; exit 1; }
say() { echo "$bench_name: $*" >&2; }

# The one-minute load average, read before anything of ours runs, into
# load; busy is 1 above a third of a core, when something else competes
# for the CPU and the figures say little.
bench_load_check() {
    load=$(cut -d' ' -f1 /proc/loadavg)
    busy=$(awk -v l="$load" 'BEGIN { print (l > 0.33) ? 1 : 0 }')
    [ "$busy" = 0 ] || say "WARNING: load average $load before the run; the machine is busy and the figures will say little"
}

# Makes the scratch directory work (PREFIX.XXXXXX below WORK_DIR, TMPDIR
# or /tmp) and the exit trap that stops every server in pids and removes it.
bench_workdir() { # prefix
    work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/$1.XXXXXX")
    pids=()
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}
bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

# A loopback port nothing listens on.
free_port() {
    local p
    for _ in $(seq 1 100); do
        p=$((20000 + RANDOM % 20000))
        if [ -z "$(ss -Htln "sport = :$p")" ]; then
            echo "$p"
            return
        fi
    done
    die "no free port found"
}
# Waits until URL answers with any HTTP status.
await() {
    for _ in $(seq 1 100); do
        if curl -s -o /dev/null "$1"; then return 0; fi
        sleep 0.1
    done
    die "no server answered at $1"
}

# lighttpd as scripts/lighttpd_conf.sh configures it, its run directory
# $work/NAME. ROUTES_FILE and the other settings of lighttpd_conf.sh come
# from the environment.
start_lighttpd() { # name port cgi_dir storage_root [cgi|fastcgi]
    mkdir -p "$work/$1"
    "$top/scripts/lighttpd_conf.sh" "$work/$1/lighttpd.conf" "$2" "$4" "$3" "${5:-cgi}"
    lighttpd -D -f "$work/$1/lighttpd.conf" &
    pids+=($!)
}

# docker-registry's configuration, one for every benchmark: no access log,
# the in-memory blob descriptor cache, deletes on.
peer_config() { # file root addr
    cat > "$1" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  cache:
    blobdescriptor: inmemory
  filesystem:
    rootdirectory: $2
  delete:
    enabled: true
http:
  addr: $3
YML
}

# Debian's docker-registry on a free port with its own root
# ($work/peer-root); sets peer (its URL) and peer_port once it answers.
start_peer() {
    peer_port=$(free_port)
    mkdir -p "$work/peer-root"
    peer_config "$work/peer.yml" "$work/peer-root" "127.0.0.1:$peer_port"
    docker-registry serve "$work/peer.yml" > "$work/peer.log" 2>&1 &
    pids+=($!)
    peer=http://127.0.0.1:$peer_port
    await "$peer/v2/"
}

# ---------------------------------------------------------------- the image
# One config blob, one 1 KiB layer and a manifest naming both: the same
# bytes go to every registry. Call bench_image once the scratch directory
# is there.
mt=application/vnd.oci.image.manifest.v1+json
bench_image() {
    printf '{}' > "$work/config.json"
    head -c 1024 /dev/urandom > "$work/layer.bin"
    config_digest=sha256:$(sha256sum "$work/config.json" | cut -d' ' -f1)
    layer_digest=sha256:$(sha256sum "$work/layer.bin" | cut -d' ' -f1)
    manifest_json > "$work/manifest.json"
}
manifest_json() { # [annotation value]
    printf '{"schemaVersion":2,"mediaType":"%s",' "$mt"
    printf '"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":2},' "$config_digest"
    printf '"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":1024}]' "$layer_digest"
    [ $# -gt 0 ] && printf ',"annotations":{"bench":"%s"}' "$1"
    printf '}'
}

# Pushes the blobs (POST for an upload, then PUT with the digest: the
# protocol's two-step monolithic upload) and the manifest as REPOSITORY:latest.
# A blob that is refused is let pass here; the manifest must be stored.
push_image() { # base_url repository
    local f d loc sep code
    for f in config.json layer.bin; do
        d=sha256:$(sha256sum "$work/$f" | cut -d' ' -f1)
        # lighttpd answers a POST without a length 411.
        loc=$(curl -s -o /dev/null -D - -X POST -H 'Content-Length: 0' "$1/v2/$2/blobs/uploads/" |
              awk 'tolower($1) == "location:" { sub(/\r$/, "", $2); print $2 }')
        [ -n "$loc" ] || continue
        case $loc in /*) loc=$1$loc ;; esac
        case $loc in *\?*) sep='&' ;; *) sep='?' ;; esac
        curl -s -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' \
            --data-binary "@$work/$f" "$loc${sep}digest=$d" || true
    done
    code=$(curl -s -o "$work/put.out" -w '%{http_code}' -X PUT -H "Content-Type: $mt" \
        --data-binary "@$work/manifest.json" "$1/v2/$2/manifests/latest")
    [ "$code" = 201 ] || die "manifest push to $1 answered $code: $(cat "$work/put.out")"
}
