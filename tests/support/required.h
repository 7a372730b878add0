// Tests a run must not skip.
//
// A test skips where its runtime, kernel or emulator lacks what it shows,
// and that is right on a release without the feature. On the release that
// has it, a skip would hide a route that no longer works, so the run names
// the tests it requires in MERVANE_REQUIRED_TESTS (CTest names separated by
// spaces, scripts/test.sh sets it per release): such a test that skips fails
// instead, and says why it would have skipped.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace mervane::testsupport {

// Whether MERVANE_REQUIRED_TESTS names ctestName, as a whole word.
bool testRequired(std::string_view ctestName);

// Makes every test of this executable that MERVANE_REQUIRED_TESTS names
// fail its run when it skips: the CTest name of a case is
// "<executable>.<Suite>.<Case>", the executable taken from argv0. Call once
// after InitGoogleTest; the test main returns requiredTestsExitStatus's
// value in place of RUN_ALL_TESTS's when that is non-zero.
void enforceRequiredTests(const char* argv0);
int requiredTestsExitStatus();

}  // namespace mervane::testsupport
