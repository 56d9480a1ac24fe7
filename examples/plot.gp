# Draws a layout-2 or layout-3 log (-o 2 or -o 3) as a PNG: one line per
# sensor, temperature against the seconds since sampling began.
#
#   gnuplot -c examples/plot.gp LOG [PNG] [TITLE]
#
# PNG defaults to LOG with .png appended. Each log line is the elapsed time
# followed by one tab-separated column per sensor, so column 2 is sensor 0.
# A sensor that gave no reading in a sample leaves that line one column short.

if (ARGC < 1) {
    print "usage: gnuplot -c plot.gp LOG [PNG] [TITLE]"
    exit status 2
}
log = ARG1
png = (ARGC >= 2) ? ARG2 : log . ".png"
title = (ARGC >= 3) ? ARG3 : "Temperatures in " . log

set terminal pngcairo size 900,500 noenhanced
set output png
set datafile separator "\t"
set title title
set xlabel "seconds since the first sample"
set ylabel "temperature"
set key outside right
set grid

stats log using 0 nooutput
columns = STATS_columns
plot for [c = 2:columns] log using 1:c with linespoints title sprintf("sensor %d", c - 2)
