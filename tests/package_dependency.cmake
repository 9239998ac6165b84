# The Debian package's dependency on the C library, as cpack learns it: read off a program, the
# C library from a version; where dpkg-shlibdeps is not to be found, or the program cannot be read,
# no package but a message that says why.
#   cmake -DSCRIPT=.../c_library_dependency.cmake -DREADELF=... -DPROGRAM=... -DWORK=...
#         -P package_dependency.cmake
cmake_policy(VERSION 3.25)
set(CPACK_GENERATOR DEB)
set(MARVIK_READELF "${READELF}")
set(MARVIK_PROGRAM_FILE "${PROGRAM}")
include("${SCRIPT}")
if(NOT CPACK_DEBIAN_PACKAGE_DEPENDS MATCHES "^libc6 \\(>= 2\\.[0-9]+\\)$")
    message(FATAL_ERROR "read off ${PROGRAM}, the dependency is \"${CPACK_DEBIAN_PACKAGE_DEPENDS}\"")
endif()

# expect_no_package(TEXT PATH DEFINITION...): the script, run with PATH and the definitions, fails
# with a message that holds TEXT.
function(expect_no_package expected path)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${path}"
                            "${CMAKE_COMMAND}" -DCPACK_GENERATOR=DEB ${ARGN} -P "${SCRIPT}"
                    RESULT_VARIABLE status ERROR_VARIABLE err)
    string(FIND "${err}" "${expected}" found)
    if(status EQUAL 0 OR found EQUAL -1)
        message(FATAL_ERROR "with PATH ${path} and ${ARGN}: status ${status}, stderr '${err}', "
                            "where it should fail with \"${expected}\"")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/empty")
# A program of this machine's architecture, where no dpkg-shlibdeps is on the PATH, or only one
# that may not be run, which cpack passes over.
file(MAKE_DIRECTORY "${WORK}/unrunnable")
file(WRITE "${WORK}/unrunnable/dpkg-shlibdeps" "#!/bin/sh\n")
file(CHMOD "${WORK}/unrunnable/dpkg-shlibdeps" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
foreach(path IN ITEMS "${WORK}/empty" "${WORK}/unrunnable")
    expect_no_package("dpkg-shlibdeps, from Debian's package dpkg-dev, is missing" "${path}")
endforeach()
# A cross-built program that is no program.
expect_no_package("could not read" "$ENV{PATH}"
    "-DMARVIK_READELF=${READELF}" "-DMARVIK_PROGRAM_FILE=${SCRIPT}")
