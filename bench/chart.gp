# Median start-up time per way of starting, with the min-max range.
set terminal svg size 900,420 dynamic font "sans,12"
set output out
set title "Start-up of a small Java program (median, min-max)"
set ylabel "milliseconds"
set yrange [0:*]
set style fill solid 0.6
set boxwidth 0.6
set grid ytics
set xtics noenhanced
plot data using 0:2:xtic(1) with boxes lc rgb "#4a7ab5" notitle, \
     data using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 notitle
