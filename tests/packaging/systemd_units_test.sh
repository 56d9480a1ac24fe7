#!/usr/bin/env bash
# systemd-analyze verify accepts the installed units, what they run is where
# make install put it, and systemd-sysusers makes the user they run as.
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
source "$(dirname "$0")/stage.sh"

units=$stage/usr/lib/systemd/system
# verify also looks up the manual pages the units name: the installed ones.
out=$(MANPATH=$stage/usr/share/man systemd-analyze verify \
    "$units/thermlet.service" "$units/thermlet.timer" "$units/thermlet-logger.service" 2>&1) || {
    echo "$out"
    exit 1
}
[ -z "$out" ] || {
    echo "systemd-analyze verify complains:"
    echo "$out"
    exit 1
}

failed=0
for unit in thermlet.service thermlet-logger.service; do
    exec_start=$(sed -n 's/^ExecStart=//p' "$units/$unit")
    # The program named with each adapter is installed, and both read the
    # configuration named in /etc.
    for adapter in ds2480b passive w1; do
        program=$(set -- $exec_start && echo "${2//\$\{THERMLET_ADAPTER\}/$adapter}")
        [ -x "$stage$program" ] || {
            echo "$unit runs $program, which make install did not install"
            failed=1
        }
    done
    case $exec_start in
    *" -c /etc/thermlet.conf "*) ;;
    *) echo "$unit: $exec_start"; failed=1 ;;
    esac
    grep -qx 'EnvironmentFile=-/etc/default/thermlet' "$units/$unit" || {
        echo "$unit reads no /etc/default/thermlet"
        failed=1
    }
done
# The one sample and the endless loop.
grep -qx 'Type=oneshot' "$units/thermlet.service" || { echo "thermlet.service is not oneshot"; failed=1; }
grep -q -- ' -n -1 -d ${THERMLET_INTERVAL} ' "$units/thermlet-logger.service" ||
    { echo "thermlet-logger.service does not loop"; failed=1; }
grep -qx 'Unit=thermlet.service' "$units/thermlet.timer" || { echo "the timer starts no thermlet.service"; failed=1; }
[ -f "$stage/etc/default/thermlet" ] || { echo "no /etc/default/thermlet"; failed=1; }

# systemd-sysusers makes the user the units run as, a member of dialout, on
# a root of the test's own.
root=$work/root
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$root/etc/group"
systemd-sysusers --root="$root" "$stage/usr/lib/sysusers.d/thermlet.conf" >"$work/sysusers.log" 2>&1 ||
    { cat "$work/sysusers.log"; exit 1; }
for unit in thermlet.service thermlet-logger.service; do
    user=$(sed -n 's/^User=//p' "$units/$unit")
    group=$(sed -n 's/^Group=//p' "$units/$unit")
    grep -q "^$user:x:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin\$" "$root/etc/passwd" ||
        { echo "$unit: no system user $user:"; cat "$root/etc/passwd"; failed=1; }
    grep -q "^$group:x:" "$root/etc/group" || { echo "$unit: no group $group"; failed=1; }
    grep -q "^dialout:x:20:$user\$" "$root/etc/group" || { echo "$user is not in dialout"; failed=1; }
    grep -qx "SupplementaryGroups=dialout" "$units/$unit" || { echo "$unit: no dialout"; failed=1; }
done
exit "$failed"
