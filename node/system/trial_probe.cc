// Runs one daemon's trial from the command line and prints its result as
// JSON, for the trial's e2e test (tests/e2e/node_trial_test.sh):
//   trial_probe [--binary B] [--timeout S] CONFIG [PATH=CANDIDATE | PATH=-]...
// PATH=CANDIDATE: the candidate text of PATH is CANDIDATE's; PATH=-: PATH is
// removed in the candidate. Exit 0 when the trial ran, 1 on an error, 2 on
// a usage error.
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "node/system/trial.h"

namespace json = boost::json;

int main(int argc, char** argv) {
  mervane::node::ContainerdTrialInput in;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).starts_with("--"); i += 2) {
    std::string o = argv[i];
    if (o == "--binary") {
      in.binary = argv[i + 1];
    } else if (o == "--timeout") {
      in.timeoutSeconds = std::stoi(argv[i + 1]);
    } else {
      std::cerr << "trial_probe: unknown option " << o << "\n";
      return 2;
    }
  }
  if (i >= argc) {
    std::cerr << "usage: trial_probe [--binary B] [--timeout S] CONFIG [PATH=FILE|PATH=-]...\n";
    return 2;
  }
  in.config = argv[i++];
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) return 2;
    std::string path = a.substr(0, eq), from = a.substr(eq + 1);
    if (from == "-") {
      in.files[path] = std::nullopt;
      continue;
    }
    std::ifstream f(from);
    if (!f) {
      std::cerr << "trial_probe: cannot read " << from << "\n";
      return 1;
    }
    std::stringstream s;
    s << f.rdbuf();
    in.files[path] = s.str();
  }
  auto t = mervane::node::tryContainerdFiles(in);
  if (!t) {
    std::cerr << "trial_probe: " << t.error().message() << "\n";
    return 1;
  }
  auto list = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  json::object o{{"ran", t->ran},
                 {"why", t->why},
                 {"started", t->started},
                 {"criLoaded", t->criLoaded},
                 {"passed", t->passed()},
                 {"handlers", list(t->handlers)},
                 {"ignoredKeys", list(t->ignoredKeys)},
                 {"missingImports", list(t->missingImports)},
                 {"daemonLines", list(t->daemonLines)},
                 {"effectiveHasPlugins", t->effective.contains("plugins")},
                 {"criConfigKeys", t->criConfig.size()},
                 {"seconds", t->seconds}};
  std::cout << json::serialize(o) << "\n";
  return 0;
}
