#!/bin/sh
# exports_check.sh FILE PREFIXES
# exports_check.sh --expect-findings FILE PREFIXES
#
# A module's archive must export its interface and nothing else: every
# strong global symbol it defines (code, data, and the unique symbols of
# inline variables) must be named with one of the module's prefixes (given
# '|'-separated, as the build records them), read from the mangled name as
# the build does: the function's own name, or the first class or namespace
# it belongs to. Weak symbols (inline functions, template instantiations)
# are counted apart and not judged.
# Prints "exported: <file>: <symbol>" per finding and exits 1 on any.
#
# --expect-findings checks the check itself on a file that does export
# private helpers (the module's objects before localisation): it passes only
# when findings are reported.
set -eu

expect=0
if [ "${1:-}" = "--expect-findings" ]; then
    expect=1
    shift
fi
file=$1
prefixes=$2

report=$(nm --defined-only --extern-only --format=posix "$file" | awk -v prefixes="$prefixes" -v file="$file" '
    BEGIN { n = split(prefixes, p, "|"); public = 0; weak = 0; found = 0 }
    NF < 2 || $1 ~ /:$/ { next }
    $2 ~ /^[WVwv]$/ { weak++; next }
    $2 !~ /^[TDBRu]$/ { next }
    {
        first = $1
        if (match(first, /^_Z(T[VIS])?N?[rVKRO]*[0-9]+/))
            first = substr(first, RLENGTH + 1)
        else if (first ~ /^_Z/)
            first = ""
        ok = 0
        for (i = 1; i <= n; i++)
            if (index(first, p[i]) == 1)
                ok = 1
        if (ok) { public++; next }
        found++
        print "exported: " file ": " $1
    }
    END { printf "%s: %d interface symbols, %d weak, %d others\n", file, public, weak, found }
')
echo "$report" | c++filt
if echo "$report" | grep -q '^exported: '; then
    [ "$expect" -eq 1 ] && exit 0
    exit 1
fi
if [ "$expect" -eq 1 ]; then
    echo "no finding in $file, which exports private helpers: the check sees nothing"
    exit 1
fi
