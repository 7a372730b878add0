#include "tests/support/required.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace mervane::testsupport {

namespace {

int& exitStatus() {
  static int status = 0;
  return status;
}

// Turns the skip of a required case into the run's failure. A listener
// cannot change a result that gtest has recorded, so the failure is the
// process's exit status, which is what CTest reads of each case.
class RequiredListener : public testing::EmptyTestEventListener {
 public:
  explicit RequiredListener(std::string executable) : executable_(std::move(executable)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    if (!info.result()->Skipped()) return;
    std::string name = executable_ + "." + info.test_suite_name() + "." + info.name();
    if (!testRequired(name)) return;
    std::fprintf(stderr, "FAIL: %s skipped, but this run requires it (MERVANE_REQUIRED_TESTS)\n",
                 name.c_str());
    exitStatus() = 1;
  }

 private:
  std::string executable_;
};

}  // namespace

bool testRequired(std::string_view ctestName) {
  const char* list = std::getenv("MERVANE_REQUIRED_TESTS");
  if (list == nullptr || ctestName.empty()) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n");
    if (rest.substr(0, end) == ctestName) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

void enforceRequiredTests(const char* argv0) {
  std::string executable = argv0 == nullptr ? "" : argv0;
  if (size_t slash = executable.rfind('/'); slash != std::string::npos) {
    executable.erase(0, slash + 1);
  }
  testing::UnitTest::GetInstance()->listeners().Append(new RequiredListener(executable));
}

int requiredTestsExitStatus() { return exitStatus(); }

}  // namespace mervane::testsupport
