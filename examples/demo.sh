#!/usr/bin/env bash
# Runs the three programs through their whole job against the simulated
# network of network.txt beside this script: walk, discovery, readings in
# layout 1, then a layout-2 log. thermlet_w1 reaches the simulated kernel bus
# master through the simulator's preload library, thermlet_sim_w1.so, found
# beside thermlet_sim in a build directory or in ../lib/thermlet from it. It works in a temporary directory of its own and runs the
# programs found on PATH, as installed (the package puts this script in
# /usr/share/doc/thermlet/examples), or those of a build directory (make demo
# builds them and names it).
#
# Environment, all optional:
#   THERMLET_BUILD     directory holding the programs (default: find them on PATH)
#   THERMLET_INTERVAL  seconds between samples, the -d value (default: 1)
#   THERMLET_LOG_DIR   where the layout-2 logs are left (default: a new
#                      directory under TMPDIR, named at the end)
#   THERMLET_READ_TIME conversion wait in milliseconds, the -r value (default: 100)
#   THERMLET_NETWORK   the network to simulate (default: network.txt beside this script)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
interval=${THERMLET_INTERVAL:-1}
network=${THERMLET_NETWORK:-$here/network.txt}

# A short conversion wait keeps the demo quick; the simulated sensors finish
# their conversions well within it.
read_ms=${THERMLET_READ_TIME:-100}
conversion_ms=$((read_ms / 2))

# The path of each program, by its name.
ds2480b= passive= w1= sim=
for name in ds2480b passive w1 sim; do
    if [ -n "${THERMLET_BUILD:-}" ]; then
        path=$THERMLET_BUILD/thermlet_$name
        case $path in /*) ;; *) path=$PWD/$path ;; esac
        [ -x "$path" ] || path=
    else
        path=$(command -v "thermlet_$name" || true)
    fi
    if [ -z "$path" ]; then
        if [ -n "${THERMLET_BUILD:-}" ]; then
            echo "demo: $THERMLET_BUILD/thermlet_$name not found; run make first" >&2
        else
            echo "demo: thermlet_$name is not on PATH; install the package, or name a build directory in THERMLET_BUILD" >&2
        fi
        exit 1
    fi
    eval "$name=\$path"
done
sim_dir=$(dirname "$(readlink -f "$sim")")
w1_library= w1_socket=
for candidate in "$sim_dir/thermlet_sim_w1.so" "$sim_dir/../lib/thermlet/thermlet_sim_w1.so"; do
    if [ -r "$candidate" ]; then
        w1_library=$(readlink -f "$candidate")
        break
    fi
done
if [ -z "$w1_library" ]; then
    echo "demo: thermlet_sim_w1.so is neither beside $sim nor in $sim_dir/../lib/thermlet" >&2
    exit 1
fi
if [ ! -r "$network" ]; then
    echo "demo: $network not found" >&2
    exit 1
fi
if [ -n "${THERMLET_LOG_DIR:-}" ]; then
    log_dir=$THERMLET_LOG_DIR
    case $log_dir in /*) ;; *) log_dir=$PWD/$log_dir ;; esac
    mkdir -p "$log_dir"
else
    log_dir=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-demo-logs.XXXXXX")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/thermlet-demo.XXXXXX")
sim_pid=

stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}

cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the simulator for one adapter model and sets device to the serial
# device it serves (for w1, the socket that stands for the kernel's connector).
start_simulator() {
    local adapter=$1 out=$work/sim-$1.out
    : >"$out"
    local where=(--link "$work/tty-$adapter")
    # The kernel's master has no device node: the simulator serves a socket.
    [ "$adapter" = w1 ] && where=(--w1-master 1)
    "$sim" --adapter "$adapter" --network "$network" \
        --conversion-ms "$conversion_ms" "${where[@]}" \
        >"$out" 2>"$work/sim-$adapter.err" &
    sim_pid=$!
    device=
    local tries=0
    while [ -z "$device" ]; do
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            echo "demo: thermlet_sim did not start:" >&2
            cat "$work/sim-$adapter.err" >&2
            sim_pid=
            exit 1
        fi
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "demo: thermlet_sim printed no device path within 10 seconds" >&2
            exit 1
        fi
        sleep 0.1
        device=$(head -n 1 "$out")
        case $device in /*) ;; *) device= ;; esac
    done
    echo "thermlet_sim (pid $sim_pid) serves the $adapter adapter model on $device"
}

# Shows a command as a person would type it, then runs it (thermlet_NAME by
# the path found for NAME) from the work directory.
run() {
    local name=$1 path
    shift
    eval "path=\$$name"
    echo
    echo "\$ thermlet_$name $*" | sed "s|$PWD/||g"
    local status=0
    if [ "$name" = w1 ]; then
        # The simulated master instead of the kernel's; its lock file in the work directory.
        (cd "$work" && LD_PRELOAD=$w1_library THERMLET_W1_SOCKET=$w1_socket THERMLET_LOCK_DIR=$work \
            "$path" "$@") || status=$?
    else
        (cd "$work" && "$path" "$@") || status=$?
    fi
    if [ "$status" -ne 0 ]; then
        echo "demo: thermlet_$name $* ended with status $status" >&2
        exit 1
    fi
}

show() {
    echo
    echo "\$ cat $1"
    cat "$work/$1"
}

demo_program() {
    local adapter=$1 program=thermlet_$1
    local conf=$adapter.conf log=$log_dir/demo-$adapter.log

    echo
    echo "=== $program ==="
    start_simulator "$adapter"
    if [ "$adapter" = w1 ]; then
        w1_socket=$device
        device=w1_bus_master1
    fi
    printf 'TTY %s\nREAD_TIME %d\n' "$device" "$read_ms" >"$work/$conf"
    show "$conf"
    run "$adapter" -c "$conf" -w
    run "$adapter" -c "$conf" -i
    show "$conf"
    run "$adapter" -c "$conf" -q -a -n 3 -d "$interval"
    rm -f "$log"
    run "$adapter" -c "$conf" -q -a -o 2 -n 3 -d "$interval" -l "$log"
    echo
    echo "\$ cat $log" | sed "s|$PWD/||g"
    cat "$log"
    stop_simulator
}

demo_program ds2480b
demo_program passive
demo_program w1
echo
echo "Done. Plot a layout-2 log with:"
echo "  gnuplot -c $here/plot.gp $log_dir/demo-ds2480b.log $log_dir/demo.png" |
    sed "s|$PWD/||g"
