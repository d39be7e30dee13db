#!/bin/sh
# Prints one setting of the registry as its programs see it, for the
# generators, serve.sh and the operator's scripts: the environment variable
# REGISTRY_<KEY> when set and non-empty, else the key's value in the
# configuration file, else DEFAULT (else nothing). The programs read the
# same file by the same rules (cgi_setting); tests/cgi checks both agree.
#
# Usage: config_get.sh KEY [DEFAULT]
#   KEY      the file's key: lower-case letters, digits and _ (storage_root)
# The file is REGISTRY_CONFIG, else /etc/halvane-registry/registry.conf (a
# missing default file is no file). Exit status 0, or 2 with a message on
# standard error when the key is malformed or the file cannot be read or
# holds a line that is not "key = value".
set -eu

die() { echo "config_get.sh: $*" >&2; exit 2; }

[ $# -eq 1 ] || [ $# -eq 2 ] || die "usage: config_get.sh KEY [DEFAULT]"
key=$1 default=${2:-}
case $key in
    ''|*[!a-z0-9_]*) die "a key is lower-case letters, digits and _: $key" ;;
esac

var=REGISTRY_$(printf '%s' "$key" | tr 'a-z' 'A-Z')
value=$(printenv "$var" || true)
if [ -n "$value" ]; then
    printf '%s\n' "$value"
    exit 0
fi

conf=${REGISTRY_CONFIG:-}
if [ -z "$conf" ]; then
    conf=/etc/halvane-registry/registry.conf
    [ -e "$conf" ] || { printf '%s\n' "$default"; exit 0; }
fi
[ -f "$conf" ] && [ -r "$conf" ] || die "cannot read the configuration $conf"

# The last line of a key wins; blanks (and a CR) around key and value go.
value=$(awk -v key="$key" -v file="$conf" '
function trim(s) {
    sub(/^[ \t\r]+/, "", s)
    sub(/[ \t\r]+$/, "", s)
    return s
}
{
    line = trim($0)
    if (line == "" || substr(line, 1, 1) == "#")
        next
    eq = index(line, "=")
    k = eq ? trim(substr(line, 1, eq - 1)) : ""
    if (k !~ /^[a-z0-9_]+$/) {
        printf "config_get.sh: %s:%d: not a setting (key = value, the key in lower case)\n", file, NR > "/dev/stderr"
        bad = 1
        exit 2
    }
    if (k == key) {
        found = 1
        v = trim(substr(line, eq + 1))
    }
}
END {
    if (bad)
        exit 2
    if (found)
        print v
}' "$conf") || exit 2
[ -n "$value" ] || value=$default
printf '%s\n' "$value"
