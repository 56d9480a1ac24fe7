#!/usr/bin/env bash
# Checks the Debian package of one architecture that make deb built: exactly
# the files of packaging/deb/contents, programs for that architecture that
# are stripped and load nothing but the C library and (the loggers, for
# MQTT) libmosquitto, a Depends that says so, the conffiles, and lintian's
# verdict (no error).
#
#   packaging/deb/check.sh ARCH BUILD
set -euo pipefail

arch=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v lintian >/dev/null || {
    echo "deb-check: lintian not found (Debian package lintian)" >&2
    exit 2
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb=$build/thermlet_${version}_$arch.deb
work=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "deb-check: $arch: $*" >&2
    failed=1
}

echo "=== $deb: $(stat -c %s "$deb") bytes"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# Modes, owners, paths and link targets; sizes and dates vary.
dpkg-deb --contents "$deb" |
    awk '{ line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' |
    sort -k3 >"$work/contents"
diff -u "$here/contents" "$work/contents" || fail "the files differ from packaging/deb/contents"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = thermlet ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"

dpkg-deb --control "$deb" "$work/control"
printf '/etc/default/thermlet\n/etc/logrotate.d/thermlet\n' | diff -u - "$work/control/conffiles" ||
    fail "conffiles"

# Each program (and the simulator's preload library) on its own: the
# machine, no symbols, the libraries it loads,
# the newest C library symbol version it uses.
case $arch in
amd64) machine="Advanced Micro Devices X86-64" flags= ;;
arm64) machine=AArch64 flags= ;;
armhf) machine=ARM flags="hard-float ABI" ;;
esac
dpkg-deb --extract "$deb" "$work/root"
versions=
for program in "$work"/root/usr/bin/* "$work"/root/usr/lib/thermlet/*.so; do
    name=${program##*/}
    header=$(readelf -h "$program")
    grep -q "Machine: *$machine\$" <<<"$header" || fail "$name: $(grep Machine: <<<"$header")"
    [ -z "$flags" ] || grep -q "Flags:.*$flags" <<<"$header" || fail "$name: not $flags"
    sections=$(readelf -SW "$program")
    grep -qE '\.symtab|\.debug_|\.comment' <<<"$sections" && fail "$name: not stripped"
    mosquitto=0
    for lib in $(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        case $lib in
        libc.so.6 | libm.so.6 | ld-linux*.so.*) ;;
        libmosquitto.so.1) mosquitto=1 ;;
        *) fail "$name loads $lib" ;;
        esac
    done
    # Only the module that --mqtt loads brings libmosquitto; the programs
    # themselves, the simulator and its preload library never do.
    case $name in
    thermlet_mqtt.so)
        [ "$mosquitto" -eq 1 ] || fail "$name does not load libmosquitto" ;;
    *) [ "$mosquitto" -eq 0 ] || fail "$name loads libmosquitto" ;;
    esac
    versions+=" $(readelf -W --dyn-syms "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -u)"
done
newest=$(printf '%s\n' $versions | sort -V | tail -n 1)
depends_re="^libc6 \(>= ${newest//./\\.}\), libmosquitto1( \(>= [0-9.]+\))?\$"
[[ "$(field Depends)" =~ $depends_re ]] ||
    fail "Depends: $(field Depends), but the programs need libc6 (>= $newest) and libmosquitto1"

echo "=== lintian $deb"
lintian --version
lintian --fail-on error --display-info --pedantic "$deb" || fail "lintian reports an error"

[ "$failed" -eq 0 ] && echo "deb-check: $arch: the package holds what it should"
exit "$failed"
