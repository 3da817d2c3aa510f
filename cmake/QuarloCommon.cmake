# Shared build settings: warnings, sanitizers and the test helper every folder uses.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QUARLO_PLATFORM windows)
else()
  set(QUARLO_PLATFORM linux)
endif()

add_compile_options(-Wall -Wextra)
if(QUARLO_PLATFORM STREQUAL "windows")
  # windows.h without the old winsock.h (Winsock 2 comes in by itself) and without min/max macros.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
  # Programs, the bridge library and their tests in one folder: a program finds the DLLs and
  # programs beside it, as an installed one does.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
if(QUARLO_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis sees the sanitizers' checks as paths that read unset members (inside
  # std::regex and std::function, for one): the warning stays, it just does not fail the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
endif()
if(QUARLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARLO_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Everything is instrumented, so the fuzzer sees the coverage of the parsers (not only of
  # the harness) and the sanitizers stop at the first fault inside them.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Every target of the build, its corpus and its share of the smoke run, for tools/test.d/fuzz.sh.
  set(QUARLO_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${QUARLO_FUZZ_LIST} "")
  add_custom_target(quarlo_fuzz_all)
endif()
if(QUARLO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)

# The backend hosts are settings of the build ("host" or "host:port"); the defaults reach a
# development backend on this machine (tools/devbackend). Release builds name the real hosts.
# The primary host is also the update server of the service and the app.
set(QUARLO_API_PRIMARY "127.0.0.1:8443" CACHE STRING "Primary backend host")
set(QUARLO_API_SECONDARY "127.0.0.1:8444" CACHE STRING "Secondary backend host")
# The connection check's view of the device's own internet: a public host name looked up
# through the system resolver and a plain-HTTP address that answers 204 with an empty body.
set(QUARLO_CHECK_LOOKUP "connectivitycheck.gstatic.com" CACHE STRING "Public host name the connection check looks up")
set(QUARLO_CHECK_URL "http://connectivitycheck.gstatic.com/generate_204" CACHE STRING
    "Plain-HTTP address the connection check expects 204 from")
set(QUARLO_API_CA "" CACHE STRING "PEM file of an extra certificate the app and the service trust (development backends only)")
# The product release: its version text and its build number (one pair, read by the service's
# updater and, through appcore/app_version.h, by everything in the app). A build number of 0
# makes a build that does not update itself.
set(QUARLO_APP_VERSION "1.1.24" CACHE STRING "Version text of this release")
set(QUARLO_BUILD_NUMBER "1002" CACHE STRING "Build number of this release")
# The release's version name; packages carry it with the build number after a plus sign.
set(QUARLO_VERSION "1.1.24" CACHE STRING "Version name of this release")
# Where an installation keeps the programs and the bridge library, from the root.
set(QUARLO_INSTALL_PROGRAM_DIR "usr/lib/quarlo")

if(QUARLO_TESTS)
  if(QUARLO_PLATFORM STREQUAL "windows")
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsTests.cmake)
  else()
    find_package(GTest REQUIRED)
    # Under the sanitizers the test programs' own code is not optimised: their checks run once,
    # while compiling them instrumented at -O1 costs half the build. The code under test keeps
    # the build's level.
    if(QUARLO_SANITIZE)
      set(QUARLO_TEST_OPTIMIZE -O0)
    endif()
  endif()
  include(GoogleTest)
endif()

# quarlo_test(NAME SOURCES... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL] [OWN_NAMESPACES])
# One test binary whose cases ctest sees one by one. SERIAL keeps it from running beside
# other serial tests (network namespaces, wireguard sockets, the kill-at-random test).
# OWN_NAMESPACES: the program runs the real service, so it runs in network and mount
# namespaces of its own (and, making namespaces, is SERIAL too).
function(quarlo_test name)
  cmake_parse_arguments(T "SERIAL;OWN_NAMESPACES" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUARLO_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QUARLO_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${QUARLO_TEST_OPTIMIZE})
  endif()
  if(T_OWN_NAMESPACES)
    target_link_libraries(${name} PRIVATE quarlo_test_own_namespaces)
    set(T_SERIAL TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Every test runs between the host check's snapshot and its verdict (tests/host_check).
  set(props TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED host_unchanged)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    # One at a time, so they start first: the others fill the remaining cores around them
    # instead of leaving the serial ones to run alone at the end.
    list(APPEND props RESOURCE_LOCK netns COST 1000)
  endif()
  if(QUARLO_PLATFORM STREQUAL "windows")
    quarlo_windows_test(${name} "${props}")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# quarlo_fuzz(NAME SOURCES... LIBS... [CORPUS dir] [SECONDS s])
# One libFuzzer target. CORPUS is the folder of seed inputs kept in the tree (and the regression
# cases of earlier findings); SECONDS its time in the smoke run (default 5).
function(quarlo_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT QUARLO_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quarlo_fuzz_all ${name})
  set(corpus "-")
  if(F_CORPUS)
    get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(APPEND ${QUARLO_FUZZ_LIST} "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${corpus} ${F_SECONDS}\n")
endfunction()
