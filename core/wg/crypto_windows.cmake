# Included from core/wg in the Windows build: the crypto seam on libgcrypt and CNG, and its
# known-answer tests under Wine.
find_path(QUARLO_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QUARLO_GCRYPT_IMPLIB NAMES libgcrypt.dll.a REQUIRED)
find_library(QUARLO_GPG_ERROR_IMPLIB NAMES libgpg-error.dll.a REQUIRED)
find_file(QUARLO_GCRYPT_DLL libgcrypt-20.dll PATH_SUFFIXES bin REQUIRED)
find_file(QUARLO_GPG_ERROR_DLL libgpg-error-0.dll PATH_SUFFIXES bin REQUIRED)

add_library(quarlo_wg_crypto STATIC src/crypto_windows.cpp src/hchacha20.cpp)
# src only for quoted includes: its io.h would stand in for the C library's <io.h> on Windows.
target_include_directories(quarlo_wg_crypto PUBLIC ${QUARLO_GCRYPT_INCLUDE})
target_compile_options(quarlo_wg_crypto PUBLIC "SHELL:-iquote ${CMAKE_CURRENT_SOURCE_DIR}/src")
# The import libraries by path: the toolchain's -static would otherwise pick the static archives.
target_link_libraries(quarlo_wg_crypto PUBLIC quarlo_base ${QUARLO_GCRYPT_IMPLIB} ${QUARLO_GPG_ERROR_IMPLIB} bcrypt)

# The DLLs beside every program of the build (the service, the tests).
add_custom_target(quarlo_wg_crypto_dlls ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUARLO_GCRYPT_DLL} ${QUARLO_GPG_ERROR_DLL}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMENT "libgcrypt DLLs beside the programs")
add_dependencies(quarlo_wg_crypto quarlo_wg_crypto_dlls)

quarlo_test(wg_crypto_test SOURCES tests/crypto_test.cpp LIBS quarlo_wg_crypto)
