#!/bin/sh
# Prints the registry's routes (endpoint/routes.def) in the form a consumer
# needs, after checking the whole table: CMake takes its program list from
# here, scripts/lighttpd_conf.sh its rewrite rules, and the generators of
# other web servers their locations.
#
# Usage: routes.sh FORM
#   programs  each program once, in the order of its first route
#   list      a line a route: pattern, program, methods and marker ("-" for
#             a route without a repository), separated by tabs
#   regex     a line a route: program, tab, the regular expression (PCRE)
#             that matches the decoded path without its query
#   lighttpd  the url.rewrite-once lines: each route's path, with the query
#             carried over, rewritten to /cgi-bin/<program><path>
#   prefixes  the first path segments of the routes ("v2", "livez"...),
#             each once, joined by "|": a generator's guard that keeps every
#             other path from reaching a program
#   open      the same of the operator's routes alone, the paths outside
#             /v2 ("livez|readyz|metrics"), which ask for no password
# ROUTES_FILE names another table (default: endpoint/routes.def of this
# tree).
set -eu

die() { echo "routes.sh: $*" >&2; exit 2; }

[ $# -eq 1 ] || die "usage: routes.sh programs|list|regex|lighttpd|prefixes|open"
form=$1
case $form in
    programs|list|regex|lighttpd|prefixes|open) ;;
    *) die "unknown form: $form (programs, list, regex, lighttpd, prefixes or open)" ;;
esac
table=${ROUTES_FILE:-$(dirname "$0")/../endpoint/routes.def}
[ -r "$table" ] || die "cannot read the routes table $table"

awk -v form="$form" -v table="$table" '
function fail(msg) {
    printf "routes.sh: %s:%d: %s\n", table, NR, msg > "/dev/stderr"
    failed = 1
    exit 2
}

# The regex of one literal character of a pattern.
function literal(c) {
    return c == "." ? "\\." : c
}

# Splits a pattern into its regex (rx) and marker, or fails.
function parse(p,    i, c, n, end, word, part, opt, after_name, seen_name) {
    # The registry API lives below /v2; the routes for operators (health,
    # metrics) are single words beside it.
    if (p !~ /^\/v2([\/[]|$)/ && p !~ /^\/[a-z]+$/)
        fail("a pattern begins with /v2, or is /<word> of lowercase letters: " p)
    prefix = p
    sub(/^\//, "", prefix)
    sub(/[\/[].*$/, "", prefix)
    rx = ""
    marker = ""
    opt = ""
    in_opt = 0
    after_name = 0
    seen_name = 0
    n = length(p)
    for (i = 1; i <= n; i++) {
        c = substr(p, i, 1)
        if (c == "<") {
            end = index(substr(p, i), ">")
            word = end ? substr(p, i + 1, end - 2) : ""
            if (word !~ /^[a-z]+$/)
                fail("a part is <word>, lowercase letters only: " p)
            if (word == "name") {
                if (seen_name || i != 5 || in_opt)
                    fail("<name> comes once, right after /v2/: " p)
                seen_name = 1
                after_name = 1
            } else {
                after_name = 0
            }
            # Any text without the query: names have slashes, and an
            # empty part still reaches the program, which answers it.
            part = "[^?]*"
            i += end - 1
        } else if (c == "[") {
            if (in_opt)
                fail("optional parts do not nest: " p)
            in_opt = 1
            after_name = 0
            opt = ""
            continue
        } else if (c == "]") {
            if (!in_opt || opt == "")
                fail("unbalanced or empty [...]: " p)
            in_opt = 0
            # The plainest regex that leaves the part out: one character or
            # a part (which may be empty already), else a group that does
            # not capture, so $1 stays the whole path.
            if (opt == "[^?]*")
                rx = rx opt
            else if (length(opt) == 1 || opt ~ /^\\.$/)
                rx = rx opt "?"
            else
                rx = rx "(?:" opt ")?"
            continue
        } else if (c ~ /[A-Za-z0-9_.\/-]/) {
            part = literal(c)
            if (after_name)
                marker = marker c
        } else {
            fail("character not allowed in a pattern: \"" c "\" in " p)
        }
        if (in_opt)
            opt = opt part
        else
            rx = rx part
    }
    if (in_opt)
        fail("unbalanced or empty [...]: " p)
    if (seen_name && marker == "")
        fail("<name> needs a marker after it: " p)
    if (!seen_name)
        marker = "-"
}

BEGIN {
    known = " GET HEAD PUT POST PATCH DELETE "
    known_text = "GET, HEAD, PUT, POST, PATCH, DELETE or any"
}
/^[ \t]*(#|$)/ { next }
{
    if (NF != 3)
        fail("a route is pattern, program and methods: " $0)
    pattern = $1
    program = $2
    methods = $3
    if (pattern in seen)
        fail("pattern listed twice: " pattern)
    seen[pattern] = 1
    # The name is a file name in the build and a word in every generated
    # configuration.
    if (program !~ /^[a-z][a-z0-9_]*$/)
        fail("a program name is lowercase letters, digits and _: " program)
    if (methods != "any") {
        m = split(methods, list, ",")
        delete dup
        for (j = 1; j <= m; j++) {
            if (index(known, " " list[j] " ") == 0)
                fail("unknown method \"" list[j] "\": " known_text)
            if (list[j] in dup)
                fail("method listed twice: " list[j])
            dup[list[j]] = 1
        }
    }
    parse(pattern)

    if (form == "programs") {
        if (!(program in listed))
            print program
        listed[program] = 1
    } else if (form == "list") {
        print pattern "\t" program "\t" methods "\t" marker
    } else if (form == "regex") {
        print program "\t^" rx "$"
    } else if (form == "prefixes" || form == "open") {
        if (!(prefix in prefixes) && (form == "prefixes" || prefix != "v2"))
            joined = joined (joined == "" ? "" : "|") prefix
        prefixes[prefix] = 1
    } else {
        printf "\"^(%s)(\\?.*)?$\" => \"/cgi-bin/%s$1$2\",\n", rx, program
    }
    routes++
}
END {
    if (failed)
        exit 2
    if (!routes) {
        printf "routes.sh: %s: no routes\n", table > "/dev/stderr"
        exit 2
    }
    if (form == "prefixes" || form == "open")
        print joined
}' "$table"
