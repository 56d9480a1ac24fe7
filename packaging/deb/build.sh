#!/usr/bin/env bash
# Turns a tree that make install staged (PREFIX=/usr) into the Debian package
# of one architecture, next to the build directory's programs.
#
#   packaging/deb/build.sh ARCH STAGE BUILD TRIPLET STRIP
#
# The Makefile, which chose the compilers, names the GNU triplet and the
# strip program of ARCH.
set -euo pipefail

arch=$1
stage=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
triplet=$4
strip=$5
[ -n "$triplet" ] || {
    echo "deb: ARCH=$arch: amd64, arm64 or armhf" >&2
    exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || {
    echo "deb: no project version in $build/CMakeCache.txt" >&2
    exit 1
}

# Manual pages are compressed in a package; the links follow.
man1=$stage/usr/share/man/man1
gzip -9n "$man1/thermlet.1" "$man1/thermlet_sim.1"
for name in thermlet_ds2480b thermlet_passive thermlet_w1; do
    rm "$man1/$name.1"
    ln -s thermlet.1.gz "$man1/$name.1.gz"
done

doc=$stage/usr/share/doc/thermlet
install -d "$doc/examples"
install -m 644 "$here/copyright" "$doc/copyright"
gzip -9nc "$here/changelog" >"$doc/changelog.gz"
install -m 644 "$source_dir/README.md" "$doc/README.md"
# Where the README's links lead.
install -D -m 644 "$source_dir/docs/reference.md" "$doc/docs/reference.md"
install -m 644 "$source_dir"/examples/{thermlet.conf,network.txt,plot.gp,demo.sh,thermlet.rules.yml} "$doc/examples"

# Depends, from the libraries the programs and the MQTT module load and the
# symbol versions they use, for the architecture's own C library (the cross
# compiler's sysroot for a foreign one) and its own libmosquitto (Debian's
# multiarch package of that architecture). They carry their C++ runtime, so
# only the C library and libmosquitto, which brings its TLS libraries, may
# come out of it; libmosquitto through the module that --mqtt loads.
module=$stage/usr/lib/thermlet/thermlet_mqtt.so
[ -f "$module" ] && readelf -dW "$module" | grep -q 'NEEDED.*\[libmosquitto\.so\.1\]' || {
    echo "deb: built without MQTT: install libmosquitto-dev${triplet:+ of $arch} and build again" >&2
    exit 1
}
shlibdeps=$(mktemp -d)
trap 'rm -rf "$shlibdeps"' EXIT
mkdir "$shlibdeps/debian"
printf 'Source: thermlet\n\nPackage: thermlet\nArchitecture: any\n' >"$shlibdeps/debian/control"
ln -s "$stage" "$shlibdeps/debian/thermlet"
depends=$(cd "$shlibdeps" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -l"/usr/$triplet/lib" \
    debian/thermlet/usr/bin/* debian/thermlet/usr/lib/thermlet/thermlet_mqtt.so 2>"$shlibdeps/err" | sed -n 's/^shlibs:Depends=//p') ||
    { cat "$shlibdeps/err" >&2; exit 1; }
# It wants a debian/ tree of a source package: that warning is no news.
grep -v "should already be installed in their package's directory" "$shlibdeps/err" >&2 || true
# The sysroot's C library is named for the architecture it serves.
depends=${depends//:$arch/}
case $depends in
"libc6 (>= "*"), libmosquitto1"*) ;;
*)
    echo "deb: the programs and the MQTT module need \"$depends\", not the C library and libmosquitto alone" >&2
    exit 1
    ;;
esac

# What strip leaves of no use to anybody.
"$strip" --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*

install -d "$stage/DEBIAN"
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) >"$stage/DEBIAN/conffiles"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
install -m 755 "$here/postinst" "$here/prerm" "$here/postrm" "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$stage/DEBIAN/control"

find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage"/usr/bin/* "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

deb=$build/thermlet_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb"
