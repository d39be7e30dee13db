#!/bin/sh
# Installs what the registry needs on Debian 12, by role (run as root):
#
#   scripts/setup.sh [--check] [serve|nginx|apache|clients|test|bench]...
#                                                        (default: serve)
#
#   serve  building and serving: compiler, cmake, lighttpd with its TLS
#          module, the FastCGI library and spawner, and the static yyjson
#          described below
#   nginx  serve, plus nginx and fcgiwrap (scripts/serve.sh --server nginx)
#   apache serve, plus Apache 2.4 (scripts/serve.sh --server apache)
#   clients
#          the container clients of the end-to-end suites beyond skopeo and
#          podman: Debian 12's docker.io (the tests run their own daemon;
#          the packaged service is never started and is disabled) and
#          buildah, and oras, cosign and crane from Debian 13, described
#          below
#   test   serve, nginx, apache and clients, plus GoogleTest, the clients
#          of the end-to-end suites
#          (skopeo, podman), htpasswd and openssl for their credentials and
#          certificates, clang with libFuzzer (scripts/fuzz.sh), and the
#          GlusterFS server and FUSE client of scripts/scaleout_test.sh
#          (which starts its own glusterd; the package enables no service)
#   The web servers' packages would start their system services on port 80
#   when installed; scripts/serve.sh and the tests run their own instances,
#   so those services are never started and are disabled.
#   bench  serve, plus wrk, valgrind, openssl, GNU time, ss and Debian's
#          docker-registry (the peer of scripts/bench.sh, which starts its own
#          instance: the packaged service is never started and is disabled)
#
# --check installs nothing and needs no root: it names what is missing and
# exits 1, or exits 0 when everything the roles need is present. Either way a
# run is quick when nothing is missing: one dpkg query and a few file tests.
#
# yyjson: Debian 12 has none, and Debian 13 ships it only as a shared
# library, which a fully static CGI program cannot link. So Debian 13's
# source package is built here instead, as a static, position-independent
# library (the static programs and the dynamically linked tests link the same
# archive) below REG_YYJSON_PREFIX (default /opt/halvane/yyjson), where
# CMakeLists.txt looks for it. Its files come from the Debian 13 suite of the
# mirror this machine's apt sources already name; the suite's signed Release
# file vouches for its Sources index and the index for the tarballs. Delete
# the directory to have it built again.
#
# oras, cosign and crane: Debian 12 has none of them. oras and cosign are
# Debian 13's packages, unpacked (not installed: their dependencies are
# Debian 12's libc) into REG_CLIENTS_PREFIX/bin (default
# /opt/halvane/clients/bin), where the tests look for them. Debian 13 ships
# crane only as the source of golang-github-google-go-containerregistry-dev,
# so it is built here with Debian 13's Go and the Go sources that package
# depends on, all unpacked in a scratch directory. The packages come through
# an apt state of their own (sources, lists and cache in the scratch
# directory, never the machine's), from the Debian 13 suite of the same
# mirror, checked by apt against the Debian archive keyring. Delete the
# directory to have them fetched again.
set -eu

# libcurl4-openssl-dev: the HTTP client of the mirror's fetching program,
# the one program linked dynamically (libcurl4 at run time).
# lighttpd-modules-lua: mod_magnet, which puts the registry's header lines on
# the replies lighttpd refuses before parsing a request.
serve_pkgs="g++ cmake make pkg-config libssl-dev lighttpd lighttpd-mod-openssl lighttpd-modules-lua curl ca-certificates xz-utils libfcgi-dev spawn-fcgi libcurl4-openssl-dev"
# libgmock-dev: Debian's GTest CMake package refers to gmock's files too.
# apache2-utils: htpasswd, which writes the bcrypt password files that
# lighttpd's mod_authn_file reads.
# docker-registry: the upstream of the mirror's tests.
test_pkgs="docker-registry googletest libgtest-dev libgmock-dev skopeo podman apache2-utils openssl clang libfuzzer-14-dev libclang-rt-14-dev glusterfs-server glusterfs-client"
# nginx is Debian 12's full build (nginx-light is a name for it there): it
# has the FastCGI, basic authentication and TLS modules the generated
# configuration uses; fcgiwrap runs the programs as CGI behind it.
nginx_pkgs="nginx fcgiwrap"
# libapache2-mod-xsendfile: Apache sends blob files itself (X-Sendfile).
apache_pkgs="apache2 libapache2-mod-xsendfile"
# docker.io brings containerd and runc; buildah pushes with compression on
# the fly (chunked bodies).
clients_pkgs="docker.io buildah"
bench_pkgs="wrk valgrind openssl time iproute2 docker-registry"

