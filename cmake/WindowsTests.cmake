# Tests of the Windows build: GoogleTest and GoogleMock compiled for Windows from the sources
# Debian ships (package googletest), and each case run by ctest under Wine through the
# emulator the toolchain file names (tools/test.d/lib/wine-run.sh).
set(QUARLO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${QUARLO_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${QUARLO_GTEST_SOURCE} (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUARLO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -w)  # not our code: its warnings are not ours to fix
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# quarlo_windows_test(NAME "PROPS")
# Lists the cases through Wine when ctest runs (the build machine cannot run the program), and
# judges each case by its output as well as its exit status: a program that dies inside an
# unimplemented Wine function can still exit 0, so a case passes only when GoogleTest printed
# that it passed and the emulator saw a clean exit.
function(quarlo_windows_test name props)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${props}
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
      FAIL_REGULAR_EXPRESSION "wine-run: exit status [1-9]|unimplemented function|Unhandled exception|Unhandled page fault")
endfunction()
