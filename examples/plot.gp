# Draws a layout-2 or layout-3 log (-o 2 or -o 3) as a PNG: one line per
# sensor, temperature against the seconds since sampling began.
#
#   gnuplot -c examples/plot.gp LOG [PNG] [TITLE] [UNIT]
#
# PNG defaults to LOG with .png appended. UNIT is C (the default, layout 2)
# or F (layout 3). Each log line is the elapsed time followed by one
# tab-separated column per sensor, so column 2 is sensor 0. A log written
# with --header starts with a "# seconds" line naming the columns; the
# legend then shows those names, else "sensor N".

if (ARGC < 1) {
    print "usage: gnuplot -c plot.gp LOG [PNG] [TITLE] [UNIT]"
    exit status 2
}
log = ARG1
png = (ARGC >= 2 && ARG2 ne "") ? ARG2 : log . ".png"
title = (ARGC >= 3 && ARG3 ne "") ? ARG3 : "Temperatures in " . log
unit = (ARGC >= 4 && ARG4 eq "F") ? "°F" : "°C"

set encoding utf8
set terminal pngcairo size 900,500 noenhanced
set output png
set datafile separator "\t"
set title title
set xlabel "time since the first sample (s)"
set ylabel "temperature (" . unit . ")"
set key outside right
set grid
# A sensor that stays at the highest or lowest value, or the first and last
# sample, would be drawn on the frame and hidden by it.
set offsets graph 0.02, graph 0.02, graph 0.05, graph 0.05

# The heading is a comment to gnuplot. Its names are taken from the first
# line as they are, split at the tabs only: gnuplot's own column headings
# would read a double quote in a name as a quote.
first = system("head -n 1 '" . log . "'")
heading = (first[1:9] eq "# seconds")
field(s, n) = (n <= 0) ? (strstrt(s, "\t") ? s[1:strstrt(s, "\t") - 1] : s) \
                       : (strstrt(s, "\t") ? field(s[strstrt(s, "\t") + 1:], n - 1) : "")
name(c) = heading ? field(first, c - 1) : sprintf("sensor %d", c - 2)

stats log using 0 nooutput
columns = STATS_columns
plot for [c = 2:columns] log using 1:c with linespoints title name(c)
