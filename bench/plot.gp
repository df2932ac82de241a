# The benchmark's figure: seconds per run against the number of files, both
# on logarithmic scales, for the command, fuser and the floor. Each point is
# the median of the timed runs at that size, its bar the fastest to the
# slowest run. bench/bench.py calls it with
#
#   gnuplot -e "data='...'; output='...'; xmin=...; xmax=...; note='...'" bench/plot.gp
#
# where data has a line per size: the number of files, then the median,
# fastest and slowest wall seconds of dravolin, of fuser and of the floor.
# The terminal is chosen by output's suffix: .svg, or .png for a look at it.

if (strlen(output) > 4 && output[strlen(output)-2:] eq "png") {
  set terminal pngcairo size 900,600 enhanced font "sans,11" background rgb "white"
} else {
  set terminal svg size 900,600 dynamic enhanced font "sans,13" background rgb "white"
}
set output output

set title "Seconds per run, by the number of files examined"
set xlabel "files examined (1% held open by other processes)"
set ylabel "wall seconds per run (median; bar: fastest to slowest)"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [xmin:xmax]
set grid xtics ytics mxtics mytics lc rgb "#dddddd" lw 1, lc rgb "#f0f0f0" lw 1
set key top left Left reverse box opaque
set bars 1.5
set label 1 note at graph 0.99, graph 0.03 right font ",10" tc rgb "#555555"

# The three series are set a little apart at each size, so that their bars
# do not hide one another.
plot data using ($1*0.93):2:3:4 with yerrorlines lw 2 pt 7 ps 0.8 lc rgb "#1f5fa8" \
       title "dravolin \"DIR/*.dat\"", \
     data using 1:5:6:7 with yerrorlines lw 2 pt 5 ps 0.8 lc rgb "#c0392b" \
       title "fuser on the same files, through xargs", \
     data using ($1*1.07):8:9:10 with yerrorlines lw 2 pt 9 ps 0.9 lc rgb "#2e8b57" \
       title "floor (bench/floor.c)"
