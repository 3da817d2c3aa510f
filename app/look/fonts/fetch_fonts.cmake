# Fetches one of IBM's Plex font packages from the npm registry, extracts its woff2 files and
# unpacks them to the plain TrueType files the app bundles (the same tables; the app then
# spends no start-up time on Brotli). Runs at build time:
#   cmake -DNPM=npm -DWOFF2_DECOMPRESS=woff2_decompress -DPACKAGE=@ibm/plex-mono -DVERSION=2.5.0
#         -DSHA512=<hex> -DPREFIX=IBMPlexMono -DSTYLES=Regular,Medium -DCACHE_DIR=<dir>
#         -DOUT_DIR=<dir> -P fetch_fonts.cmake
# The tarball stays in CACHE_DIR; it is fetched again only when missing or when its hash no
# longer matches the pinned one (a truncated or swapped download never reaches the app).
cmake_minimum_required(VERSION 3.25)

foreach(var NPM WOFF2_DECOMPRESS PACKAGE VERSION SHA512 PREFIX STYLES CACHE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fetch_fonts: ${var} is not set")
  endif()
endforeach()

string(REGEX REPLACE "^@" "" tarball_stem "${PACKAGE}")
string(REPLACE "/" "-" tarball_stem "${tarball_stem}")
set(tarball "${CACHE_DIR}/${tarball_stem}-${VERSION}.tgz")

function(tarball_matches out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" actual)
    if(actual STREQUAL SHA512)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

file(MAKE_DIRECTORY "${CACHE_DIR}")
tarball_matches(cached)
if(NOT cached)
  message(STATUS "fetching ${PACKAGE}@${VERSION} from the npm registry")
  file(REMOVE "${tarball}")
  execute_process(
    COMMAND "${NPM}" pack "${PACKAGE}@${VERSION}" --silent --cache "${CACHE_DIR}/npm-cache"
    WORKING_DIRECTORY "${CACHE_DIR}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm pack ${PACKAGE}@${VERSION} failed (${rc}): ${err}")
  endif()
  tarball_matches(cached)
  if(NOT cached)
    file(REMOVE "${tarball}")
    message(FATAL_ERROR "${PACKAGE}@${VERSION}: the downloaded tarball does not have the pinned SHA-512")
  endif()
endif()

set(unpack "${CACHE_DIR}/${tarball_stem}-${VERSION}")
file(REMOVE_RECURSE "${unpack}")
file(MAKE_DIRECTORY "${unpack}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${tarball}" WORKING_DIRECTORY "${unpack}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${tarball}")
endif()

file(MAKE_DIRECTORY "${OUT_DIR}")
set(src "${unpack}/package/fonts/complete/woff2")
string(REPLACE "," ";" STYLES "${STYLES}")
foreach(style IN LISTS STYLES)
  set(file "${src}/${PREFIX}-${style}.woff2")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${PACKAGE}@${VERSION} has no ${PREFIX}-${style}.woff2")
  endif()
  set(packed "${unpack}/${PREFIX}-${style}.woff2")
  file(COPY_FILE "${file}" "${packed}")
  execute_process(COMMAND "${WOFF2_DECOMPRESS}" "${packed}" RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${unpack}/${PREFIX}-${style}.ttf")
    message(FATAL_ERROR "cannot unpack ${PREFIX}-${style}.woff2 (${rc})")
  endif()
  file(COPY_FILE "${unpack}/${PREFIX}-${style}.ttf" "${OUT_DIR}/${PREFIX}-${style}.ttf" ONLY_IF_DIFFERENT)
endforeach()
file(COPY_FILE "${src}/license.txt" "${OUT_DIR}/${PREFIX}-license.txt" ONLY_IF_DIFFERENT)
file(REMOVE_RECURSE "${unpack}")
