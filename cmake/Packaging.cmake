# `make package` (scripts/package.sh): a Debian package of the Linux build,
# made by CPack from the install rules, so it holds exactly what
# `cmake --install` installs, under /usr. The Windows zip is put together by
# the script from the win64 and win32 builds' `programs` component.
if(WIN32)
    return()
endif()

# Debian wants a changelog and the copyright beside the documents. The
# changelog's entry is made from the project version, so the release stays
# spelled in one place; its date is the day the tree was configured.
string(TIMESTAMP VELNAR_RELEASE_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${VELNAR_GZIP} -9n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(velnar_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnar-ntp)
set(CPACK_PACKAGE_VENDOR "Brenmoor Software")
set(CPACK_PACKAGE_CONTACT "Brenmoor Software <support@brenmoor.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "portable SNTP client library, with ntp-query and a demo")
set(CPACK_PACKAGE_DESCRIPTION
    "The Velnar NTP Library asks one NTP server for the time, safely: a C-callable
C++ engine with its own asynchronous socket layer, a ready timer service and
a one-call blocking query, and the texts that show its reports. The package
holds the static libraries (with the NTS library, which loads OpenSSL 3 when
a request asks for authenticated time), their
headers, a CMake package and a pkg-config file (velnar-ntp), the command-line
client ntp-query and the terminal demo velnar-demo, with their man pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELNAR_HOMEPAGE})
# Depends from the programs' own libraries (dpkg-shlibdeps), and OpenSSL 3's
# run-time library, which the NTS code loads with dlopen (so dpkg-shlibdeps
# cannot see it). CPack adds the shlibdeps to these.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VELNAR_HAVE_NTS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
