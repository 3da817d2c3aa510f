# Included from core/tunnel in the Windows build: the fallback record, the module and the
# product's pieces (the device for Windows; a core that says the fallback channel is missing).
add_library(quarlo_tunnel_fb STATIC src/fallback.cpp src/probe_answer.cpp)
target_include_directories(quarlo_tunnel_fb PUBLIC include ${PROJECT_SOURCE_DIR}/core/proxy/include)
target_link_libraries(quarlo_tunnel_fb PUBLIC quarlo_base quarlo_platform_api PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(quarlo_tunnel_fb PRIVATE QUARLO_CHECK_HOST="${QUARLO_CHECK_HOST}")

add_library(quarlo_tunnel STATIC src/tunnel.cpp src/routing.cpp src/iface.cpp src/watch.cpp
  src/fallback_up.cpp src/probe.cpp src/lookup.cpp)
target_include_directories(quarlo_tunnel PUBLIC include
  ${PROJECT_SOURCE_DIR}/core/wg/include ${PROJECT_SOURCE_DIR}/core/proxy/include)
target_link_libraries(quarlo_tunnel PUBLIC quarlo_tunnel_conf quarlo_tunnel_fb quarlo_platform_net Threads::Threads)

if(TARGET quarlo_wg)
  add_library(quarlo_tunnel_product STATIC src/product_device.cpp src/product_core_windows.cpp)
  target_link_libraries(quarlo_tunnel_product PUBLIC quarlo_tunnel quarlo_wg)
endif()

# The host route's pin and follow on the Windows backend, over the IP helper double.
if(QUARLO_TESTS)
  quarlo_test(tunnel_routing_windows_test SOURCES tests/routing_windows_test.cpp LIBS quarlo_tunnel quarlo_test_support)
  target_include_directories(tunnel_routing_windows_test PRIVATE src)
endif()
