# Read by cpack: a Debian package's dependency on the C library, from the version that brought the
# newest symbol version the program binds to.  Without that version the package would install
# where the program cannot run, so a package whose version cannot be learned is not made.
#   MARVIK_READELF, MARVIK_PROGRAM_FILE: for a cross-built program, the cross toolchain's readelf
#   and the built program.  Without them the program is of this machine's architecture, and
#   dpkg-shlibdeps (from dpkg-dev) finds the version in the C library's own symbols.
cmake_policy(VERSION 3.25)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
if(NOT DEFINED MARVIK_READELF)
    # Looked for here rather than when the tree was configured, so that installing dpkg-dev
    # afterwards is enough; and, as cpack looks for it, only where it may be run (policy CMP0109),
    # so that this finds no file that cpack passes over.
    find_program(dpkg_shlibdeps dpkg-shlibdeps)
    if(NOT dpkg_shlibdeps)
        message(FATAL_ERROR "dpkg-shlibdeps, from Debian's package dpkg-dev, is missing: without "
                            "it the package cannot say which version of the C library it needs. "
                            "tools/bootstrap installs it.")
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    return()
endif()
# dpkg-shlibdeps knows the libraries of this machine's own architecture alone: for a cross-built
# program the version is read off the program, which is what dpkg-shlibdeps finds in the C
# library's symbols.
execute_process(COMMAND "${MARVIK_READELF}" --dyn-syms --wide "${MARVIK_PROGRAM_FILE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${MARVIK_READELF} could not read ${MARVIK_PROGRAM_FILE}: ${errors}")
endif()
string(REGEX MATCHALL "@GLIBC_[0-9]+(\\.[0-9]+)+" bindings "${symbols}")
set(newest "")
foreach(binding IN LISTS bindings)
    string(REPLACE "@GLIBC_" "" version "${binding}")
    if(newest STREQUAL "" OR version VERSION_GREATER newest)
        set(newest "${version}")
    endif()
endforeach()
if(newest STREQUAL "")
    message(FATAL_ERROR "${MARVIK_PROGRAM_FILE} binds to no symbol of the C library")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
