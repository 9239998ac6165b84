# Writes a text file for Windows users: UTF-8 with a byte order mark, so that every Notepad takes
# it for UTF-8, and CR LF line ends.
#   cmake -DINPUT=... -DOUTPUT=... -P windows_text.cmake
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 byte_order_mark)
file(WRITE "${OUTPUT}" "${byte_order_mark}${text}")
