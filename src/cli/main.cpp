/*
 * Fetches the arguments through the platform layer, runs gw::cli::Main and returns its code as
 * exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = gw::platform::CommandLineArgs(argc, argv);
  const int code = gw::cli::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
