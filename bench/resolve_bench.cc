// resolve_bench: how fast the bind plan resolves a large driver bundle.
//
// Builds a bundle of 10,000 library entries under a temporary directory
// (half regular files, half links: relative, chained and absolute ones out
// of the bundle), then times, over several rounds, resolving
// every entry with resolveSymlinks alone and the whole plan with
// resolveBindsIn (listing included). Prints entries per second (median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle/listdir.h"
#include "bundle/plan.h"
#include "bundle/resolve.h"
#include "tests/support/tree.h"

using mervane::testsupport::Entry;
using mervane::testsupport::Kind;

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  mervane::testsupport::TempDir tmp;
  const std::string bundle = tmp.path() + "/bundle";
  const std::string lib = bundle + "/lib";
  // Groups of ten listed entries: three regular files, two links to files
  // beside them (libX.so -> libX.so.1) and those two files, a chain of two
  // links whose middle one leads out of the bundle (libX.so -> libX.so.1 ->
  // ../../real/libX.so.1.2), and one absolute link out of the bundle.
  std::vector<Entry> tree = {{"bundle/nvidia-smi", Kind::File, ""}};
  int files = 0, links = 0;
  for (int g = 0; g < kEntries / 10; ++g) {
    char num[16];
    std::snprintf(num, sizeof num, "%04d", g);
    const std::string n = std::string("libdrv") + num;
    for (const char* f : {"a.so", "b.so", "c.so"})
      tree.push_back({"bundle/lib/" + n + f, Kind::File, ""});
    for (const char* r : {"d.so", "e.so"}) {
      tree.push_back({"bundle/lib/" + n + r + ".1", Kind::File, ""});
      tree.push_back({"bundle/lib/" + n + r, Kind::Link, n + r + ".1"});
    }
    tree.push_back({"real/" + n + "f.so.1.2", Kind::File, ""});
    tree.push_back({"bundle/lib/" + n + "f.so.1", Kind::Link, "../../real/" + n + "f.so.1.2"});
    tree.push_back({"bundle/lib/" + n + "f.so", Kind::Link, n + "f.so.1"});
    tree.push_back({"opt/drv/" + n + "g.so", Kind::File, ""});
    tree.push_back({"bundle/lib/" + n + "g.so", Kind::Link, tmp.path() + "/opt/drv/" + n + "g.so"});
    files += 5;
    links += 5;
  }
  mervane::testsupport::buildTree(tmp.path(), tree);

  auto listed = mervane::listDir(lib);
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().message().c_str());
    return 1;
  }
  std::vector<std::string> paths;
  for (const auto& name : *listed) paths.push_back(lib + "/" + name);

  using Clock = std::chrono::steady_clock;
  std::vector<double> resolveRates, planRates;
  size_t planSize = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (const auto& p : paths) {
      auto got = mervane::resolveSymlinks(p);
      if (!got) {
        std::fprintf(stderr, "%s\n", got.error().message().c_str());
        return 1;
      }
    }
    auto t1 = Clock::now();
    auto plan = mervane::resolveBindsIn(bundle);
    auto t2 = Clock::now();
    if (!plan) {
      std::fprintf(stderr, "%s\n", plan.error().message().c_str());
      return 1;
    }
    planSize = plan->size();
    resolveRates.push_back(paths.size() / std::chrono::duration<double>(t1 - t0).count());
    planRates.push_back(planSize / std::chrono::duration<double>(t2 - t1).count());
  }

  std::printf(
      "bundle: %zu lib entries (%d regular files, %d links: relative, chained, "
      "absolute), %d rounds, median\n",
      paths.size(), files, links, kRounds);
  std::printf("resolveSymlinks: %.0f entries/s\n", median(resolveRates));
  std::printf("resolveBindsIn (list + resolve, %zu binds): %.0f binds/s\n", planSize,
              median(planRates));
  return 0;
}
