/*
 * Prints the program's fixed help texts to standard output: the banner, the usage text and the
 * list of long options. Each text is one string constant private to this file, and small functions
 * write them out, so callers choose a text by the function they call. The full usage output is put
 * together from the other two functions around its own text, so a change to the banner or the long
 * options shows there too. Nothing here keeps state, flushes the stream or reports a failed write.
 */
#include <cstdio>

#include "frontend/command_line.h"

namespace {

// Adjacent literals join into one string with nothing between them, so each line carries its own
// newline. The lone newline at the end leaves a blank line after the banner, whatever is printed
// next.
constexpr const char* BANNER =
    "Thermlet v3.0.0 - temperature logger for 1-Wire networks\n"
    "Free software, distributed in the hope that it is useful, but WITHOUT ANY WARRANTY.\n"
    "\n";

// The "-U" stands in the usage line although no such option exists.
constexpr const char* USAGE =
    "\n"
    "Usage: thermlet -s<device> [-i -U -l -r -v -t -a -d -n -o]\n"
    "                -i                            Initalize .thermletrc file\n"
    "                -w                            Walk the full device tree\n"
    "                -s /dev/ttyS0                 Set serial port\n"
    "                -l /var/log/temperature       Send output to logfile\n"
    "                -c thermlet.conf              Configuration File\n"
    "                -r 1000                       Read delay in mS\n"
    "                -v                            Verbose output\n"
    "                -t 0                          Read Sensor #\n"
    "                -q                            No Copyright notice\n"
    "                -a                            Read all Sensors\n"
    "                -d 5                          Delay between samples (in sec.)\n"
    "                -n 50                         Number of times to repeat\n"
    "                -o 2                          Output format for logfile\n"
    "                -o\"output format string\"      See description below\n"
    "\n"
    "Logfile formats:  1 = One line per sensor, time, C, F (default)\n"
    "                  2 = One line per sample, elapsed time, temperature in C\n"
    "                  3 = Same as #2, except temperature is in F\n"
    "        #2 and #3 have the data seperated by tabs, suitable for import\n"
    "        into a spreadsheet or other graphing software.\n"
    "\n"
    "        The format string uses strftime tokens plus 3 special ones for\n"
    "        thermlet - %s for sensor #, %C for centigrage, %F for fahrenheight,\n"
    "        %R to output the hex serial number, and %N for seconds since Epoch.\n"
    "        The case of the token is important! The default format string is:\n"
    "        \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\" which gives you an\n"
    "        output of: May 24 21:25:43 Sensor 0 C: 23.66 F: 74.59\n"
    "\n";

// Capabilities beyond the usage text above, which stays as it is.
constexpr const char* LONG_OPTIONS_TEXT =
    "Long options:\n"
    "        --simultaneous     Convert every sensor at once, then read them all\n"
    "        --resolution BITS  DS18B20 and DS1822 at 9 to 12 bits, waited for as such\n"
    "        --names FILE       Sensor names by ROM id (the %L token)\n"
    "        --header           Column headings in layouts 2 and 3\n"
    "        --prometheus FILE  Keep FILE as a Prometheus textfile of each sample\n"
    "        --baud SPEED       thermlet_ds2480b: 19200, 57600 or 115200 baud after detection\n"
    "        --slot-by-slot     thermlet_passive: each time slot waits for its echo\n"
    "        --burst            thermlet_passive: slots in bursts, the default (accepted)\n"
    "        --wait SECONDS     Wait so long for a device in use (default 10, 0: none)\n"
    "        --epoch            Unix time, not elapsed seconds, in layouts 2 and 3\n"
    "        --mqtt URL         Publish each sample to mqtt://[USER@]HOST[:PORT] or mqtts://...\n"
    "        --mqtt-ca FILE     CA certificates of an mqtts:// broker (default: the system's)\n"
    "        --mqtt-password-file FILE\n"
    "                           The broker password, the file's first line (or THERMLET_MQTT_PASSWORD)\n"
    "        --mqtt-client-id ID\n"
    "                           Client id (default: thermlet, a hash of the host name, the process id)\n"
    "        --mqtt-topic PREFIX\n"
    "                           Topic prefix (default thermlet/HOSTNAME)\n"
    "        --mqtt-discovery DPREFIX\n"
    "                           Home Assistant discovery prefix (default homeassistant, '': none)\n"
    "        --mqtt-expire SECONDS\n"
    "                           expire_after of the discovery (default: a loop's three intervals)\n"
    "        --mqtt-timeout SECONDS\n"
    "                           A single run waits so long for acknowledgements (default 5)\n"
    "        --help             This text on standard output, status 0\n"
    "        --version          The program's name and version\n"
    "\n";

}  // namespace

void print_banner() { std::fputs(BANNER, stdout); }

// The order is fixed by the texts themselves: the usage text opens with a newline and closes with
// a blank line, so the banner stands two blank lines above it and the long options one below.
void print_usage() {
    print_banner();
    // The text holds percent signs meant for the reader, such as %s and %C. fputs copies them as
    // they are, where printf would take them for conversions and look for arguments that were
    // never passed.
    std::fputs(USAGE, stdout);
    // Defined further down, so this call relies on the declaration in command_line.h; a changed
    // signature has to change there as well.
    print_long_options();
}

// fputs adds no newline of its own, unlike puts, so the blank line that ends the list comes from
// the text. The %L in the --names entry is again printed literally.
void print_long_options() { std::fputs(LONG_OPTIONS_TEXT, stdout); }
