# What an installed library needs beside its libraries, headers and CMake
# package: a pkg-config file, the programs' man pages and bash completion, the
# documents and the examples. Paths follow GNUInstallDirs.

# pkg-config. The static libraries in the order a linker needs them (each
# before the ones it calls), then what they need from the system: the C++
# runtime (so a C program links them with its C compiler) and the threads.
# Not OpenSSL: the NTS library loads it when a request first asks for NTS.
set(VELNAR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(VELNAR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(VELNAR_PC_LIBS "-lvelnar_ntp_report -lvelnar_ntp")
if(VELNAR_HAVE_NTS)
    string(APPEND VELNAR_PC_LIBS " -lvelnar_nts")
endif()
string(APPEND VELNAR_PC_LIBS " -lvelnar_sockets -lvelnar_platform")
if(WIN32)
    set(VELNAR_PC_SYSTEM_LIBS "-lstdc++ -lm -lws2_32 -liphlpapi -lbcrypt -ladvapi32 -pthread")
else()
    set(VELNAR_PC_SYSTEM_LIBS "-lstdc++ -lm -pthread")
    if(VELNAR_HAVE_NTS)
        # dlopen, for OpenSSL (in libc itself from glibc 2.34 on).
        string(APPEND VELNAR_PC_SYSTEM_LIBS " -ldl")
    endif()
endif()
configure_file(cmake/velnar-ntp.pc.in ${PROJECT_BINARY_DIR}/velnar-ntp.pc.in @ONLY)
# The prefix is written when the files are installed: `cmake --install
# --prefix` and CPack's /usr both choose it then.
install(CODE "set(velnar_pc_template [[${PROJECT_BINARY_DIR}/velnar-ntp.pc.in]])
set(velnar_pc_libdir [[${CMAKE_INSTALL_LIBDIR}]])" COMPONENT development)
install(SCRIPT cmake/WritePkgConfig.cmake COMPONENT development)

install(FILES README.md docs/embedding.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(FILES examples/query_time.c examples/async_query.cpp examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

if(NOT WIN32)
    # Installed compressed, as Debian's policy wants them (man reads either).
    # gzip -n: no name or time stamp in the header, so the same page gives
    # the same bytes.
    find_program(VELNAR_GZIP gzip REQUIRED)
    set(man_pages)
    foreach(page ntp-query.1 velnar-demo.1)
        add_custom_command(
            OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND ${VELNAR_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
            DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
            VERBATIM)
        list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
    endforeach()
    add_custom_target(velnar_man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
    install(FILES completions/ntp-query
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)
endif()
