# mervane_add_test(<name> TIER <tier> SOURCES <files...> [LIBS <libs...>] [HOOK]
#                  [ROOT_CASES <gtest filter>])
#
# One GoogleTest executable whose cases are registered one by one as CTest
# tests named <name>.<Suite>.<Case> (gtest_discover_tests, when the executable
# is built), so that `ctest -R` picks a single case and a failure names it.
# TIER is the CTest label of every case (see CONTRIBUTING.md, "Tests"):
#   unit        the code's own tests: no root, no namespaces;
#   privileged  the code's own tests that need root in a private mount
#               namespace (they skip without it);
#   process     the built hook run as a process.
# ROOT_CASES names, as a gtest filter, the cases of a unit executable that
# need root: they are labelled privileged instead.
# HOOK makes the test depend on the built hook and passes its path as
# MERVANE_HOOK_PATH: the hook the tests run (MERVANE_TESTED_HOOK: under
# emulation the build without the system call filter); the shipped one's
# is MERVANE_SHIPPED_HOOK_PATH.
# Tests that need root call MERVANE_REQUIRE_PRIVILEGED() (tests/support):
# their main moves the whole test process into a private mount namespace
# before any test runs, so nothing they mount reaches the host.
include(GoogleTest)

# The tests' own code (the test cases, their support and main) is compiled
# with line tables only: the full debug information of GoogleTest's expanded
# assertions costs nearly half the compile time and gains nothing a failed
# test's message and line do not give. The optimisation stays that of the
# product, and with it the set of warnings -Werror enforces. The code under
# test keeps the product's flags: the tests link the same libraries the hook
# is made of.
set(MERVANE_TEST_CODE_OPTIONS -g1)

function(mervane_add_test name)
  cmake_parse_arguments(T "HOOK" "TIER;ROOT_CASES" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIER MATCHES "^(unit|privileged|process)$")
    message(FATAL_ERROR "mervane_add_test(${name}): TIER must be unit, privileged or process")
  endif()
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/test_main.cc)
  target_link_libraries(${name} PRIVATE ${T_LIBS} mervane_testsupport GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${MERVANE_TEST_CODE_OPTIONS})
  if(T_HOOK)
    add_dependencies(${name} mervane ${MERVANE_TESTED_HOOK})
    target_compile_definitions(${name} PRIVATE
      MERVANE_HOOK_PATH="$<TARGET_FILE:${MERVANE_TESTED_HOOK}>"
      MERVANE_SHIPPED_HOOK_PATH="$<TARGET_FILE:mervane>")
  endif()
  set(common TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  if(T_ROOT_CASES)
    gtest_discover_tests(${name} ${common} TEST_FILTER "-${T_ROOT_CASES}"
      PROPERTIES LABELS ${T_TIER} TIMEOUT 900)
    gtest_discover_tests(${name} ${common} TEST_FILTER "${T_ROOT_CASES}"
      PROPERTIES LABELS privileged TIMEOUT 900)
  else()
    gtest_discover_tests(${name} ${common} PROPERTIES LABELS ${T_TIER} TIMEOUT 900)
  endif()
endfunction()