prefix=${REG_YYJSON_PREFIX:-/opt/halvane/yyjson}
clients_prefix=${REG_CLIENTS_PREFIX:-/opt/halvane/clients}
suite=trixie
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The only revision built without its Debian tarball, which the mirrors do
# not all serve: its changes over upstream are packaging alone (the
# changelog: a new upstream version and the symbols file; the installed
# header is upstream's byte for byte). Any other revision must come with its
# Debian tarball, whose patches are then applied.
patchless_revision=0.10.0+ds-1

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
}
die() {
    echo "setup: $*" >&2
    exit 1
}

check=0
roles=
for arg in "$@"; do
    case $arg in
        --check) check=1 ;;
        serve|nginx|apache|clients|test|bench) roles="$roles $arg" ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; die "unknown role or option: $arg" ;;
    esac
done
roles=${roles# }
[ -n "$roles" ] || roles=serve

pkgs=$serve_pkgs
want_clients=0
for role in $roles; do
    case $role in
        nginx) pkgs="$pkgs $nginx_pkgs" ;;
        apache) pkgs="$pkgs $apache_pkgs" ;;
        clients) pkgs="$pkgs $clients_pkgs"; want_clients=1 ;;
        test) pkgs="$pkgs $nginx_pkgs $apache_pkgs $clients_pkgs $test_pkgs"; want_clients=1 ;;
        bench) pkgs="$pkgs $bench_pkgs" ;;
    esac
done

# The services a package would start: the packaged registry, the web servers
# and fcgiwrap's socket. None of them is ever wanted on this machine.
services_of() {
    case $1 in
        docker-registry) echo docker-registry ;;
        nginx) echo nginx ;;
        apache2) echo apache2 apache-htcacheclean ;;
        fcgiwrap) echo fcgiwrap.socket fcgiwrap ;;
        docker.io) echo docker.socket docker ;;
        containerd) echo containerd ;;
    esac
}
own_services="docker-registry|nginx|apache2|apache-htcacheclean|fcgiwrap|fcgiwrap.socket|docker|docker.socket|containerd"

missing_pkgs() {
    # One query for all of them; unknown names only go to standard error.
    # shellcheck disable=SC2086
    installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $pkgs 2>/dev/null |
                  awk '$1 == "ii" { printf "%s ", $2 }') "
    missing=
    for p in $pkgs; do
        case $installed in
            *" $p "*) ;;
            *) case " $missing " in *" $p "*) ;; *) missing="$missing $p" ;; esac ;;
        esac
    done
    echo "$missing"
}

yyjson_present() {
    [ -f "$prefix/lib/libyyjson.a" ] && [ -f "$prefix/include/yyjson.h" ] && [ -f "$prefix/SOURCE" ]
}

# The Debian 13 clients, when a role wants them.
clients_tools="oras cosign crane"
clients_present() {
    [ "$want_clients" -eq 1 ] || return 0
    [ -f "$clients_prefix/SOURCE" ] || return 1
    for tool in $clients_tools; do
        [ -x "$clients_prefix/bin/$tool" ] || return 1
    done
}

missing=$(missing_pkgs)
if [ -z "$missing" ] && yyjson_present && clients_present; then
    [ "$check" -eq 1 ] || echo "setup: all dependencies present ($(echo "$roles" | tr ' ' ,))"
    exit 0
fi
if [ "$check" -eq 1 ]; then
    [ -z "$missing" ] || echo "setup: missing packages:$missing" >&2
    yyjson_present || echo "setup: missing the static yyjson below $prefix" >&2
    clients_present || echo "setup: missing oras, cosign or crane below $clients_prefix" >&2
    echo "setup: run scripts/setup.sh $roles as root" >&2
    exit 1
fi
[ "$(id -u)" -eq 0 ] ||
    die "missing:$missing$(yyjson_present || echo " static yyjson")$(clients_present || echo " oras/cosign/crane"); run this as root"

