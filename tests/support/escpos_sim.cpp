#include "tools/escpos-printer-sim/escpos_sim.cpp"
