# Included from core/wg in the Windows build: the device's portable core on the Windows crypto
# seam (libgcrypt and CNG), the Winsock UDP bind and the adapter through the driver's DLL
# (loaded at run time), the configuration pipe, the device, and their tests under Wine.
find_path(QUARLO_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QUARLO_GCRYPT_IMPLIB NAMES libgcrypt.dll.a REQUIRED)
find_library(QUARLO_GPG_ERROR_IMPLIB NAMES libgpg-error.dll.a REQUIRED)
find_file(QUARLO_GCRYPT_DLL libgcrypt-20.dll PATH_SUFFIXES bin REQUIRED)
find_file(QUARLO_GPG_ERROR_DLL libgpg-error-0.dll PATH_SUFFIXES bin REQUIRED)

add_library(quarlo_wg_core STATIC ${QUARLO_WG_PORTABLE_SOURCES} src/crypto_windows.cpp)
# src only for quoted includes: its io.h would stand in for the C library's <io.h> on Windows.
target_include_directories(quarlo_wg_core PUBLIC include ${QUARLO_GCRYPT_INCLUDE})
target_compile_options(quarlo_wg_core PUBLIC "SHELL:-iquote ${CMAKE_CURRENT_SOURCE_DIR}/src")
# The import libraries by path: the toolchain's -static would otherwise pick the static archives.
target_link_libraries(quarlo_wg_core PUBLIC quarlo_base ${QUARLO_GCRYPT_IMPLIB} ${QUARLO_GPG_ERROR_IMPLIB} bcrypt ws2_32
                      Threads::Threads)
# The device with the Windows platform files: the adapter through the driver's DLL, the
# Winsock bind and the configuration pipe.
add_library(quarlo_wg STATIC src/device.cpp src/config_socket_windows.cpp src/tun_windows.cpp src/udp_windows.cpp
  src/wintun_api.cpp)
target_link_libraries(quarlo_wg PUBLIC quarlo_wg_core PRIVATE iphlpapi)

# libgcrypt's DLLs beside every program of the build (the service, the tests).
add_custom_target(quarlo_wg_crypto_dlls ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUARLO_GCRYPT_DLL} ${QUARLO_GPG_ERROR_DLL}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMENT "libgcrypt DLLs beside the programs")
add_dependencies(quarlo_wg_core quarlo_wg_crypto_dlls)

quarlo_test(wg_unit_test
  SOURCES tests/crypto_test.cpp tests/noise_test.cpp tests/replay_test.cpp tests/timers_test.cpp tests/allowedips_test.cpp
          tests/uapi_test.cpp tests/offload_test.cpp tests/coalesce_test.cpp
  LIBS quarlo_wg_core)
quarlo_test(wg_core_test SOURCES tests/core_test.cpp LIBS quarlo_wg_core)
quarlo_test(wg_udp_windows_test SOURCES tests/udp_windows_test.cpp LIBS quarlo_wg)
# Datagrams per second through the bind under Wine (or on Windows): built with the tests so it
# keeps compiling, run by hand.
if(QUARLO_TESTS OR QUARLO_BENCH)
  add_executable(wg_udp_windows_bench bench/udp_windows_bench.cpp)
  target_link_libraries(wg_udp_windows_bench PRIVATE quarlo_wg)
endif()
# The adapter against our stand-in for the driver's DLL, built as wintun.dll in a folder of its
# own with the test program (never beside the service, where the real driver's DLL goes).
if(QUARLO_TESTS)
  set(_stand_in ${CMAKE_BINARY_DIR}/bin/driver-stand-in)
  add_library(wintun_double SHARED tests/wintun_double.cpp)
  set_target_properties(wintun_double PROPERTIES OUTPUT_NAME wintun PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${_stand_in})
  target_link_libraries(wintun_double PRIVATE iphlpapi)
  quarlo_test(wg_tun_windows_test SOURCES tests/tun_windows_test.cpp tests/device_windows_test.cpp LIBS quarlo_wg)
  set_target_properties(wg_tun_windows_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_stand_in})
  add_custom_command(TARGET wg_tun_windows_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUARLO_GCRYPT_DLL} ${QUARLO_GPG_ERROR_DLL} ${_stand_in})
  add_dependencies(wg_tun_windows_test wintun_double)
endif()
