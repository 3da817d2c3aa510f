# Shared build settings: warnings, sanitizers and the test helper every folder uses.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QUARLO_PLATFORM windows)
else()
  set(QUARLO_PLATFORM linux)
endif()

add_compile_options(-Wall -Wextra)
if(QUARLO_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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
set(QUARLO_API_CA "" CACHE STRING "PEM file of an extra certificate the app and the service trust (development backends only)")
# The product release's build number; 0 makes a build that does not update itself.
set(QUARLO_BUILD_NUMBER "1002" CACHE STRING "Build number of this release")

if(QUARLO_TESTS)
  find_package(GTest REQUIRED)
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
  if(T_OWN_NAMESPACES)
    target_link_libraries(${name} PRIVATE quarlo_test_own_namespaces)
    set(T_SERIAL TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK netns)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
