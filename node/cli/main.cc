// mervane-node: sets up, checks and takes down the routes by which a node's
// container runtimes give containers the mervane hook.
//
//   mervane-node check [--json]
//   mervane-node enable ROUTE [--restart]
//   mervane-node disable ROUTE|--all [--restart]
//
// Data on stdout, diagnostics ("mervane-node: <error>") on stderr. Exit
// status: 0 done (check: nothing will break), 1 failed (check: something will
// break), 2 a usage error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "node/cli/command.h"

int main(int argc, char** argv) {
  using namespace mervane::node;
  // Errors are values throughout; this catches what a library may still
  // throw (an allocation that fails), so that it ends as an error line.
  try {
    Io io{std::cout, std::cerr};
    return runCommand(std::vector<std::string>(argv + 1, argv + argc),
                      NodePaths::forPrefix(installPrefix()), io);
  } catch (const std::exception& e) {
    std::cerr << "mervane-node: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "mervane-node: an unexpected error\n";
  }
  return 1;
}
