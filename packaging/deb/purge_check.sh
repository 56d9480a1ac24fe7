#!/usr/bin/env bash
# On a machine without thermlet, as root: installs the package with dpkg,
# runs its demo as installed, logs as the service user, enables the timer as
# an administrator would, purges the package, and compares the file system
# before and after. Only the system user and its group may stay. Works with
# systemd running or not (systemctl enable works on the files then).
#
#   packaging/deb/purge_check.sh DEB
set -euo pipefail

deb=$1
[ "$(id -u)" -eq 0 ] || {
    echo "purge-check: dpkg needs root" >&2
    exit 2
}
if dpkg-query -W -f='${Status}\n' thermlet 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    echo "purge-check: thermlet is on this machine already; the check needs one without it" >&2
    exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-purge.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "purge-check: $*" >&2
    failed=1
}

# Every path a package may leave behind, with its type and link target.
# Left out: what changes on its own (dpkg's and apt's own records, caches,
# the journal, temporary directories) and the backups that adding the user
# makes of passwd, group and their shadows.
snapshot() {
    find /etc /usr /var /opt /srv -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/tmp \
        -o -path /var/log/journal -o -path /var/lib/systemd/timers -o -path /var/spool \) -prune -o \
        \( -path /etc/passwd- -o -path /etc/group- -o -path /etc/shadow- -o -path /etc/gshadow- \) -o \
        -printf '%y %p %l\n' 2>/dev/null | LC_ALL=C sort
}

# dpkg, waiting up to two minutes for a lock that apt or another dpkg holds.
dpkg_locked() {
    local log=$1
    shift
    local tries=0
    while ! dpkg "$@" >"$log" 2>&1; do
        grep -q 'lock' "$log" && [ "$tries" -lt 120 ] || return 1
        tries=$((tries + 1))
        sleep 1
    done
}

snapshot >"$work/before"

echo "=== dpkg --install $deb"
dpkg_locked "$work/install.log" --install "$deb" || {
    cat "$work/install.log"
    fail "dpkg --install failed"
    exit 1
}
getent passwd thermlet >/dev/null || fail "no user thermlet after the install"
owner=$(stat -c %U:%G /var/log/thermlet 2>/dev/null || echo none)
[ "$owner" = thermlet:thermlet ] || fail "/var/log/thermlet is owned by $owner, not by thermlet:thermlet"

# A cron job of the service user logs into that directory.
runuser -u thermlet -- sh -c 'echo "1797974743 0 21.50" >>/var/log/thermlet/cron.log' ||
    fail "the user thermlet cannot log into /var/log/thermlet"

# The demo as a user meets it: from the package's examples, the programs on
# PATH, from /.
echo "=== the installed demo"
mkdir "$work/demo"
if (cd / && env -u THERMLET_BUILD -u THERMLET_LOG_DIR TMPDIR="$work/demo" THERMLET_INTERVAL=0 \
    THERMLET_READ_TIME=20 PATH=/usr/bin:/bin bash /usr/share/doc/thermlet/examples/demo.sh) \
    >"$work/demo.log" 2>&1; then
    grep -q '^Done\. Plot a layout-2 log with:$' "$work/demo.log" || fail "the demo did not finish"
else
    cat "$work/demo.log"
    fail "the installed demo failed"
fi

echo "=== systemctl enable thermlet.timer"
systemctl enable thermlet.timer || fail "systemctl enable thermlet.timer failed"
[ -L /etc/systemd/system/timers.target.wants/thermlet.timer ] ||
    fail "systemctl enable made no link in timers.target.wants"

echo "=== dpkg --purge thermlet"
dpkg_locked "$work/purge.log" --purge thermlet || {
    cat "$work/purge.log"
    fail "dpkg --purge failed"
}

snapshot >"$work/after"
diff -u "$work/before" "$work/after" >"$work/left" || {
    cat "$work/left"
    fail "the purge left the file system changed (above: - gone, + left)"
}

[ "$failed" -eq 0 ] && echo "purge-check: installed, used and purged without a trace but the user"
exit "$failed"
