# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT

# Time per row against rows, one line per contender, from psqlbench's growth.tsv.
#   gnuplot -e "datafile='growth.tsv'; outfile='time-per-row.png'" plot.gp
if (!exists("datafile")) datafile = 'growth.tsv'
if (!exists("outfile")) outfile = 'time-per-row.png'

set terminal pngcairo size 900,560 enhanced font 'Sans,11'
set output outfile
set title 'Read of the bulk statement (8 columns): time per row'
set xlabel 'rows'
set ylabel 'time per row (µs)'
set logscale x 10
set xrange [500:2000000]
set logscale y 2
set format x '10^{%L}'
set grid xtics ytics mytics
set key outside right center autotitle columnhead noenhanced
set datafile separator '\t'
set style data linespoints
plot for [i=2:*] datafile using 1:i lw 2 pt 7 ps 1.2
