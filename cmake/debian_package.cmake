# The Debian package of fshelper, made by `cpack -G DEB` in a build directory
# (or `cmake --workflow --preset package`). The binary is static, so the
# package depends on nothing.
set(CPACK_PACKAGE_NAME fshelper)
set(CPACK_PACKAGE_VENDOR "fshelper maintainers")
# The maintainer is the one who signed the newest entry of the changelog, so
# that their name and address are written in one place.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG FSHELPER_SIGN_OFF REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.* <[^>]+>)  .*$" "\\1" FSHELPER_MAINTAINER "${FSHELPER_SIGN_OFF}")
if(NOT FSHELPER_MAINTAINER MATCHES "^[^ ].* <[^>]+@[^>]+>$")
  message(FATAL_ERROR "CHANGELOG's newest entry is signed \"${FSHELPER_SIGN_OFF}\"; Debian's format is "
                      "\" -- Name <address>  Date\"")
endif()
set(CPACK_PACKAGE_CONTACT "${FSHELPER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FSHELPER_MAINTAINER}")
# The version, from project() in CMakeLists.txt, is the one in the manual
# page and the changelog.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-system facts and directory set-up for calling programs")
# Debian wants the long description in lines shorter than 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "fshelper answers one question about the machine's file systems per run,
for an application that starts it as a child process and parses what it
prints: it lists the mounted file systems with their options and sizes,
reports the free and total size of the file system that holds a path, and
creates a directory with its missing parents for a given owner.

Results are one compact JSON value on standard output. A failed command
exits with status 2; standard error begins with panic: and its reason,
then an empty line and a report for people. A wrong flag gives its message
and the command's usage instead. The binary is statically linked; fshelper
itself reads only /proc/self/mountinfo, /etc/passwd and, when that file has
no line for its own user, the variables USER and HOME.")
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Architecture: the build machine's, as dpkg names it. Depends: none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

# lintian's override for the static binary, with the reason; it means
# something only to Debian's tools, so only the package holds it, and not
# what `cmake --install` puts under a prefix.
install(FILES cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME fshelper
        COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")

include(CPack)
