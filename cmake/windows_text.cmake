# Writes a text file for Windows users: UTF-8 with a byte order mark, so that every Notepad takes
# it for UTF-8, and CR LF line ends.  With GROFF set, INPUT is a manual page rendered as plain
# text first.
#   cmake -DINPUT=... -DOUTPUT=... [-DGROFF=...] -P windows_text.cmake
if(DEFINED GROFF)
    # -t runs the tables through tbl; -P-cbu leaves no escape sequences or overstrikes for bold
    # and underline; -rHY=0 keeps words whole.
    execute_process(COMMAND "${GROFF}" -t -man -Tutf8 -P-cbu -rHY=0 "${INPUT}"
                    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
        message(FATAL_ERROR "groff could not render ${INPUT}: ${errors}")
    endif()
else()
    file(READ "${INPUT}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 byte_order_mark)
file(WRITE "${OUTPUT}" "${byte_order_mark}${text}")
