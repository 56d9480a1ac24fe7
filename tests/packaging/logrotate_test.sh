#!/usr/bin/env bash
# logrotate -d accepts the installed snippet with the user the services run
# as (made known to it by nss_wrapper, as no such user exists here), and a
# rotation leaves the log where the next line, opened and appended on its
# own, goes to a fresh file.
set -euo pipefail
command -v logrotate >/dev/null || { echo "skipped: logrotate is not installed"; exit 77; }
# No match is no failure here: the line after it skips.
wrapper=$(compgen -G "/usr/lib/*/libnss_wrapper.so" | head -n 1) || true
[ -n "$wrapper" ] || { echo "skipped: nss_wrapper is not installed (libnss-wrapper)"; exit 77; }
source "$(dirname "$0")/stage.sh"
trap 'echo "failed: line $LINENO: $BASH_COMMAND"' ERR

snippet=$stage/etc/logrotate.d/thermlet
# The user the snippet rotates as is the one the units run as and sysusers makes.
user=$(awk '$1 == "su" { print $2 }' "$snippet")
grep -qx "User=$user" "$stage/usr/lib/systemd/system/thermlet.service"
grep -qx "u $user .*" "$stage/usr/lib/sysusers.d/thermlet.conf"
if grep -v '^[[:space:]]*#' "$snippet" | grep -qE 'copytruncate|postrotate|prerotate'; then
    echo "the programs reopen the log for every line: no copytruncate, no script"
    exit 1
fi

printf 'root:x:0:0:root:/root:/bin/sh\n%s:x:64999:64999::/nonexistent:/usr/sbin/nologin\n' "$user" >"$work/passwd"
printf 'root:x:0:\n%s:x:64999:\ndialout:x:20:%s\n' "$user" "$user" >"$work/group"
out=$(LD_PRELOAD=$wrapper NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group \
    logrotate -d -s "$work/state" "$snippet" 2>&1) || {
    echo "$out"
    exit 1
}
if grep -qi 'error' <<<"$out"; then
    echo "$out"
    exit 1
fi

# The same rules on a log of this test's own, as the user running it.
mkdir -m 755 "$work/log"
sed -e "s|/var/log/thermlet/|$work/log/|" -e "s/ $user $user\$/ $(id -un) $(id -gn)/" \
    "$snippet" >"$work/rules"
echo "1797974743 0 21.50" >>"$work/log/temperature.log"
logrotate -f -s "$work/state" "$work/rules"
echo "1797975043 0 21.56" >>"$work/log/temperature.log"
[ "$(cat "$work/log/temperature.log.1")" = "1797974743 0 21.50" ]
[ "$(cat "$work/log/temperature.log")" = "1797975043 0 21.56" ]
[ "$(stat -c %a "$work/log/temperature.log")" = 644 ]
# The second rotation compresses the first, one rotation late.
logrotate -f -s "$work/state" "$work/rules"
[ "$(gzip -dc "$work/log/temperature.log.2.gz")" = "1797974743 0 21.50" ]
[ "$(cat "$work/log/temperature.log.1")" = "1797975043 0 21.56" ]
