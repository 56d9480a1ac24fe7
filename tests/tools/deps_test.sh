#!/usr/bin/env bash
# tools/deps.sh decides, from who runs it, whether to install what is missing
# or to print the line that would; tools/jobs.sh sizes the jobs to the cores
# and the memory. Both run against stand-ins for id, sudo, apt-get, dpkg and
# nproc that only write down how they were called: nothing is installed.
set -euo pipefail
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/deps_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fake=$work/bin
mkdir -p "$fake"
cat >"$fake/id" <<'S'
#!/bin/sh
[ "$1" = -u ] && echo "$FAKE_UID"
S
cat >"$fake/sudo" <<'S'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
[ "$FAKE_SUDO" = yes ] || exit 1
[ "$1" = -n ] && shift
exec "$@"
S
cat >"$fake/apt-get" <<'S'
#!/bin/sh
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$CALLS"
exit "${FAKE_APT_STATUS:-0}"
S
cat >"$fake/dpkg" <<'S'
#!/bin/sh
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) for a in $FAKE_FOREIGN; do echo "$a"; done ;;
  *) echo "dpkg $*" >>"$CALLS" ;;
esac
S
cat >"$fake/nproc" <<'S'
#!/bin/sh
echo "$FAKE_CORES"
S
chmod +x "$fake"/*
# A machine without sudo: the stand-ins and the two tools the script runs.
nosudo=$work/nosudo
mkdir -p "$nosudo"
for tool in id dpkg apt-get; do ln -s "$fake/$tool" "$nosudo/$tool"; done
for tool in env tr; do ln -s "$(command -v $tool)" "$nosudo/$tool"; done
# And one without apt-get either.
noapt=$work/noapt
mkdir -p "$noapt"
for tool in id dpkg; do ln -s "$fake/$tool" "$noapt/$tool"; done
for tool in env tr; do ln -s "$(command -v $tool)" "$noapt/$tool"; done

failed=0
bash=$(command -v bash)
# run NAME EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS ENV... -- ARGS...
run() {
  local name=$1 want_status=$2 want_out=$3 want_calls=$4
  shift 4
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  : >"$work/calls"
  local status=0
  env -u THERMLET_DEPS_INSTALL -u DEBIAN_FRONTEND PATH="$fake:$PATH" CALLS="$work/calls" FAKE_UID=1000 FAKE_SUDO=no \
    FAKE_FOREIGN= "${env[@]}" "$bash" "$tools/deps.sh" "$@" >"$work/out" 2>&1 || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/out")" != "$want_out" ] ||
     [ "$(cat "$work/calls")" != "$want_calls" ]; then
    echo "FAIL: $name (status $status, want $want_status)"
    echo "--- output:"; cat "$work/out"; echo "--- wanted:"; echo "$want_out"
    echo "--- calls:"; cat "$work/calls"; echo "--- wanted:"; echo "$want_calls"
    failed=1
  fi
}

lock="-o DPkg::Lock::Timeout=600"
run "a user whose sudo asks for a password gets the line, for make check's packages alone" 0 \
"deps: missing: strace
deps: not installing them (not root, and sudo asks for a password); to install them, run:
    sudo apt-get install --no-install-recommends strace" \
"sudo -n true" \
  THERMLET_DEPS_MISSING="lintian strace" -- check

run "a user without sudo gets the line to run as root" 0 \
"deps: missing: strace
deps: not installing them (not root, and no sudo); to install them, run as root:
    apt-get install --no-install-recommends strace" \
"" \
  PATH="$nosudo" THERMLET_DEPS_MISSING="strace" --

run "root on a system without apt-get is only told the packages' names" 0 \
"deps: missing: strace
deps: not installing them (no apt-get on this system: these are Debian's names); to install them, run:
    apt-get install --no-install-recommends strace" \
"" \
  PATH="$noapt" FAKE_UID=0 THERMLET_DEPS_MISSING="strace" --

run "root installs, in the list's order, after an update" 0 \
"deps: installing with apt-get (as root): strace gnuplot-nox" \
"apt-get update -q $lock (DEBIAN_FRONTEND=)
apt-get install -q -y --no-install-recommends $lock strace gnuplot-nox (DEBIAN_FRONTEND=noninteractive)" \
  FAKE_UID=0 THERMLET_DEPS_MISSING="gnuplot-nox strace" --

run "a user with a password-less sudo installs through it" 0 \
"deps: installing with apt-get (as sudo): strace" \
"sudo -n true
sudo -n apt-get update -q $lock
apt-get update -q $lock (DEBIAN_FRONTEND=)
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends $lock strace
apt-get install -q -y --no-install-recommends $lock strace (DEBIAN_FRONTEND=noninteractive)" \
  FAKE_SUDO=yes THERMLET_DEPS_MISSING="strace" --

run "THERMLET_DEPS_INSTALL=no keeps even root from installing" 0 \
"deps: missing: strace
deps: not installing them (THERMLET_DEPS_INSTALL=no); to install them, run:
    apt-get install --no-install-recommends strace" \
"" \
  FAKE_UID=0 THERMLET_DEPS_INSTALL=no THERMLET_DEPS_MISSING="strace" --

run "nothing missing: no update, no install" 0 \
"deps: nothing missing" "" \
  FAKE_UID=0 THERMLET_DEPS_MISSING="" -- all

run "other architectures' packages, for a user: each architecture first" 0 \
"deps: missing: libmosquitto-dev:arm64 libmosquitto-dev:armhf
deps: not installing them (not root, and sudo asks for a password); to install them, run:
    sudo dpkg --add-architecture arm64
    sudo dpkg --add-architecture armhf
    sudo apt-get update
    sudo apt-get install --no-install-recommends libmosquitto-dev:arm64 libmosquitto-dev:armhf" \
"sudo -n true" \
  THERMLET_DEPS_MISSING="libmosquitto-dev:arm64 libmosquitto-dev:armhf" -- all

run "as root, only the architecture dpkg does not know yet is added" 0 \
"deps: installing with apt-get (as root): libmosquitto-dev:arm64 libmosquitto-dev:armhf" \
"dpkg --add-architecture arm64
apt-get update -q $lock (DEBIAN_FRONTEND=)
apt-get install -q -y --no-install-recommends $lock libmosquitto-dev:arm64 libmosquitto-dev:armhf (DEBIAN_FRONTEND=noninteractive)" \
  FAKE_UID=0 FAKE_FOREIGN=armhf THERMLET_DEPS_MISSING="libmosquitto-dev:armhf libmosquitto-dev:arm64" -- all

run "a failed installation fails the step" 100 \
"deps: installing with apt-get (as root): strace" \
"apt-get update -q $lock (DEBIAN_FRONTEND=)" \
  FAKE_UID=0 FAKE_APT_STATUS=100 THERMLET_DEPS_MISSING="strace" --

# One list: CI and make check run this step, and nothing else in the tree
# installs packages (the README shows the line for those who run it by hand).
src=$(cd "$tools/.." && pwd)
grep -qx 'bash tools/deps.sh all' "$src/.ci/run" || { echo "FAIL: .ci/run does not run tools/deps.sh all"; failed=1; }
make -s -n -C "$src" check BUILD="$work/none" | grep -q 'bash tools/deps.sh check' \
  || { echo "FAIL: make check does not run tools/deps.sh check"; failed=1; }
others=$(grep -rlE 'apt-get +(-[a-z]+ +)*install|need\+=' "$src/.ci" "$src/Makefile" "$src/tests" "$src/tools" \
           "$src/packaging" "$src/examples" --exclude=deps.sh --exclude=deps_test.sh || true)
[ -z "$others" ] || { echo "FAIL: packages installed outside tools/deps.sh: $others"; failed=1; }

# jobs: cores, available memory in kB, wanted
while read -r cores available want; do
  meminfo=$work/meminfo
  if [ "$available" = none ]; then
    echo "MemTotal:       24000000 kB" >"$meminfo"
  else
    printf 'MemTotal:       24000000 kB\nMemAvailable:   %s kB\n' "$available" >"$meminfo"
  fi
  got=$(PATH="$fake:$PATH" FAKE_CORES=$cores THERMLET_MEMINFO=$meminfo sh "$tools/jobs.sh")
  if [ "$got" != "$want" ]; then
    echo "FAIL: jobs.sh with $cores cores and $available kB available: $got, want $want"
    failed=1
  fi
done <<'CASES'
15 22310712 15
15 2097152 3
2 22310712 2
15 300000 1
4 none 4
CASES
exit $failed
