# Bar chart of bench/results.dat: updater, its lower bound and esptool-js per scenario; M1 and M8
# are one module alone and eight at once (their bound: the slowest module's).
# gnuplot -e "datafile='results.dat'; outfile='results.png'" chart.gp
set terminal png size 900,500 noenhanced
set output outfile
set title "Wall time per scenario (esp32sim, 4 MB, 921600 baud, --timing real)"
set ylabel "seconds"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top right
set grid ytics
set yrange [0:*]
plot datafile using 2:xtic(1) title "updater", \
     '' using 3 title "lower bound", \
     '' using 4 title "esptool-js"
