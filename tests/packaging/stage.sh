# Sourced by the packaging tests: make install PREFIX=/usr into a fresh
# directory, $stage, removed when the test ends.
#
#   source stage.sh SOURCE_DIR BUILD_DIR
source_dir=$1
build_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage


# The variables of an enclosing make (make check) would point this one at a
# job server it cannot reach.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$source_dir" install \
    DESTDIR="$stage" PREFIX=/usr BUILD="$build_dir" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    exit 1
}
