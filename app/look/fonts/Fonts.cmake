# The three Plex families come from IBM's npm packages at pinned versions and hashes. They are
# fetched at build time into the build folder (kept there; no fetch while the tarball is
# present and matches) and bundled into the app's resources.
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(WOFF2_DECOMPRESS_EXECUTABLE woff2_decompress REQUIRED)

set(QUARLO_LOOK_FONT_DIR ${CMAKE_CURRENT_BINARY_DIR}/fonts)
set(QUARLO_LOOK_FONT_CACHE ${CMAKE_CURRENT_BINARY_DIR}/font-packages)
set(QUARLO_LOOK_FONT_STYLES Regular Medium SemiBold Bold)

# package | version | sha512 of the tarball | file prefix
set(QUARLO_LOOK_FONT_PACKAGES
  "@ibm/plex-sans|2.0.0|886beec987759c1c39a2396ca42fae30abd035dd6b95b3d1e0b5fd6f39fa2ac9d750b3de980358987c993e5ac31830566896fce1cad4fc0e2b3681f9765dff5a|IBMPlexSans"
  "@ibm/plex-sans-condensed|2.0.0|773811e0da5ffc924c89361fea2381409a530d07e595914b3740341645b982d5a136bf4979036f46b211c09bdb6477cbd08f3069ef242213bfba461d7975b9e2|IBMPlexSansCondensed"
  "@ibm/plex-mono|2.5.0|49304920fc4fa263983e604c3bbcf94ca3c9528b4017dbb780052e993a9583082b00ef8ae0544d87432586ca098ca8492ac31b049475d3f6e4e229e48ffc1cd7|IBMPlexMono")

set(QUARLO_LOOK_FONT_FILES "")
foreach(entry IN LISTS QUARLO_LOOK_FONT_PACKAGES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  list(GET fields 2 sha512)
  list(GET fields 3 prefix)
  set(outputs "")
  foreach(style IN LISTS QUARLO_LOOK_FONT_STYLES)
    list(APPEND outputs ${QUARLO_LOOK_FONT_DIR}/${prefix}-${style}.ttf)
  endforeach()
  list(APPEND outputs ${QUARLO_LOOK_FONT_DIR}/${prefix}-license.txt)
  string(REPLACE ";" "," styles_arg "${QUARLO_LOOK_FONT_STYLES}")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND}
      -DNPM=${NPM_EXECUTABLE} -DWOFF2_DECOMPRESS=${WOFF2_DECOMPRESS_EXECUTABLE} -DPACKAGE=${package} -DVERSION=${version} -DSHA512=${sha512}
      -DPREFIX=${prefix} "-DSTYLES=${styles_arg}"
      -DCACHE_DIR=${QUARLO_LOOK_FONT_CACHE} -DOUT_DIR=${QUARLO_LOOK_FONT_DIR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/fonts/fetch_fonts.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fonts/fetch_fonts.cmake
    COMMENT "Fonts: ${package}@${version}"
    VERBATIM)
  list(APPEND QUARLO_LOOK_FONT_FILES ${outputs})
endforeach()
set_source_files_properties(${QUARLO_LOOK_FONT_FILES} PROPERTIES GENERATED TRUE)
