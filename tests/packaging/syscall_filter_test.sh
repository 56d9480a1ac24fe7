#!/usr/bin/env bash
# Every system call the programs make through a walk, a discovery and a few
# samples against the simulator is one the units' SystemCallFilter allows
# (a call outside it would kill the service with SIGSYS), and every socket
# they open is of a family the units' RestrictAddressFamilies allows: with
# --mqtt too, against a real Mosquitto when it is installed. thermlet_w1 runs
# through the test suite's preload library, which stands a local socket in
# for its netlink one: its socket calls are allowed by the filter as the
# netlink ones are.
set -euo pipefail
command -v strace >/dev/null || { echo "skipped: strace is not installed"; exit 77; }
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
# The sanitizers' runtime makes calls of its own, and stops under ptrace.
grep -q '^THERMLET_SANITIZE:BOOL=ON' "$2/CMakeCache.txt" &&
    { echo "skipped: a sanitizer build"; exit 77; }
source "$(dirname "$0")/stage.sh"
trap 'echo "failed: line $LINENO: $BASH_COMMAND"' ERR

# The names a filter line stands for, groups expanded.
calls_of() {
    local word
    for word in "$@"; do
        case $word in
        @*) calls_of $(systemd-analyze syscall-filter "$word" | sed -n '2,$p' | sed 's/#.*//') ;;
        *) echo "$word" ;;
        esac
    done
}

failed=0
for unit in thermlet.service thermlet-logger.service; do
    allowed= denied=
    while read -r value; do
        case $value in
        "~"*) denied+=" ${value#\~}" ;;
        *) allowed+=" $value" ;;
        esac
    done < <(sed -n 's/^SystemCallFilter=//p' "$stage/usr/lib/systemd/system/$unit")
    calls_of $allowed | sort -u >"$work/$unit.allowed"
    calls_of $denied | sort -u >"$work/$unit.denied"
    comm -23 "$work/$unit.allowed" "$work/$unit.denied" >"$work/$unit.permitted"
done
cmp -s "$work/thermlet.service.permitted" "$work/thermlet-logger.service.permitted" || {
    echo "the two units filter differently"
    exit 1
}

sim_pid=
stop_simulator() {
    [ -z "$sim_pid" ] || { kill "$sim_pid"; wait "$sim_pid" || true; }
    sim_pid=
}
broker_pid=
stop_broker() {
    [ -z "$broker_pid" ] || { kill "$broker_pid"; wait "$broker_pid" || true; }
    broker_pid=
}
trap 'stop_simulator; stop_broker; rm -rf "$work"' EXIT

# A broker on a loopback port of this run's own, when Mosquitto is there and
# the programs were built with MQTT.
mqtt_args=
mosquitto=$(command -v mosquitto || ls /usr/sbin/mosquitto 2>/dev/null || true)
if [ -n "$mosquitto" ] && ! "$stage/usr/bin/thermlet_ds2480b" -q -a -s /dev/null --mqtt mqtt://x 2>&1 |
    grep -q "has no MQTT"; then
    for attempt in 1 2 3 4 5; do
        port=$((20000 + ($$ * 7 + attempt * 1009) % 40000))
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
        "$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
        broker_pid=$!
        for _ in $(seq 100); do
            grep -q "listen socket on port $port" "$work/mosquitto.log" && break
            kill -0 "$broker_pid" 2>/dev/null || break
            sleep 0.05
        done
        if kill -0 "$broker_pid" 2>/dev/null; then
            mqtt_args="-q -r 50 -a -n 2 -d 1 --mqtt mqtt://127.0.0.1:$port"
            break
        fi
        wait "$broker_pid" || true
        broker_pid=
    done
fi

shim=$build_dir/libw1_netlink_shim.so
# A master number of this run's own: the lock file is named after it.
master=$((700000 + $$ % 100000))
for adapter in ds2480b passive w1; do
    [ "$adapter" != w1 ] || [ -f "$shim" ] || continue
    "$build_dir/thermlet_sim" --adapter "$adapter" --network "$source_dir/examples/network.txt" \
        --conversion-ms 20 --w1-master "$master" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    device=
    for _ in $(seq 100); do
        device=$(head -n 1 "$work/sim.out")
        case $device in /*) break ;; *) device= ;; esac
        sleep 0.1
    done
    [ -n "$device" ] || { cat "$work/sim.out"; exit 1; }
    program=$stage/usr/bin/thermlet_$adapter
    conf=$work/$adapter.conf
    run_env=()
    if [ "$adapter" = w1 ]; then
        run_env=(env "LD_PRELOAD=$shim" "THERMLET_W1_SOCKET=$device")
        device=w1_bus_master$master
    fi
    # The long options too: their sinks write files of their own.
    printf '28A2D9840B000097 living room\n' >"$work/names"
    for args in "-s $device -w" "-s $device -r 50 -i" "-q -r 50 -a -n 2 -d 1 -l $work/log" \
        "-q -r 50 -a -o 2 --header --simultaneous --names $work/names --prometheus $work/metrics.prom -l $work/log" \
        ${mqtt_args:+"$mqtt_args"} "--help"; do
        # shellcheck disable=SC2086 # the arguments are words
        strace -f -qq -o "$work/trace" "${run_env[@]}" "$program" -c "$conf" $args >/dev/null 2>&1
        sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/trace" | grep -E '^[a-z_0-9]+$' >>"$work/used"
        grep -oE '(^|[^a-z_])socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/.*(//' >>"$work/families" || true
    done
    stop_simulator
done
sort -u "$work/used" >"$work/used.sorted"
outside=$(comm -23 "$work/used.sorted" "$work/thermlet.service.permitted")
if [ -n "$outside" ]; then
    echo "calls the units' SystemCallFilter does not allow:" $outside
    failed=1
fi
# socket() of a family the units refuse fails with EAFNOSUPPORT (socketpair
# is not restricted). The w1 shim's stand-in AF_UNIX socket counts as the
# netlink one it replaces.
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$stage/usr/lib/systemd/system/thermlet.service")
[ -n "$mqtt_args" ] || echo "mosquitto not installed or no MQTT in this build: no --mqtt run"
for family in $(sort -u "$work/families" 2>/dev/null); do
    [ "$family" = AF_UNIX ] && [ -f "$shim" ] && continue
    case " $families " in
    *" $family "*) ;;
    *) echo "the programs open an $family socket, which RestrictAddressFamilies=$families refuses"; failed=1 ;;
    esac
done
echo "socket families:" $(sort -u "$work/families" 2>/dev/null)
echo "calls made:" $(cat "$work/used.sorted")
exit "$failed"
