# The benchmark's figure. Its first panel: seconds per run against the number
# of files, both on logarithmic scales, for the command, fuser and the floor.
# Each point is the median of the timed runs at that size, its bar the
# fastest to the slowest run. bench/bench.py calls it with
#
#   gnuplot -e "data='...'; output='...'; xmin=...; xmax=...; note='...'" bench/plot.gp
#
# where data has a line per size: the number of files, then the median,
# fastest and slowest wall seconds of dravolin, of fuser and of the floor.
#
# When crowds were measured, it adds to those settings
#
#   crowd_data='...'; crowd_files='10,000'; crowd_xmax=...; quiet_processes=...
#
# and the figure gets a second panel: seconds per run against the processes
# on the machine, at crowd_files files, from crowd_data, whose lines are like
# data's with the number of processes in place of the number of files.
# The terminal is chosen by output's suffix: .svg, or .png for a look at it.

crowd = exists("crowd_data")
width = crowd ? 1500 : 900
if (strlen(output) > 4 && output[strlen(output)-2:] eq "png") {
  set terminal pngcairo size width,600 enhanced font "sans,11" background rgb "white"
} else {
  set terminal svg size width,600 dynamic enhanced font "sans,13" background rgb "white"
}
set output output

blue = "#1f5fa8"; red = "#c0392b"; green = "#2e8b57"
set grid xtics ytics mxtics mytics lc rgb "#dddddd" lw 1, lc rgb "#f0f0f0" lw 1
set key top left Left reverse box opaque
set bars 1.5

if (crowd) {
  set multiplot layout 1,2 title note font ",10"
} else {
  set label 1 note at graph 0.99, graph 0.03 right font ",10" tc rgb "#555555"
}

set title "Seconds per run, by the number of files examined"
set xlabel "files examined (1% held open by other processes)"
set ylabel "wall seconds per run (median; bar: fastest to slowest)"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [xmin:xmax]

# The three series are set a little apart at each size, so that their bars
# do not hide one another.
plot data using ($1*0.93):2:3:4 with yerrorlines lw 2 pt 7 ps 0.8 lc rgb blue \
       title "dravolin \"DIR/*.dat\"", \
     data using 1:5:6:7 with yerrorlines lw 2 pt 5 ps 0.8 lc rgb red \
       title "fuser on the same files, through xargs", \
     data using ($1*1.07):8:9:10 with yerrorlines lw 2 pt 9 ps 0.9 lc rgb green \
       title "floor (bench/floor.c)"

if (crowd) {
  unset label 1
  set title sprintf("Seconds per run at %s files, as the machine gets busier", crowd_files)
  set xlabel sprintf("processes on the machine: %d of its own, the others each holding 33 descriptors open", quiet_processes)
  set ylabel "wall seconds per run (median; bar: fastest to slowest)"
  unset logscale x
  set format x "%g"
  set xrange [0:crowd_xmax]
  plot crowd_data using 1:2:3:4 with yerrorlines lw 2 pt 7 ps 0.8 lc rgb blue \
         title "dravolin \"DIR/*.dat\"", \
       crowd_data using 1:5:6:7 with yerrorlines lw 2 pt 5 ps 0.8 lc rgb red \
         title "fuser on the same files, through xargs", \
       crowd_data using 1:8:9:10 with yerrorlines lw 2 pt 9 ps 0.9 lc rgb green \
         title "floor (bench/floor.c)"
  unset multiplot
}