# Everything below runs as root. Whatever it leaves behind on the way out
# (a temporary service policy, a scratch directory) goes in cleanup.
own_policy=
work=
cleanup() {
    [ -z "$own_policy" ] || rm -f /usr/sbin/policy-rc.d
    [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two runs at once (a test and a server started together) would race on
# apt's lock and on the yyjson prefix: the second waits for the first.
mkdir -p "$(dirname "$prefix")"
exec 9>"$(dirname "$prefix")/.setup.lock"
flock 9
missing=$(missing_pkgs)

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    # docker-registry's and the web servers' maintainer scripts start their
    # services on install (on all interfaces); the benchmark, serve.sh and
    # the tests run their own instances on loopback. A policy that forbids
    # those services alone keeps them from ever starting; a policy already
    # in place is left as it is.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        own_policy=1
        # shellcheck disable=SC2016
        printf '%s\n' '#!/bin/sh' \
            '# scripts/setup.sh, for the time of one install: none of these services.' \
            "case \"\${1%.service}\" in $own_services) exit 101 ;; esac" \
            'exit 0' > /usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
    fi
    apt-get update -qq || apt-get update
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
    if [ -n "$own_policy" ]; then
        rm -f /usr/sbin/policy-rc.d
        own_policy=
    fi
    # Not at boot either (systemd units and init script links alike), and
    # stopped should anything have started them.
    for p in $missing; do
        for service in $(services_of "$p"); do
            if [ -d /run/systemd/system ]; then
                systemctl disable --now "$service" >/dev/null 2>&1 || true
            else
                if command -v systemctl >/dev/null 2>&1; then
                    systemctl disable "$service" >/dev/null 2>&1 || true
                fi
                [ ! -x "/etc/init.d/$service" ] || "/etc/init.d/$service" stop >/dev/null 2>&1 || true
            fi
            update-rc.d "$service" disable >/dev/null 2>&1 || true
        done
    done
fi

# The first Debian archive URI of the apt sources (deb822 or one-line
# format); the mirror is never named in this script.
debian_mirror() {
    m=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
         awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
         grep -v -e security -e '-updates' | grep '/debian/*$' | head -n 1)
    if [ -z "$m" ]; then
        m=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
             awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' |
             grep -v security | grep '/debian/*$' | head -n 1)
    fi
    [ -n "$m" ] || die "no Debian mirror found in the apt sources"
    echo "${m%/}"
}

# fetch PATH FILE: PATH of the mirror into FILE; fails on any error.
fetch() {
    curl -fsSL --retry 3 -o "$2" "$mirror/$1" || die "cannot fetch $1 from the mirror"
}

# verify FILE SHA256 SIZE
verify() {
    [ "$(stat -c %s "$1")" = "$3" ] || die "$(basename "$1"): size differs from the index"
    echo "$2  $1" | sha256sum -c --quiet >/dev/null 2>&1 || die "$(basename "$1"): sha256 differs from the index"
}

# apply_debian_patches TARBALL SRCDIR: the quilt series of a Debian tarball,
# in order, as dpkg-source would apply it.
apply_debian_patches() {
    mkdir "$work/debian"
    tar -xf "$1" -C "$work/debian"
    series=$work/debian/debian/patches/series
    applied=
    if [ -f "$series" ]; then
        command -v patch >/dev/null 2>&1 || apt-get install -y -qq --no-install-recommends patch >&2
        # shellcheck disable=SC2094
        while read -r name level _; do
            case $name in ''|'#'*) continue ;; esac
            patch -d "$2" --batch --forward -s "${level:--p1}" < "$work/debian/debian/patches/$name" ||
                die "Debian patch $name does not apply"
            applied="$applied $name"
        done < "$series"
    fi
    echo "${applied:- none}"
}

