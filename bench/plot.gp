# gnuplot -e "dat='FILE'; out='FILE.svg'" bench/plot.gp
# Columns of dat (written by bench/report.sh): 1 size, 2 binds; 3-8 whole-run
# wall times in ms of hook, floor, runc-native, crun-native, runc + hook,
# crun + hook; 9-14 µs per bind in the same order (NaN where not given).
set terminal svg size 1100,480 dynamic font "sans,12" background "white"
set output out
set multiplot layout 1,2 title "mervane: injecting N library entries (+ nvidia-smi), medians"
set key top left box opaque
set grid
set logscale xy
set xlabel "library entries N"
set xtics ("1" 1, "10" 10, "100" 100, "1000" 1000)
set pointsize 1.2

set title "whole run, ms (hook and floor alone; runtimes: container start)"
plot dat using 1:3 with linespoints lw 2 pt 7 title "hook", \
     dat using 1:4 with linespoints lw 2 pt 5 title "floor", \
     dat using 1:5 with linespoints lw 2 pt 9 title "runc-native", \
     dat using 1:6 with linespoints lw 2 pt 11 title "crun-native", \
     dat using 1:7 with linespoints lw 1 dt 2 pt 8 title "runc + hook", \
     dat using 1:8 with linespoints lw 1 dt 2 pt 10 title "crun + hook"

set key top right
set title "time per bind, µs (runtimes from 100 binds: added cost over the binds)"
plot dat using 1:9 with linespoints lw 2 pt 7 title "hook", \
     dat using 1:10 with linespoints lw 2 pt 5 title "floor", \
     dat using 1:11 with linespoints lw 2 pt 9 title "runc-native", \
     dat using 1:12 with linespoints lw 2 pt 11 title "crun-native", \
     dat using 1:13 with linespoints lw 1 dt 2 pt 8 title "hook in runc", \
     dat using 1:14 with linespoints lw 1 dt 2 pt 10 title "hook in crun"
unset multiplot
