#!/usr/bin/env bash
# The cross-built programs of one architecture under qemu-user against the
# native simulator, each beside the native program on a simulator of its own:
# walk, discovery and readings must print the same, write the same
# configuration file and put the same bytes on the line. With Mosquitto
# installed, a run with --mqtt through the architecture's own libmosquitto
# must publish what the native one publishes.
#
#   tests/cross/check.sh ARCH CROSS_BUILD NATIVE_BUILD
set -euo pipefail

arch=$1
cross_build=$(cd "$2" && pwd)
native_build=$(cd "$3" && pwd)
case $arch in
arm64) qemu=qemu-aarch64 sysroot=/usr/aarch64-linux-gnu cxx=aarch64-linux-gnu-g++ ;;
armhf) qemu=qemu-arm sysroot=/usr/arm-linux-gnueabihf cxx=arm-linux-gnueabihf-g++ ;;
*)
    echo "cross-check: ARCH=$arch: arm64 or armhf" >&2
    exit 2
    ;;
esac
command -v "$qemu" >/dev/null || {
    echo "cross-check: $qemu not found (Debian package qemu-user)" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-cross.XXXXXX")
sim_pid=
broker_pid=
cleanup() {
    for pid in "$sim_pid" "$broker_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A broker on a loopback port of this run's own, for the MQTT run.
mqtt_port=
mosquitto=$(command -v mosquitto || ls /usr/sbin/mosquitto 2>/dev/null || true)
if [ -n "$mosquitto" ] && command -v mosquitto_sub >/dev/null; then
    for attempt in 1 2 3 4 5; do
        port=$((20000 + ($$ * 13 + attempt * 1013) % 40000))
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
        "$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
        broker_pid=$!
        for _ in $(seq 100); do
            grep -q "listen socket on port $port" "$work/mosquitto.log" && break
            kill -0 "$broker_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$broker_pid" 2>/dev/null && { mqtt_port=$port; break; }
        wait "$broker_pid" || true
        broker_pid=
    done
fi
[ -n "$mqtt_port" ] || echo "cross-check: mosquitto and mosquitto_sub not installed: no MQTT run"
# The MQTT client runs in a thread of its own, which not every qemu-user
# can start (some hang or crash in the clone): a program that only starts
# and joins a thread says whether this one can.
if [ -n "$mqtt_port" ]; then
    printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$work/thread.cpp"
    if ! "$cxx" -pthread -o "$work/thread" "$work/thread.cpp" 2>"$work/thread.err" ||
        ! timeout -s KILL 10 "$qemu" -L "$sysroot" "$work/thread" >/dev/null 2>&1; then
        echo "cross-check: $qemu cannot run a program that starts a thread on this machine: no MQTT run"
        kill "$broker_pid" 2>/dev/null || true
        wait "$broker_pid" 2>/dev/null || true
        broker_pid= mqtt_port=
    fi
fi

# Fixed temperatures, so that two runs read the same; a sensor of each family
# and a coupler with a sensor on each branch.
cat >"$work/network.txt" <<'NET'
28A2D9840B000097 temp=21.5
225B3F1C000000 temp=-10.125
106E412C020800 temp=-4.5
01B84E6C120000
coupler 1F3C7005000000
  main
    2811623A0B0000 temp=35 resolution=11
  aux
    287C019E0B0000 temp=5.0625
end
NET

# Starts a simulator of the adapter with its trace in $1.trace; sets device.
start_simulator() {
    local adapter=$1 name=$2
    "$native_build/thermlet_sim" --adapter "$adapter" --network "$work/network.txt" \
        --conversion-ms 20 --trace "$work/$name.trace" >"$work/$name.sim" 2>&1 &
    sim_pid=$!
    device=
    for _ in $(seq 100); do
        device=$(head -n 1 "$work/$name.sim")
        case $device in /*) return ;; esac
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "cross-check: thermlet_sim did not start:" >&2
    cat "$work/$name.sim" >&2
    exit 1
}

stop_simulator() {
    kill "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
}

# Runs one program's session in $work/$name: the commands, their outputs and
# statuses in $work/$name.txt, the wire in $work/$name.wire.
session() {
    local adapter=$1 name=$2
    shift 2
    local dir=$work/$name
    mkdir -p "$dir"
    start_simulator "$adapter" "$name"
    : >"$work/$name.txt"
    local args
    for args in "-s $device -w" "-s $device -r 50 -i" "-q -r 50 -t 0 -o %s_%R_%C_%F" \
        "-q -r 50 -a -o %s_%R_%.2C_%.2F" "-q -r 50 -a -o 2"; do
        local status=0
        # shellcheck disable=SC2086 # the arguments are words
        (cd "$dir" && "$@" -c conf $args >out 2>err) || status=$?
        {
            echo "\$ thermlet_$adapter -c conf $args"
            cat "$dir/out"
            sed 's/^/stderr: /' "$dir/err"
            echo "status $status"
        } >>"$work/$name.txt"
    done
    if [ -n "$mqtt_port" ]; then
        # Each session under a topic prefix of its own, so that one cannot
        # read what the other left retained; all eleven messages are retained.
        local status=0
        (cd "$dir" && "$@" -c conf -q -r 50 -a -o %R_%.4C --mqtt "mqtt://127.0.0.1:$mqtt_port" \
            --mqtt-topic "cross-$name" --mqtt-discovery '' >out 2>err) || status=$?
        {
            echo "\$ thermlet_$adapter -c conf -q -r 50 -a -o %R_%.4C --mqtt ..."
            cat "$dir/out"
            sed 's/^/stderr: /' "$dir/err"
            echo "status $status"
            mosquitto_sub -p "$mqtt_port" -t "cross-$name/#" -v -C 11 -W 5 | sed "s|^cross-$name/|PREFIX/|" | LC_ALL=C sort
        } >>"$work/$name.txt"
    fi
    echo "--- conf" >>"$work/$name.txt"
    cat "$dir/conf" >>"$work/$name.txt" 2>&1 || true
    stop_simulator
    # The bytes and the line settings they went at, without their times.
    # Settings changed in quick succession may come as one report or as
    # several, as the program's pace lets the pseudo-terminal merge them:
    # only the last of a row counts.
    sed -E 's/^# [0-9.]+ /# /; s/^[0-9.]+ //' "$work/$name.trace" |
        awk '/^# line settings changed/ { held = $0; next }
             held != "" { print held; held = "" }
             { print }
             END { if (held != "") print held }' >"$work/$name.wire"
    # Both sessions use a device of their own.
    sed -i "s|$device|DEVICE|g" "$work/$name.txt"
}

failed=0
for adapter in ds2480b passive; do
    program=thermlet_$adapter
    session "$adapter" "native-$adapter" "$native_build/$program"
    session "$adapter" "$arch-$adapter" "$qemu" -L "$sysroot" "$cross_build/$program"

    echo "=== $qemu -L $sysroot $cross_build/$program ($(wc -l <"$work/$arch-$adapter.wire") lines of line traffic)"
    cat "$work/$arch-$adapter.txt"
    if ! diff -u "$work/native-$adapter.txt" "$work/$arch-$adapter.txt"; then
        echo "cross-check: $arch $program prints otherwise than the native one" >&2
        failed=1
    fi
    if ! diff -u "$work/native-$adapter.wire" "$work/$arch-$adapter.wire" >"$work/wire.diff"; then
        head -n 40 "$work/wire.diff"
        echo "cross-check: $arch $program puts other bytes on the line than the native one" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "cross-check: $arch: the same output, files and line traffic as the native programs"
exit "$failed"
