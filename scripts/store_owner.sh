#!/bin/sh
# Gives a store to the user the registry runs as: everything below ROOT
# belongs to USER, and only USER reads it, or with GROUP also that group
# (read only; the set-group-ID bit on every directory makes what the
# programs create later inherit the group, and tells the storage to leave
# the group its read bits). Used by scripts/serve.sh when started as root
# and by the package's postinst; safe to run again on a live store.
#
# Usage: store_owner.sh ROOT USER [GROUP]
set -eu
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: store_owner.sh ROOT USER [GROUP]" >&2; exit 2; }
root=$1 user=$2 group=${3:-}
[ -d "$root" ] || { echo "store_owner.sh: no directory $root" >&2; exit 1; }
if [ -n "$group" ]; then
    chown -R "$user:$group" "$root"
    chmod -R u+rwX,g-w,g+rX,o-rwx "$root"
    find "$root" -type d -exec chmod g+s {} +
else
    chown -R "$user:" "$root"
    chmod -R u+rwX,go-rwx "$root"
    find "$root" -type d -exec chmod g-s {} +
fi
