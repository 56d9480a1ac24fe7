#!/usr/bin/env bash
# bash-completion finds the installed completion under each program's name,
# and what it offers, word by word, through compgen.
set -euo pipefail
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "skipped: bash-completion is not installed"; exit 77; }
source "$(dirname "$0")/stage.sh"

# Serial devices and files of the test's own.
dev=$work/dev
mkdir -p "$dev/serial/by-id" "$work/files/sub"
touch "$dev"/{ttyUSB0,ttyS0,ttyAMA0,tty,tty1,tty63,null} "$work/files"/{conf,log.txt}
# The kernel's bus masters, as sysfs lists them beside their slaves.
w1=$work/w1
mkdir -p "$w1"/{w1_bus_master1,w1_bus_master2,28-0000012345ab}
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
by_id=$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
f=$work/files

export XDG_DATA_DIRS=$stage/usr/share BASH_COMPLETION_USER_DIR=$work/none
# Each case: the words up to the cursor, then what comes back, in order.
bash -s "$loader" "$dev" "$w1" <<CASES
set -u
source "\$1" || exit 1
failed=0
for program in thermlet_ds2480b thermlet_passive thermlet_w1; do
    __load_completion \$program
    registered=\$(complete -p \$program 2>/dev/null) || { echo "no completion for \$program"; exit 1; }
    [[ \$registered == "complete -F _thermlet \$program" ]] || { echo "\$registered"; exit 1; }
done
_thermlet_dev=\$2
_thermlet_w1=\$3

check() {
    local want=\$1
    shift
    COMP_WORDS=("\$@")
    COMP_CWORD=\$((\$# - 1))
    COMP_LINE="\$*"
    COMP_POINT=\${#COMP_LINE}
    COMPREPLY=()
    _thermlet
    local got=
    ((\${#COMPREPLY[@]} == 0)) || got=\$(printf '%s\n' "\${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    if [[ "\$got" != "\$want" ]]; then
        echo "\$*: got '\$got', want '\$want'"
        failed=1
    fi
}

check "--header --help " thermlet_passive --he
check "--burst --epoch --header --help --mqtt --mqtt-ca --mqtt-client-id --mqtt-discovery --mqtt-expire --mqtt-password-file --mqtt-timeout --mqtt-topic --names --prometheus --resolution --simultaneous --slot-by-slot --version --wait " thermlet_passive --
check "--baud --epoch --header --help --mqtt --mqtt-ca --mqtt-client-id --mqtt-discovery --mqtt-expire --mqtt-password-file --mqtt-timeout --mqtt-topic --names --prometheus --resolution --simultaneous --version --wait -a -c -d -f -h -i -l -n -o -q -r -s -t -v -w " thermlet_ds2480b -
check "mqtt:// mqtts:// " thermlet_w1 -a --mqtt ""
check "--mqtt-password-file " thermlet_w1 -a --mqtt-pa
check "--baud " thermlet_ds2480b --ba
check "" thermlet_passive --ba
check "115200 19200 57600 " thermlet_ds2480b -a --baud ""
check "10 11 12 9 " thermlet_passive -a --resolution ""
check "0 1 2 3 " thermlet_ds2480b -a -o ""
check "2 " thermlet_ds2480b -o 2
# The stable names and the serial ports, not the consoles.
check "$by_id $dev/ttyAMA0 $dev/ttyS0 $dev/ttyUSB0 " thermlet_ds2480b -s ""
check "$by_id " thermlet_passive -a -s $dev/serial/by-id/usb
check "$dev/ttyUSB0 " thermlet_passive -s $dev/ttyU
check "w1_bus_master1 w1_bus_master2 " thermlet_w1 -a -s ""
check "w1_bus_master2 " thermlet_w1 -s w1_bus_master2
# A path that is none of those: any file.
check "$f/conf " thermlet_passive -s $f/c
check "$f/conf $f/log.txt $f/sub " thermlet_ds2480b -c $f/
check "$f/log.txt " thermlet_ds2480b -a -l $f/l
check "$f/conf " thermlet_ds2480b --names $f/c
check "$f/conf " thermlet_passive --mqtt-ca $f/c
check "$f/conf " thermlet_ds2480b --names = $f/c
check "$f/conf $f/log.txt $f/sub " thermlet_ds2480b --prometheus = $f/
check "" thermlet_ds2480b -t ""
check "" thermlet_ds2480b -n ""
check "" thermlet_ds2480b -a ""
exit \$failed
CASES
