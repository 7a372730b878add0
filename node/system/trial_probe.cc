// Runs one daemon's trial from the command line and prints its result as
// JSON, for the trial's e2e test (tests/e2e/node_trial_test.sh):
//   trial_probe [--binary B] [--timeout S] CONFIG [PATH=CANDIDATE | PATH=-]...
//   trial_probe --docker [--timeout S] DAEMON_JSON CANDIDATE
// PATH=CANDIDATE: the candidate text of PATH is CANDIDATE's; PATH=-: PATH is
// removed in the candidate. With --docker, tryDockerConfig of CANDIDATE's
// text as DAEMON_JSON. Exit 0 when the trial ran, 1 on an error, 2 on
// a usage error.
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "node/system/trial.h"

namespace json = boost::json;

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

json::array list(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

int docker(int argc, char** argv, int i, int timeout) {
  if (argc - i != 2) return 2;
  auto text = readFile(argv[i + 1]);
  if (!text) return 1;
  auto t = mervane::node::tryDockerConfig(argv[i], *text, timeout);
  if (!t) {
    std::cerr << "trial_probe: " << t.error().message() << "\n";
    return 1;
  }
  std::cout << json::serialize(json::object{{"ran", t->ran},
                                            {"why", t->why},
                                            {"valid", t->valid},
                                            {"daemonLines", list(t->daemonLines)}})
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mervane::node::ContainerdTrialInput in;
  int i = 1;
  bool dockerMode = false;
  if (argc > 1 && std::string(argv[1]) == "--docker") {
    dockerMode = true;
    i = 2;
  }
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
  if (dockerMode) return docker(argc, argv, i, in.timeoutSeconds);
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
    auto text = readFile(from);
    if (!text) {
      std::cerr << "trial_probe: cannot read " << from << "\n";
      return 1;
    }
    in.files[path] = *text;
  }
  auto t = mervane::node::tryContainerdFiles(in);
  if (!t) {
    std::cerr << "trial_probe: " << t.error().message() << "\n";
    return 1;
  }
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
