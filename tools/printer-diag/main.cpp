// printer-diag: status, identity and test prints of LAN receipt printers.
#include <iostream>

#include "tools/printer-diag/diag.h"

int main(int argc, char** argv) {
  return diag::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
