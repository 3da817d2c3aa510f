# Included from core/tunnel in the Windows build, after the fallback record and the module: the
# product's pieces (the device for Windows; a core that says the fallback channel is missing).
if(TARGET quarlo_wg)
  add_library(quarlo_tunnel_product STATIC src/product_device.cpp src/product_core_windows.cpp)
  target_link_libraries(quarlo_tunnel_product PUBLIC quarlo_tunnel quarlo_wg)
endif()

# The host route's pin and follow on the Windows backend, over the IP helper double.
if(QUARLO_TESTS)
  quarlo_test(tunnel_routing_windows_test SOURCES tests/routing_windows_test.cpp LIBS quarlo_tunnel quarlo_test_support)
  target_include_directories(tunnel_routing_windows_test PRIVATE src)
endif()
