# What `cmake --install` puts where, and the package that `cpack` makes of it: a .deb on Linux,
# a .zip for Windows that holds the program beside its documents as text files.

if(WIN32)
    find_program(MARVIK_GROFF groff)
    set(windows_docs "${PROJECT_BINARY_DIR}/README.txt")
    add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/README.txt"
        COMMAND "${CMAKE_COMMAND}" "-DINPUT=${PROJECT_SOURCE_DIR}/README.md"
                "-DOUTPUT=${PROJECT_BINARY_DIR}/README.txt"
                -P "${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake"
        DEPENDS README.md cmake/windows_text.cmake
        COMMENT "Writing README.txt")
    if(MARVIK_GROFF)
        list(APPEND windows_docs "${PROJECT_BINARY_DIR}/marvik.txt")
        add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/marvik.txt"
            COMMAND "${CMAKE_COMMAND}" "-DGROFF=${MARVIK_GROFF}"
                    "-DINPUT=${PROJECT_SOURCE_DIR}/docs/marvik.1"
                    "-DOUTPUT=${PROJECT_BINARY_DIR}/marvik.txt"
                    -P "${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake"
            DEPENDS docs/marvik.1 cmake/windows_text.cmake
            COMMENT "Rendering the manual page as marvik.txt")
    else()
        message(WARNING "groff not found: the package will lack the manual page as marvik.txt")
    endif()
    add_custom_target(marvik_windows_docs ALL DEPENDS ${windows_docs})

    install(TARGETS marvik RUNTIME DESTINATION .)
    install(FILES ${windows_docs} DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "marvik-${PROJECT_VERSION}-win32")
else()
    install(TARGETS marvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES docs/marvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION text)
    # The C and C++ runtimes the program links against, found by dpkg-shlibdeps when it is there.
    find_program(MARVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(MARVIK_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
    endif()
endif()

set(CPACK_PACKAGE_NAME marvik)
set(CPACK_PACKAGE_CONTACT "marvik developers")
set(CPACK_STRIP_FILES ON)
include(CPack)
