#!/usr/bin/env bash
# What the build, the tests and the package builds need from Debian's
# archive: the one list, which make check (through make deps) and .ci/run
# both install from. When nothing is missing it only looks, and is quick.
#
#   tools/deps.sh [check|all]
#     check  the build and what make check's tests use (the default)
#     all    also the Debian packages, the cross builds and the fuzz targets,
#            as CI builds them
#
# What is missing is installed with apt-get when this runs as root or sudo
# works without a password (sudo -n); otherwise it prints the apt-get line to
# run and goes on, and each test whose tool is missing skips, naming it.
# It fails only when an installation it tried failed.
#
# Environment:
#   THERMLET_DEPS_INSTALL=no  never install, only print the line
#   THERMLET_DEPS_MISSING     for this script's tests: the packages to take as
#                             missing, instead of looking
set -euo pipefail

group=${1:-check}
case $group in
  check|all) ;;
  *) echo "usage: tools/deps.sh [check|all]" >&2; exit 2 ;;
esac

# group  package                   present when
list='
check  g++                       cmd  g++
check  cmake                     cmd  cmake
check  make                      cmd  make
check  libgtest-dev              file /usr/include/gtest/gtest.h
check  libgmock-dev              file /usr/include/gmock/gmock.h
check  systemd                   cmd  systemd-analyze
check  strace                    cmd  strace
check  logrotate                 cmd  logrotate
check  libnss-wrapper            file /usr/lib/*/libnss_wrapper.so
check  bash-completion           file /usr/share/bash-completion/bash_completion
check  groff-base                cmd  groff
check  gnuplot-nox               cmd  gnuplot
check  prometheus                cmd  promtool
check  prometheus-node-exporter  cmd  prometheus-node-exporter
check  mosquitto                 file /usr/sbin/mosquitto
check  mosquitto-clients         cmd  mosquitto_sub
check  libmosquitto-dev          file /usr/include/mosquitto.h
check  openssl                   cmd  openssl
check  nlohmann-json3-dev        file /usr/include/nlohmann/json.hpp
all    lintian                   cmd  lintian
all    dpkg-dev                  cmd  dpkg-shlibdeps
all    qemu-user                 cmd  qemu-aarch64
all    g++-aarch64-linux-gnu     cmd  aarch64-linux-gnu-g++
all    g++-arm-linux-gnueabihf   cmd  arm-linux-gnueabihf-g++
all    libmosquitto-dev:arm64    file /usr/lib/aarch64-linux-gnu/libmosquitto.so
all    libmosquitto-dev:armhf    file /usr/lib/arm-linux-gnueabihf/libmosquitto.so
all    clang                     cmd  clang++
all    libclang-rt-14-dev        file /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
'

present() {
  local kind=$1 what=$2
  case $kind in
    cmd) command -v "$what" >/dev/null ;;
    file) compgen -G "$what" >/dev/null ;;
  esac
}

missing=()
while read -r g package kind what; do
  [ -n "$g" ] || continue
  [ "$group" = all ] || [ "$g" = check ] || continue
  if [ -n "${THERMLET_DEPS_MISSING+set}" ]; then
    [[ " $THERMLET_DEPS_MISSING " == *" $package "* ]] && missing+=("$package")
  else
    present "$kind" "$what" || missing+=("$package")
  fi
done <<<"$list"
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: nothing missing"
  exit 0
fi

# Another architecture's package needs that architecture known to dpkg first.
new_arches=()
known=" $(dpkg --print-architecture 2>/dev/null || true) $(dpkg --print-foreign-architectures 2>/dev/null | tr '\n' ' ') "
for package in "${missing[@]}"; do
  case $package in
    *:*)
      arch=${package#*:}
      [[ $known == *" $arch "* ]] || { new_arches+=("$arch"); known+="$arch "; } ;;
  esac
done

# apt-get waits for another installation on the machine instead of failing.
install=(apt-get install -q -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}")

as= sudo= run_as=
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo="sudo "; else run_as=" as root"; fi
fi
if [ "${THERMLET_DEPS_INSTALL:-yes}" = no ]; then
  why="THERMLET_DEPS_INSTALL=no"
elif ! command -v apt-get >/dev/null; then
  why="no apt-get on this system: these are Debian's names"
elif [ "$(id -u)" -eq 0 ]; then
  as=root
elif [ -z "$sudo" ]; then
  why="not root, and no sudo"
elif sudo -n true 2>/dev/null; then
  as=sudo
else
  why="not root, and sudo asks for a password"
fi

if [ -z "$as" ]; then
  echo "deps: missing: ${missing[*]}"
  echo "deps: not installing them ($why); to install them, run$run_as:"
  # dpkg takes one architecture a call.
  if [ ${#new_arches[@]} -gt 0 ]; then
    for arch in "${new_arches[@]}"; do
      echo "    ${sudo}dpkg --add-architecture $arch"
    done
    echo "    ${sudo}apt-get update"
  fi
  echo "    ${sudo}apt-get install --no-install-recommends ${missing[*]}"
  exit 0
fi

run=()
[ "$as" = root ] || run=(sudo -n)
echo "deps: installing with apt-get (as $as): ${missing[*]}"
if [ ${#new_arches[@]} -gt 0 ]; then
  for arch in "${new_arches[@]}"; do
    "${run[@]}" dpkg --add-architecture "$arch"
  done
fi
"${run[@]}" apt-get update -q -o DPkg::Lock::Timeout=600
"${run[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
