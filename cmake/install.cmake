# Where `cmake --install` puts fshelper, and so what the Debian package
# holds: the static binary, stripped, in bin/; the manual page, compressed as
# Debian wants it, in share/man/man1/; the bash completion; and the licence
# and changelog in share/doc/fshelper/.
include(GNUInstallDirs)

# Directories made on the way get the usual mode whatever the umask of the
# person who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The one version, the project's, is in the manual page's header, the
# package and the changelog; the page and the changelog (in Debian's format,
# which the package ships as it is) are written by hand, so they must name
# the version being built.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG FSHELPER_CHANGELOG_HEAD LIMIT_COUNT 1)
string(FIND "${FSHELPER_CHANGELOG_HEAD}" "fshelper (${PROJECT_VERSION}) " FSHELPER_CHANGELOG_VERSION_AT)
if(NOT FSHELPER_CHANGELOG_VERSION_AT EQUAL 0)
  message(FATAL_ERROR "CHANGELOG begins with \"${FSHELPER_CHANGELOG_HEAD}\"; its newest entry must be "
                      "\"fshelper (${PROJECT_VERSION}) ...\", the version in CMakeLists.txt")
endif()
set(FSHELPER_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/man/fshelper.1)
file(STRINGS ${FSHELPER_MAN_PAGE} FSHELPER_MAN_HEADER REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT FSHELPER_MAN_HEADER MATCHES " \"fshelper ${PROJECT_VERSION}\" ")
  message(FATAL_ERROR "man/fshelper.1 has the header \"${FSHELPER_MAN_HEADER}\"; it must name "
                      "\"fshelper ${PROJECT_VERSION}\", the version in CMakeLists.txt")
endif()
# Either file changed makes cmake check again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG
                                                               ${FSHELPER_MAN_PAGE})

set(FSHELPER_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)

# /usr/share/doc/fshelper/copyright in Debian's machine-readable form, which
# calls the MIT licence "Expat": the copyright notice of LICENSE, then its
# licence text, less its title and notice, indented, with "." for its empty
# lines.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE FSHELPER_COPYRIGHT REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REPLACE "Copyright (c) " "" FSHELPER_COPYRIGHT "${FSHELPER_COPYRIGHT}")
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE FSHELPER_LICENSE)
string(FIND "${FSHELPER_LICENSE}" "Permission is hereby granted" FSHELPER_LICENSE_START)
string(SUBSTRING "${FSHELPER_LICENSE}" ${FSHELPER_LICENSE_START} -1 FSHELPER_LICENSE)
string(STRIP "${FSHELPER_LICENSE}" FSHELPER_LICENSE)
string(REPLACE "\n\n" "\n.\n" FSHELPER_LICENSE "${FSHELPER_LICENSE}")
string(REPLACE "\n" "\n " FSHELPER_LICENSE "${FSHELPER_LICENSE}")
file(CONFIGURE OUTPUT ${FSHELPER_DOC_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fshelper

Files: *
Copyright: ${FSHELPER_COPYRIGHT}
License: Expat
 ${FSHELPER_LICENSE}
")

# -n leaves the name and time out of an archive, so equal texts give equal
# bytes.
function(fshelper_compress source archive)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND gzip -9 -n -c ${source} > ${archive}
    DEPENDS ${source}
    COMMENT "Compressing ${archive}"
    VERBATIM)
endfunction()
fshelper_compress(${FSHELPER_MAN_PAGE} ${FSHELPER_DOC_DIR}/fshelper.1.gz)
fshelper_compress(${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG ${FSHELPER_DOC_DIR}/changelog.gz)
add_custom_target(fshelper_docs ALL DEPENDS ${FSHELPER_DOC_DIR}/fshelper.1.gz ${FSHELPER_DOC_DIR}/changelog.gz)

# Stripped as the package's copy is (cpack strips too): a run maps the whole
# binary, and nobody debugs an installed one.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS fshelper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# strip leaves .comment, the compilers' version notes, which nothing reads.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fshelper\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${FSHELPER_DOC_DIR}/fshelper.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/fshelper.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME fshelper)
install(FILES ${FSHELPER_DOC_DIR}/copyright ${FSHELPER_DOC_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
