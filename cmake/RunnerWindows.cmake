# Included from runner/CMakeLists.txt in the Windows build: the runner's own pieces without the
# UI toolkit (a Qt for Windows is not on these machines): the command line and window rules,
# the native window module, and the program's resources (icon 101, manifest, version).
enable_language(RC)
set(_runner_src ${PROJECT_SOURCE_DIR}/runner/src)

add_library(quarlo_runner_rules STATIC ${_runner_src}/command_line.cpp ${_runner_src}/window_settings.cpp)
target_include_directories(quarlo_runner_rules PUBLIC ${_runner_src})

add_library(quarlo_runner_window STATIC ${_runner_src}/native_window_windows.cpp)
target_link_libraries(quarlo_runner_window PUBLIC quarlo_runner_rules PRIVATE dwmapi)

# The icon is drawn at build time, so no binary sits in the tree.
set(QUARLO_RUNNER_ICON ${CMAKE_CURRENT_BINARY_DIR}/quarlo.ico)
add_custom_command(OUTPUT ${QUARLO_RUNNER_ICON}
  COMMAND python3 ${_runner_src}/icon_windows.py ${QUARLO_RUNNER_ICON}
  DEPENDS ${_runner_src}/icon_windows.py COMMENT "the runner's icon")
set(QUARLO_RUNNER_MANIFEST ${_runner_src}/quarlo_windows.manifest)
# The app's version (appcore's kAppVersion) and the build number.
set(QUARLO_RUNNER_VERSION "1.1.24+${QUARLO_BUILD_NUMBER}")
set(QUARLO_RUNNER_VERSION_COMMAS "1,1,24,${QUARLO_BUILD_NUMBER}")
configure_file(${_runner_src}/quarlo_windows.rc.in ${CMAKE_CURRENT_BINARY_DIR}/quarlo.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/quarlo.rc PROPERTIES
  OBJECT_DEPENDS "${QUARLO_RUNNER_ICON};${QUARLO_RUNNER_MANIFEST}")
add_library(quarlo_runner_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/quarlo.rc)

if(QUARLO_TESTS)
  # A window on a display: the Windows stage gives these cases an Xvfb of their own and a
  # prefix at 144 DPI; they change the user's theme value, so they run one at a time.
  add_executable(runner_window_windows_test ${PROJECT_SOURCE_DIR}/runner/tests/native_window_windows_test.cpp
                 $<TARGET_OBJECTS:quarlo_runner_resources>)
  target_link_libraries(runner_window_windows_test PRIVATE quarlo_runner_window version GTest::gtest GTest::gtest_main)
  quarlo_windows_test(runner_window_windows_test
    "TIMEOUT;60;RESOURCE_LOCK;runner_window;ENVIRONMENT;QUARLO_NEEDS_DISPLAY=1")
endif()