build_yyjson() {
    mirror=$(debian_mirror)
    work=$(mktemp -d)
    echo "setup: building a static yyjson from Debian 13's source package into $prefix"

    fetch "dists/$suite/InRelease" "$work/InRelease"
    gpgv --keyring "$keyring" --output "$work/Release" "$work/InRelease" >"$work/gpgv.log" 2>&1 ||
        { cat "$work/gpgv.log" >&2; die "the signature of $suite's Release file does not verify"; }
    grep -qx "Codename: $suite" "$work/Release" || die "the Release file is not $suite's"
    # shellcheck disable=SC2046
    set -- $(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 }
                  s && $3 == "main/source/Sources.xz" { print $1, $2; exit }' "$work/Release")
    [ $# -eq 2 ] || die "the Release file lists no main/source/Sources.xz"
    fetch "dists/$suite/main/source/Sources.xz" "$work/Sources.xz"
    verify "$work/Sources.xz" "$1" "$2"

    xz -dc "$work/Sources.xz" | awk -v RS= '/(^|\n)Package: yyjson\n/ { print; exit }' > "$work/stanza"
    [ -s "$work/stanza" ] || die "$suite has no yyjson source package"
    version=$(sed -n 's/^Version: //p' "$work/stanza")
    dir=$(sed -n 's/^Directory: //p' "$work/stanza")
    awk '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s { print $1, $2, $3 }' "$work/stanza" > "$work/files"
    orig=$(awk '$3 ~ /\.orig\.tar\.[a-z0-9]+$/ { print; exit }' "$work/files")
    deb=$(awk '$3 ~ /\.debian\.tar\.[a-z0-9]+$/ { print; exit }' "$work/files")
    # The names become paths and URLs: nothing but a pool path and plain names.
    printf '%s\n' "$dir" | grep -Eqx 'pool/[a-z0-9][a-z0-9+./-]*' || die "unexpected Directory: $dir"
    [ -n "$orig" ] || die "yyjson $version lists no upstream tarball"
    printf '%s\n' "$orig" "$deb" | awk 'NF && $3 !~ /^[A-Za-z0-9][A-Za-z0-9.+~_-]*$/ { exit 1 }' ||
        die "unexpected file name in the yyjson stanza"

    # shellcheck disable=SC2086
    set -- $orig
    fetch "$dir/$3" "$work/$3"
    verify "$work/$3" "$1" "$2"
    orig_name=$3 orig_sha=$1
    mkdir "$work/src"
    tar -xf "$work/$3" -C "$work/src" --strip-components=1

    patches="none (the Debian tarball is not on the mirror; $patchless_revision carries none)"
    deb_note=
    if [ -n "$deb" ]; then
        # shellcheck disable=SC2086
        set -- $deb
        code=$(curl -sSL --retry 3 -o "$work/$3" -w '%{http_code}' "$mirror/$dir/$3") || code=000
        if [ "$code" = 200 ]; then
            verify "$work/$3" "$1" "$2"
            patches=$(apply_debian_patches "$work/$3" "$work/src")
            deb_note="$3 sha256 $1"
        elif [ "$code" = 404 ] && [ "$version" = "$patchless_revision" ]; then
            :
        else
            die "$3 (HTTP $code): yyjson $version is built only with its Debian patches"
        fi
    fi

    # The hardening Debian builds its packages with: the parser reads what
    # clients send.
    hardening="-fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2"
    rm -rf "$prefix.new"
    if ! { cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
                 -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="$hardening" \
                 -DCMAKE_INSTALL_PREFIX="$prefix" \
                 -DCMAKE_INSTALL_LIBDIR=lib &&
           cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" &&
           cmake --install "$work/build" --prefix "$prefix.new"; } >"$work/build.log" 2>&1; then
        tail -n 30 "$work/build.log" >&2
        die "building yyjson failed"
    fi
    {
        echo "yyjson $version, Debian 13 ($suite) source package, built by scripts/setup.sh"
        echo "upstream tarball: $orig_name sha256 $orig_sha"
        echo "Debian tarball: ${deb_note:-not on the mirror}"
        echo "Debian patches applied: $patches"
        echo "built: cmake Release, static, position-independent, $hardening, $(cc --version | head -n 1)"
    } > "$prefix.new/SOURCE"
    chmod -R a+rX "$prefix.new"
    # Swapped in whole, so a half-built prefix is never taken for a built one.
    rm -rf "$prefix.old"
    [ ! -e "$prefix" ] || mv "$prefix" "$prefix.old"
    mv "$prefix.new" "$prefix"
    rm -rf "$prefix.old"
}

# The apt options of a private state below $1 for the Debian 13 suite of the
# mirror: its own sources, lists, cache and (empty) dpkg status, so that
# nothing of the machine's apt changes and nothing of Debian 13 is installed.
trixie_apt() {
    mkdir -p "$1/lists/partial" "$1/archives/partial"
    : >"$1/status"
    echo "deb [signed-by=$keyring] $mirror $suite main" >"$1/sources.list"
    echo "-o Dir::State=$1 -o Dir::State::status=$1/status -o Dir::Cache=$1" \
         "-o Dir::Etc::SourceList=$1/sources.list -o Dir::Etc::SourceParts=$1/none" \
         "-o Dir::Etc::Preferences=$1/none -o Dir::Etc::PreferencesParts=$1/none" \
         "-o APT::Sandbox::User=root"
}

build_clients() {
    mirror=$(debian_mirror)
    [ -z "$work" ] || rm -rf "$work"
    work=$(mktemp -d)
    echo "setup: oras and cosign from Debian 13, and crane built from its Go sources, into $clients_prefix"
    apt_opts=$(trixie_apt "$work/apt")
    # shellcheck disable=SC2086
    apt-get $apt_opts -qq update >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log" >&2; die "cannot read the $suite suite of the mirror"; }

    # crane's sources and everything they import: the Go packages in the
    # dependency closure of its source's -dev package, and the Go toolchain
    # of the suite (golang-go names the version).
    # shellcheck disable=SC2086
    apt-cache $apt_opts depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances golang-github-google-go-containerregistry-dev golang-go 2>/dev/null |
        grep -E -e '^golang-.*-dev$' -e '^golang-[0-9.]+-(go|src)$' -e '^golang-(go|src)$' |
        sort -u >"$work/go-packages"
    grep -qx golang-github-google-go-containerregistry-dev "$work/go-packages" ||
        die "$suite has no golang-github-google-go-containerregistry-dev"
    mkdir "$work/debs" "$work/root"
    # shellcheck disable=SC2046,SC2086
    (cd "$work/debs" && apt-get $apt_opts -qq download oras cosign $(cat "$work/go-packages")) \
        >"$work/download.log" 2>&1 ||
        { tail -n 20 "$work/download.log" >&2; die "cannot download the $suite packages"; }
    for deb in "$work/debs"/*.deb; do
        dpkg-deb -x "$deb" "$work/root" || die "cannot unpack $(basename "$deb")"
    done

    rm -rf "$clients_prefix.new"
    mkdir -p "$clients_prefix.new/bin"
    cp "$work/root/usr/bin/oras" "$work/root/usr/bin/cosign" "$clients_prefix.new/bin/"
    goroot=$(find "$work/root/usr/lib" -maxdepth 1 -name "go-[0-9]*" | sort | tail -n 1)
    [ -x "$goroot/bin/go" ] || die "no Go toolchain in the $suite packages"
    gcr_deb=$(ls "$work/debs"/golang-github-google-go-containerregistry-dev_*.deb)
    gcr_version=$(dpkg-deb -f "$gcr_deb" Version)
    # Debian's Go sources are a GOPATH tree: built without modules, offline.
    started=$(date +%s)
    if ! env -i PATH=/usr/bin:/bin HOME="$work" GOROOT="$goroot" GOPATH="$work/root/usr/share/gocode" \
             GO111MODULE=off GOTOOLCHAIN=local GOPROXY=off GOFLAGS= CGO_ENABLED=0 GOCACHE="$work/gocache" \
             "$goroot/bin/go" build -trimpath \
             -ldflags "-X github.com/google/go-containerregistry/cmd/crane/cmd.Version=$gcr_version" \
             -o "$clients_prefix.new/bin/crane" github.com/google/go-containerregistry/cmd/crane \
             >"$work/build.log" 2>&1; then
        tail -n 30 "$work/build.log" >&2
        die "building crane failed"
    fi
    built=$(($(date +%s) - started))
    for tool in $clients_tools; do
        "$clients_prefix.new/bin/$tool" version >/dev/null 2>&1 || die "$tool does not run"
    done
    {
        echo "oras, cosign and crane from Debian 13 ($suite), by scripts/setup.sh"
        for deb in "$work/debs"/oras_*.deb "$work/debs"/cosign_*.deb "$gcr_deb"; do
            echo "$(basename "$deb") sha256 $(sha256sum "$deb" | cut -d' ' -f1)"
        done
        echo "crane: cmd/crane of golang-github-google-go-containerregistry-dev $gcr_version, with" \
             "$(basename "$goroot") and $(wc -l <"$work/go-packages") Go packages of $suite, in ${built}s"
    } >"$clients_prefix.new/SOURCE"
    chmod -R a+rX "$clients_prefix.new"
    rm -rf "$clients_prefix.old"
    [ ! -e "$clients_prefix" ] || mv "$clients_prefix" "$clients_prefix.old"
    mv "$clients_prefix.new" "$clients_prefix"
    rm -rf "$clients_prefix.old"
}

yyjson_present || build_yyjson
clients_present || build_clients

echo "setup: all dependencies present ($(echo "$roles" | tr ' ' ,))"
