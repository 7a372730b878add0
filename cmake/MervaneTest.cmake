# mervane_add_test(<name> SOURCES <files...> [LIBS <libs...>] [HOOK])
#
# One GoogleTest executable registered as one CTest test. HOOK makes the test
# depend on the built hook and passes its path as MERVANE_HOOK_PATH.
# Tests that need root call MERVANE_REQUIRE_PRIVILEGED() (tests/support):
# their main moves the whole test process into a private mount namespace
# before any test runs, so nothing they mount reaches the host.
function(mervane_add_test name)
  cmake_parse_arguments(T "HOOK" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/test_main.cc)
  target_link_libraries(${name} PRIVATE ${T_LIBS} mervane_testsupport GTest::gtest GTest::gmock)
  if(T_HOOK)
    add_dependencies(${name} mervane)
    target_compile_definitions(${name} PRIVATE MERVANE_HOOK_PATH="$<TARGET_FILE:mervane>")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
