// The hook is one self-contained executable: no program interpreter and no
// shared-library dependency, so it runs in any mount namespace at any stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// readelf's name of the machine the hook is built for.
#if defined(__aarch64__)
constexpr const char* kMachine = "AArch64";
#elif defined(__x86_64__)
constexpr const char* kMachine = "Advanced Micro Devices X86-64";
#else
#error "binary_test.cc: no machine name for this architecture"
#endif

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Binary, IsStaticPieWithoutInterpreterOrNeededLibraries) {
#ifdef MERVANE_SANITIZED
  GTEST_SKIP() << "sanitizer builds link the hook dynamically";
#endif
  // The hook as it is shipped (under emulation the tests run another build).
  std::string hook = MERVANE_SHIPPED_HOOK_PATH;
  std::string header = capture("readelf -h '" + hook + "' 2>&1");
  std::string program = capture("readelf -lW '" + hook + "' 2>&1");
  std::string dynamic = capture("readelf -dW '" + hook + "' 2>&1");
  ASSERT_NE(header.find("Machine:"), std::string::npos) << header;
  EXPECT_NE(header.find(kMachine), std::string::npos) << header;
  EXPECT_NE(header.find("DYN"), std::string::npos) << "not position independent:\n" << header;
  ASSERT_NE(program.find("LOAD"), std::string::npos) << program;
  EXPECT_EQ(program.find("INTERP"), std::string::npos) << program;
  EXPECT_EQ(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_NE(program.find("GNU_RELRO"), std::string::npos) << program;
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
}

}  // namespace
