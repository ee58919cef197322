set terminal pngcairo size 900,560 font 'sans,10'
set output 'msgs_vs_n.png'
set title 'Chat fan-out, 64-byte messages: delivered messages per second (2027-01-03 23:33 UTC, nproc 15)'
set xlabel 'connected users N'
set ylabel 'delivered msgs/s'
set logscale y
set grid
set key outside right
set datafile missing 'NaN'
plot 'msgs_vs_n.dat' using 1:2 with linespoints lw 2 title 'Vornet chat', \
     'msgs_vs_n.dat' using 1:3 with linespoints lw 2 title 'Bun', \
     'msgs_vs_n.dat' using 1:4 with linespoints lw 2 title 'libwebsockets', \
     'msgs_vs_n.dat' using 1:5 with linespoints lw 2 title 'Node.js ws', \
     'msgs_vs_n.dat' using 1:6 with linespoints lw 2 title 'Boost.Beast', \
     'msgs_vs_n.dat' using 1:7 with linespoints lw 2 title 'raw send() per frame', \
     'msgs_vs_n.dat' using 1:8 with linespoints lw 2 title 'raw send() per turn'
