# What `cmake --install` puts where, and the package that `cpack` makes of it: a .deb on Linux,
# a .zip for Windows that holds the program beside its documents as text files.

set(MARVIK_PACKAGE_MAINTAINER "marvik developers <marvik@example.org>" CACHE STRING
    "Name and mail address of whoever publishes the package, as \"Name <address>\"")

if(WIN32)
    # The zip's name, and the folder in it, say which Windows the program is for.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(windows_bits 64)
    else()
        set(windows_bits 32)
    endif()

    # Each text file is written for Notepad: UTF-8 with a byte order mark and CR LF line ends.
    # @WINDOWS_BITS@ in it becomes the program's word size, 32 or 64.
    function(marvik_windows_text output input)
        add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/${output}"
            COMMAND "${CMAKE_COMMAND}" "-DINPUT=${PROJECT_SOURCE_DIR}/${input}"
                    "-DOUTPUT=${PROJECT_BINARY_DIR}/${output}"
                    "-DWINDOWS_BITS=${windows_bits}"
                    -P "${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake"
            DEPENDS "${input}" cmake/windows_text.cmake
            COMMENT "Writing ${output}")
        set_property(GLOBAL APPEND PROPERTY marvik_windows_docs "${PROJECT_BINARY_DIR}/${output}")
    endfunction()

    # The README, the manual (cmd and PowerShell, errorlevel, the names that Windows holds) and
    # the licence, in English and in Czech, as packaging/windows-documents lists them; the zip's
    # check reads the same list.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/windows-documents)
    file(STRINGS packaging/windows-documents documents REGEX "^[^#]")
    foreach(document IN LISTS documents)
        string(REGEX REPLACE " +" ";" document "${document}")
        list(GET document 0 name)
        list(GET document 1 input)
        marvik_windows_text("${name}" "${input}")
    endforeach()
    get_property(windows_docs GLOBAL PROPERTY marvik_windows_docs)
    add_custom_target(marvik_windows_docs ALL DEPENDS ${windows_docs})
    # The same documents' names, one a line, for the installer (tools/windows-installer), which
    # puts each beside the program as the zip does.
    list(TRANSFORM windows_docs REPLACE "^.*/" "" OUTPUT_VARIABLE windows_doc_names)
    list(JOIN windows_doc_names "\n" windows_doc_lines)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/windows_docs.txt"
         CONTENT "${windows_doc_lines}\n")

    install(TARGETS marvik RUNTIME DESTINATION .)
    install(FILES ${windows_docs} DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "marvik-${PROJECT_VERSION}-win${windows_bits}")
else()
    # Debian wants the manual pages and the changelog compressed as `gzip -9n` does: the most
    # compression, and no name or time stamp, so that the same source gives the same package.
    find_program(MARVIK_GZIP gzip REQUIRED)
    set(packaging_dir "${PROJECT_BINARY_DIR}/packaging")
    # The Czech manual page is compressed in a folder of its own, as it has the English page's name.
    foreach(pair IN ITEMS "docs/marvik.1|marvik.1" "docs/marvik.cs.1|cs/marvik.1"
                          "packaging/debian-changelog|changelog")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 input)
        list(GET pair 1 name)
        add_custom_command(OUTPUT "${packaging_dir}/${name}.gz"
            COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/${input}"
                    "${packaging_dir}/${name}"
            COMMAND "${MARVIK_GZIP}" -9nf "${packaging_dir}/${name}"
            DEPENDS "${input}"
            COMMENT "Compressing ${name}")
        list(APPEND compressed_docs "${packaging_dir}/${name}.gz")
    endforeach()
    add_custom_target(marvik_compressed_docs ALL DEPENDS ${compressed_docs})

    # The changelog's first entry names the version being packaged.
    file(STRINGS packaging/debian-changelog changelog_head LIMIT_COUNT 1)
    if(NOT changelog_head MATCHES "^marvik \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "packaging/debian-changelog starts with \"${changelog_head}\": give "
                            "version ${PROJECT_VERSION} an entry at its top")
    endif()

    # The licence as Debian's machine-readable copyright file: the permission text of LICENSE,
    # each line indented by one blank and each empty line a lone dot.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/debian-changelog)
    file(READ LICENSE licence)
    string(FIND "${licence}" "Permission is hereby granted" permission_start)
    string(REGEX REPLACE "^Copyright \\(c\\) " "" years_and_holder "${MARVIK_COPYRIGHT}")
    string(SUBSTRING "${licence}" ${permission_start} -1 permission)
    string(STRIP "${permission}" permission)
    string(REPLACE "\n\n" "\n.\n" permission "${permission}")
    string(REPLACE "\n" "\n " permission "${permission}")
    file(WRITE "${packaging_dir}/copyright"
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: marvik\n"
        "\n"
        "Files: *\n"
        "Copyright: ${years_and_holder}\n"
        "License: Expat\n"
        " ${permission}\n")

    # `cmake --install` puts the program and its manual pages, English and Czech, in place.  What
    # only a Debian package carries, its documents, is the component debian, which a plain install
    # skips and the package takes beside the rest.
    install(TARGETS marvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    install(FILES "${packaging_dir}/marvik.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT program)
    install(FILES "${packaging_dir}/cs/marvik.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/cs/man1
            COMPONENT program)
    install(FILES README.md "${packaging_dir}/copyright" "${packaging_dir}/changelog.gz"
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

    set(CPACK_GENERATOR DEB)
    set(CPACK_COMPONENTS_ALL program debian)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION text)
    set(CPACK_PACKAGE_DESCRIPTION [[
marvik turns Czech text typed in plain ASCII, in which each accented letter
is an escape character and its base letter ($a for á, ^r for ř, #u for ů),
into Windows-1250 text. For each file named on its command line it writes a
converted copy beside it, under the same name with one underscore appended,
and leaves the file itself as it was.]])
    # The program needs nothing of the C++ runtime, so it needs the C library alone, from a version
    # that cpack learns when it makes the package (cmake/c_library_dependency.cmake).
    set(c_library_options "")
    if(CMAKE_CROSSCOMPILING)
        # dpkg names this machine's architecture: for a cross-built program the package says its
        # architecture itself, and cpack reads the C library's version off the program.
        if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
            set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
        else()
            message(FATAL_ERROR "no Debian architecture is known for ${CMAKE_SYSTEM_PROCESSOR}")
        endif()
        string(CONCAT c_library_options
            "set(MARVIK_READELF \"${CMAKE_READELF}\")\n"
            "set(MARVIK_PROGRAM_FILE \"$<TARGET_FILE:marvik>\")\n")
    endif()
    # cpack reads this file under the oldest policies; the project's own keep what the script it
    # includes sets within that script.
    string(CONCAT cpack_options "cmake_policy(VERSION 3.25)\n" "${c_library_options}"
        "include(\"${PROJECT_SOURCE_DIR}/cmake/c_library_dependency.cmake\")\n")
    file(GENERATE OUTPUT "${packaging_dir}/cpack_options.cmake" CONTENT "${cpack_options}")
    set(CPACK_PROJECT_CONFIG_FILE "${packaging_dir}/cpack_options.cmake")
endif()

set(CPACK_PACKAGE_NAME marvik)
set(CPACK_PACKAGE_CONTACT "${MARVIK_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
include(CPack)
