#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = gw::cli::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
