# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT

# Read cycles per second of all threads together against threads, one line per
# contender, from psqlbench's threads.tsv.
#   gnuplot -e "datafile='threads.tsv'; outfile='cycles-per-second.png'" threads.gp
if (!exists("datafile")) datafile = 'threads.tsv'
if (!exists("outfile")) outfile = 'cycles-per-second.png'

set terminal pngcairo size 900,560 enhanced font 'Sans,11'
set output outfile
set title 'Poll batch on N threads, each its own device and connection: cycles per second'
set xlabel 'threads'
set ylabel 'read cycles per second, all threads'
set logscale x 2
set xrange [0.8:20]
set xtics (1, 2, 4, 8, 16)
set yrange [0:*]
set grid xtics ytics
set key inside left top autotitle columnhead noenhanced
set datafile separator '\t'
set style data linespoints
plot for [i=2:*] datafile using 1:i lw 2 pt 7 ps 1.2
