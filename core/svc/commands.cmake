# Included from core/svc: the program's commands and its life under the service manager.
set(_cmd ${CMAKE_CURRENT_LIST_DIR})

add_library(quarlo_svc_commands STATIC ${_cmd}/install.cpp ${_cmd}/managed.cpp)
target_include_directories(quarlo_svc_commands PUBLIC ${_cmd}/include)
target_link_libraries(quarlo_svc_commands PUBLIC quarlo_base quarlo_platform_api Threads::Threads)
if(TARGET quarlo_platform_state_files)
  target_link_libraries(quarlo_svc_commands PUBLIC quarlo_platform_state_files)  # the data folder's removal
endif()

target_link_libraries(quarlo-service PRIVATE quarlo_svc_commands quarlo_platform_service_manager
                      quarlo_platform_service_host)

# The same program with the fallback channel in its TLS test mode, for tests against a server
# without REALITY.
if(QUARLO_TESTS AND TARGET quarlo_tunnel_fbtls)
  add_executable(quarlo-service-fbtls ${_cmd}/main.cpp ${_cmd}/run.cpp ${_cmd}/tests/wiring_fbtls.cpp)
  target_link_libraries(quarlo-service-fbtls PRIVATE quarlo_svc quarlo_svc_module quarlo_tunnel_product quarlo_tunnel_fbtls
                        quarlo_svc_commands quarlo_platform_service_manager quarlo_platform_service_host)
endif()

if(QUARLO_TESTS AND QUARLO_PLATFORM STREQUAL "windows")
  # The program under Wine's service manager: one at a time, as they share the service "quarlo"
  # and its pipe. The program and the bridge library sit beside the test in the build's bin folder.
  quarlo_test(svc_commands_test SOURCES ${_cmd}/tests/managed_test.cpp LIBS quarlo_svc_commands)
  quarlo_test(svc_windows_test SOURCES ${_cmd}/tests/program_windows_test.cpp
    LIBS quarlo_svc_commands quarlo_platform_service_manager quarlo_ipc_testing SERIAL TIMEOUT 120)
  add_dependencies(svc_windows_test quarlo-service)
elseif(QUARLO_TESTS)
  quarlo_test(svc_commands_test
    SOURCES ${_cmd}/tests/install_test.cpp ${_cmd}/tests/managed_test.cpp ${_cmd}/tests/program_test.cpp
    LIBS quarlo_svc_commands quarlo_platform_service_child quarlo_ipc_testing OWN_NAMESPACES)
  target_compile_definitions(svc_commands_test PRIVATE QUARLO_SERVICE_BINARY="$<TARGET_FILE:quarlo-service>")
  add_dependencies(svc_commands_test quarlo-service)
  quarlo_test(svc_install_systemd_test SOURCES ${_cmd}/tests/install_systemd_test.cpp
    LIBS quarlo_svc_commands quarlo_test_fake_systemd quarlo_ipc_testing OWN_NAMESPACES)
  target_compile_definitions(svc_install_systemd_test PRIVATE QUARLO_SERVICE_BINARY="$<TARGET_FILE:quarlo-service>")
  add_dependencies(svc_install_systemd_test quarlo-service)
endif()
