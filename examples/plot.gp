# Draws a layout-2 or layout-3 log (-o 2 or -o 3) as a PNG (or an SVG): one
# line per sensor, temperature against the seconds since sampling began, or
# against the clock for a log written with --epoch.
#
#   gnuplot -c examples/plot.gp LOG [OUTPUT] [TITLE] [UNIT]
#
# OUTPUT defaults to LOG with .png appended; a name ending in .svg gives an
# SVG. UNIT is C (the default, layout 2) or F (layout 3). Each log line is
# the time followed by one tab-separated column per sensor. A log written
# with --header holds a heading line ("# seconds" or "# epoch", then the
# sensors' names) wherever the columns change and at the top of each file;
# every block of lines is drawn under the names of the heading above it, and
# a sensor keeps its colour from block to block. Lines without a heading
# above them are "sensor N". The time axis is the form of the first heading:
# blocks of the other form are left out.

if (ARGC < 1) {
    print "usage: gnuplot -c plot.gp LOG [OUTPUT] [TITLE] [UNIT]"
    exit status 2
}
log = ARG1
output = (ARGC >= 2 && ARG2 ne "") ? ARG2 : log . ".png"
title = (ARGC >= 3 && ARG3 ne "") ? ARG3 : "Temperatures in " . log
unit = (ARGC >= 4 && ARG4 eq "F") ? "°F" : "°C"

# This script and the names in a log are UTF-8, which both terminals take as
# it is. No "set encoding utf8": in the C locale of a cron job it only warns
# that the degree sign has no form there, and changes nothing drawn.
if (strlen(output) > 4 && output[strlen(output) - 3:] eq ".svg") {
    set terminal svg size 900,500 noenhanced
} else {
    set terminal pngcairo size 900,500 noenhanced
}
set output output
set datafile separator "\t"
set title title
set ylabel "temperature (" . unit . ")"
set key outside right
set grid
# A sensor that stays at the highest or lowest value, or the first and last
# sample, would be drawn on the frame and hidden by it.
set offsets graph 0.02, graph 0.02, graph 0.05, graph 0.05

# The log as the shell names it, whatever it holds.
shell_quote(s) = strstrt(s, "'") ? s[1:strstrt(s, "'") - 1] . "'\\''" . shell_quote(s[strstrt(s, "'") + 1:]) : s
quoted = "'" . shell_quote(log) . "'"

# awk reads the headings: one line per column to draw, with the block it
# belongs to, its column, its name, its colour (one per name, in the order
# the names first come), and whether it is the name's first line, which goes
# in the key. Names are taken as they are, split at the tabs only: gnuplot's
# own column headings would read a double quote in a name as a quote. The
# first block decides the form of the time axis; the last line says which,
# and the first and last time drawn.
planner = "awk -F '\t' '" . \
    "function add(b, c, name) { if (!(name in colour)) { colour[name] = ++colours; first = 1 } else first = 0;" . \
    "  print b \"\t\" c \"\t\" name \"\t\" colour[name] \"\t\" first }" . \
    "function form(e) { if (!formed) { formed = 1; epoch = e } return e == epoch }" . \
    "/^# / { b++; keep = form($1 == \"# epoch\"); if (keep) for (c = 2; c <= NF; c++) add(b, c, $c); next }" . \
    "b == 0 && !seen { seen = 1; keep = form(0); if (keep) for (c = 2; c <= NF; c++) add(0, c, \"sensor \" (c - 2)) }" . \
    "keep && $1 != \"\" { t = $1 + 0; if (!spanned || t < lo) lo = t; if (!spanned || t > hi) hi = t; spanned = 1 }" . \
    "END { print \"epoch\t\" (epoch + 0) \"\t\" (lo + 0) \"\t\" (hi + 0) }' "
plan = system(planner . quoted)
lines = int(system(planner . quoted . " | wc -l")) - 1
field(s, n) = (n <= 0) ? (strstrt(s, "\t") ? s[1:strstrt(s, "\t") - 1] : s) \
                       : (strstrt(s, "\t") ? field(s[strstrt(s, "\t") + 1:], n - 1) : "")
line_of(s, n) = (n <= 1) ? (strstrt(s, "\n") ? s[1:strstrt(s, "\n") - 1] : s) \
                         : (strstrt(s, "\n") ? line_of(s[strstrt(s, "\n") + 1:], n - 1) : "")
if (lines <= 0) {
    print "plot.gp: " . log . " holds no samples"
    exit status 1
}
summary = line_of(plan, lines + 1)
epoch = int(field(summary, 1))
first_time = real(field(summary, 2))
last_time = real(field(summary, 3))

array block[lines]
array column_of[lines]
array name_of[lines]
array colour_of[lines]
array in_key[lines]
do for [i = 1:lines] {
    entry = line_of(plan, i)
    block[i] = int(field(entry, 0))
    column_of[i] = int(field(entry, 1))
    name_of[i] = field(entry, 2)
    colour_of[i] = int(field(entry, 3))
    in_key[i] = int(field(entry, 4))
}

# Clock times: a step between labels from this list, the smallest that
# gives at most 6 labels over the span, and labels as short as that step
# allows, so that they never run into each other (a minute, a week or years
# of an epoch log). gnuplot counts the steps from the Epoch: they fall on
# whole minutes, hours and UTC days.
if (epoch) {
    steps = "1 2 5 10 15 30 60 120 300 600 900 1800 3600 7200 10800 21600 43200 " . \
            "86400 172800 345600 604800 1209600 2419200 4838400 7257600 14515200 29030400 " . \
            "58060800 116121600 290304000"
    span = last_time - first_time
    step = 0
    do for [k = 1:words(steps)] {
        if (step == 0 && span / real(word(steps, k)) <= 6) { step = int(word(steps, k)) }
    }
    if (step == 0) { step = int(word(steps, words(steps))) }
    same_day = floor(first_time / 86400) == floor(last_time / 86400)
    set xdata time
    set timefmt "%s"
    set xtics step
    set autoscale xfix
    if (step < 60) {
        set format x (same_day ? "%H:%M:%S" : "%m-%d\n%H:%M:%S")
    } else {
        if (step < 86400) {
            set format x (same_day ? "%H:%M" : "%m-%d\n%H:%M")
        } else {
            set format x (step < 2419200 ? "%Y-%m-%d" : "%Y-%m")
        }
    }
    set xlabel "time (UTC)"
} else {
    set xlabel "time since the first sample (s)"
}

# The lines of one block: those after its heading, up to the next.
blocklines(b) = "< awk '/^# / { b++; next } b == " . b . "' " . quoted
# One colour per sensor: a list of colours that stand apart (none a pale
# yellow on the white ground), then, for more sensors than that, hues spread
# by the golden angle.
colours = "#0072b2 #d55e00 #009e73 #cc79a7 #e69f00 #56b4e9 #7f3c8d #882255 #a6761d #e7298a #44aa99 #117733"
colour(n) = (n <= words(colours)) ? word(colours, n) \
    : sprintf("#%06x", hsv2rgb((n * 0.618034) - floor(n * 0.618034), 0.85, 0.75))
plot for [i = 1:lines] blocklines(block[i]) \
    using 1:(column(column_of[i])) with linespoints lc rgb colour(colour_of[i]) pt colour_of[i] \
    title (in_key[i] ? name_of[i] : "")
