# Included from core/platform: the service manager backends of the Linux platform.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(_sm ${CMAKE_CURRENT_LIST_DIR})

# systemd over D-Bus, and a manager that runs the service as a child process (tests, and
# machines without systemd).
add_library(quarlo_platform_service_systemd STATIC
  ${_sm}/service_manager_systemd.cpp ${_sm}/systemd_files.cpp)
target_include_directories(quarlo_platform_service_systemd PUBLIC ${_sm})
target_link_libraries(quarlo_platform_service_systemd PUBLIC quarlo_platform_api PRIVATE PkgConfig::LIBSYSTEMD)

add_library(quarlo_platform_service_child STATIC ${_sm}/child_service_manager.cpp)
target_include_directories(quarlo_platform_service_child PUBLIC ${_sm})
target_link_libraries(quarlo_platform_service_child PUBLIC quarlo_platform_api)

# connectServiceManager(): systemd for the product, the child manager for test builds.
add_library(quarlo_platform_service_manager STATIC ${_sm}/service_manager_default.cpp)
target_link_libraries(quarlo_platform_service_manager PUBLIC quarlo_platform_service_systemd)
add_library(quarlo_platform_service_manager_child STATIC ${_sm}/service_manager_default_child.cpp)
target_link_libraries(quarlo_platform_service_manager_child PUBLIC quarlo_platform_service_child)

quarlo_test(platform_service_manager_test
  SOURCES ${_sm}/tests/systemd_files_test.cpp ${_sm}/tests/child_service_manager_test.cpp
          ${_sm}/tests/systemd_manager_test.cpp
  LIBS quarlo_platform_service_child quarlo_platform_service_systemd quarlo_test_support)

# The service process's side of systemd: notify, stop signals, its own path.
add_library(quarlo_platform_service_host STATIC ${_sm}/service_host_systemd.cpp)
target_link_libraries(quarlo_platform_service_host PUBLIC quarlo_platform_api PRIVATE PkgConfig::LIBSYSTEMD)

if(QUARLO_TESTS)
  # A fake systemd on a private bus, so the backend's real D-Bus calls run in tests here.
  add_executable(fake-systemd ${_sm}/tests/fake_systemd.cpp)
  target_link_libraries(fake-systemd PRIVATE PkgConfig::LIBSYSTEMD)
  add_library(quarlo_test_fake_systemd STATIC ${_sm}/tests/fake_systemd_bus.cpp)
  target_include_directories(quarlo_test_fake_systemd PUBLIC ${_sm}/tests)
  target_compile_definitions(quarlo_test_fake_systemd PRIVATE FAKE_SYSTEMD_BINARY="$<TARGET_FILE:fake-systemd>")
  target_link_libraries(quarlo_test_fake_systemd PUBLIC quarlo_platform_service_systemd)
  add_dependencies(quarlo_test_fake_systemd fake-systemd)
  quarlo_test(platform_systemd_bus_test SOURCES ${_sm}/tests/systemd_bus_test.cpp LIBS quarlo_test_fake_systemd quarlo_test_support)
endif()
