# Run by CPack after the install into its staging folder: the package's changelog, with the
# version being packaged (a native package's usr/share/doc/PACKAGE/changelog.gz), and the
# manual page compressed as Debian keeps them.
set(_doc ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/quarlo)
file(MAKE_DIRECTORY ${_doc})
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_doc}/changelog "quarlo (${CPACK_PACKAGE_VERSION}) stable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${_date}
")
execute_process(COMMAND gzip -9nf ${_doc}/changelog RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()

execute_process(COMMAND gzip -9nf ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/man/man1/quarlo.1 RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed")
endif()
