// A test program whose one case always skips, for required_test.sh: the
// test main must turn that skip into a failed run when the case is required.
#include <gtest/gtest.h>

TEST(RequiredProbe, Skips) { GTEST_SKIP() << "the probe always skips"; }
