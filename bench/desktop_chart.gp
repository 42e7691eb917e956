# Median time to the first window of each desktop program per JDK and way of starting, with the min-max range.
set terminal svg size 1000,460 dynamic font "sans,12"
set output out
set title "Desktop programs: time to the first window under Xvfb (median, min-max)"
set ylabel "seconds"
set yrange [0:*]
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.7
set boxwidth 0.9
set grid ytics
set xtics noenhanced
set key top left noenhanced
plot data using 2:3:4:xtic(1) title "java -cp (full JDK)" lc rgb "#888888", \
     '' using 5:6:7 title "untrained" lc rgb "#4a7ab5", \
     '' using 8:9:10 title "trained" lc rgb "#3d9a50", \
     '' using 11:12:13 title "trained, copied" lc rgb "#d08a2c"
