#!/bin/bash
# Copies a registry's store while it serves, into a new directory, so that
# the copy is a store registry-admin verify finds whole: every tag names a
# manifest of the copy, every manifest's blobs are held and stored in it.
#
# A push writes a blob, then its repository's hold, then the manifest's body
# and its records, then the tag; a copy that walked the tree in name order
# (blobs/ before repositories/, a manifest body before revisions/) would
# take a tag, a revision or a hold whose target arrived after it had passed
# the target's directory. This copies in the reverse order instead: tags,
# then the manifests' records, then their bodies, then holds, then the
# blobs' holder lists and bytes. Whatever an earlier part names was written
# before it, so it is there when the later part is copied.
#
# Deletions while it copies (a DELETE, registry-admin gc) can still leave a
# copied tag or hold naming something gone: run registry-admin verify on
# the copy (it names every such link), and keep gc from running meanwhile.
# Uploads in progress and the temporary files of writers are left out.
#
# Usage: backup_store.sh STORE_ROOT NEW_DIR
#   STORE_ROOT  the store (storage_root), as root or as its owner
#   NEW_DIR     where the copy goes: missing or empty; as root, owners and
#               modes are kept, else the files belong to the user running it
# Exit status 0, or 2 with a message on standard error.
set -euo pipefail

die() {
    echo "backup_store.sh: $*" >&2
    exit 2
}

[ $# -eq 2 ] || die "usage: backup_store.sh STORE_ROOT NEW_DIR"
src=$1 dest=$2
[ -f "$src/config.json" ] || die "no store at $src (no config.json)"
if [ -e "$dest" ]; then
    [ -d "$dest" ] && [ -z "$(ls -A "$dest")" ] || die "$dest is not an empty directory"
else
    mkdir -p "$dest"
fi
umask 077

# copy DIR FIND-TESTS...: the entries below the root that find selects in
# DIR (relative to the root; extended regular expressions), directories
# before their contents, each with its modes (and owners as root). Entries
# that vanish meanwhile are skipped, by find as by tar. A tag directory on
# its way in or out (".tag-new.*", ".tag-old.*": renamed to the tag, or
# away from it, at any moment) is no tag and is not copied.
# find still reports an entry that vanished between its directory's
# listing and its own look (a tag renamed away): such errors alone are no
# failure, any other is.
find_errors=$(mktemp)
trap 'rm -f "$find_errors"' EXIT
vanished_only() {
    if grep -qv ': No such file or directory$' "$find_errors"; then
        cat "$find_errors" >&2
        return 1
    fi
}
copy() {
    (cd "$src" && { find "$1" -ignore_readdir_race -regextype posix-extended -name '.tag-*' -prune -o \
        \( "${@:2}" ! -name '.*.tmp.*' -print0 \) 2>"$find_errors" || vanished_only; }) |
        {
            # Status 1: a directory listing changed while it was read (the
            # store serves); what it holds now is a later part's business.
            tar -C "$src" --null --no-recursion --ignore-failed-read --warning=no-file-removed \
                --warning=no-file-changed -T - -cf - || [ $? -eq 1 ]
        } |
        tar -C "$dest" -xpf -
}
# A store's names below repositories/ never start with "_": these are the
# records of a repository, however deep its name nests.
manifests='*/_manifests'
body_rx='.*/_manifests/[0-9a-f]+(\.ct|\.subject)?'

copy . -maxdepth 1 \( -name config.json -o -name repository-holds -o -name uploads \)
copy uploads -maxdepth 1 -name owners
copy repositories -path "$manifests/tags*"
copy repositories -path "$manifests/*" ! -path "$manifests/tags*" ! -regex "$body_rx"
copy repositories -regex "$body_rx"
copy repositories -path '*/_layers*'
[ ! -d "$src/holders" ] || copy holders
copy blobs
# Directories made while it copied come out of tar with default modes:
# take every directory's own once more.
copy . -path ./uploads -prune -o -type d
