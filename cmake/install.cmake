# Where `cmake --install` puts fshelper: the static binary in bin/ and the
# manual page, compressed as Debian wants it, in share/man/man1/.
include(GNUInstallDirs)

# Directories made on the way get the usual mode whatever the umask of the
# person who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(FSHELPER_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/man/fshelper.1)
set(FSHELPER_MAN_PAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/man/fshelper.1.gz)
# -n leaves the name and time out of the archive, so equal pages give equal bytes.
add_custom_command(
  OUTPUT ${FSHELPER_MAN_PAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
  COMMAND gzip -9 -n -c ${FSHELPER_MAN_PAGE} > ${FSHELPER_MAN_PAGE_GZ}
  DEPENDS ${FSHELPER_MAN_PAGE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(fshelper_man_page ALL DEPENDS ${FSHELPER_MAN_PAGE_GZ})

install(TARGETS fshelper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${FSHELPER_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
