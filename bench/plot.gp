# gnuplot -e "dat='FILE'; out='FILE.svg'" bench/plot.gp
# Columns of dat: size binds hook floor runc_native crun_native runc_hook crun_hook,
# each a median total in ms; for the runtimes the run time less the bare run.
set terminal svg size 1100,460 dynamic font "sans,12" background "white"
set output out
set multiplot layout 1,2 title "mervane: cost of injecting N library entries (+ nvidia-smi)"
set key top left box opaque
set grid
set logscale x
set xlabel "library entries N"
set xtics ("1" 1, "10" 10, "100" 100, "1000" 1000)

set logscale y
set title "total time, ms (runtimes: run time less the bare run)"
plot dat using 1:3 with linespoints lw 2 pt 7 title "hook", \
     dat using 1:4 with linespoints lw 2 pt 5 title "floor", \
     dat using 1:($5 > 0 ? $5 : NaN) with linespoints lw 2 pt 9 title "runc-native", \
     dat using 1:($6 > 0 ? $6 : NaN) with linespoints lw 2 pt 11 title "crun-native", \
     dat using 1:($7 > 0 ? $7 : NaN) with linespoints dt 2 pt 8 title "runc + hook", \
     dat using 1:($8 > 0 ? $8 : NaN) with linespoints dt 2 pt 10 title "crun + hook"

unset logscale y
set yrange [0:*]
set title "time per bind, µs (total over N + 1 binds)"
plot dat using 1:($3 / $2 * 1000) with linespoints lw 2 pt 7 title "hook", \
     dat using 1:($4 / $2 * 1000) with linespoints lw 2 pt 5 title "floor", \
     dat using 1:($5 / $2 * 1000) with linespoints lw 2 pt 9 title "runc-native", \
     dat using 1:($6 / $2 * 1000) with linespoints lw 2 pt 11 title "crun-native", \
     dat using 1:($7 / $2 * 1000) with linespoints dt 2 pt 8 title "runc + hook", \
     dat using 1:($8 / $2 * 1000) with linespoints dt 2 pt 10 title "crun + hook"
unset multiplot
