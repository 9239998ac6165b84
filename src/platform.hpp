// What the converter needs of the operating system beyond the standard C streams.
#pragma once

#include <cstdio>

namespace marvik {

// Makes a message whose reader has gone, or a write past the file size limit, fail as an ordinary
// call does instead of ending the program, so that the remaining files are still converted.
void ignore_write_signals();

// Puts the null device in place of each of standard input, output and error that the program was
// started without, so that no file opened later takes a standard stream's place and receives the
// messages meant for it.
void open_missing_standard_streams();

bool is_terminal(std::FILE* stream);

// Writes a message to standard output or standard error.  A name in it is UTF-8 (on Windows the
// UTF-8 form of the UTF-16 name, lone surrogates included), and reaches a Windows console as the
// characters it stands for; elsewhere the bytes go out as they are.  A message that cannot be
// written has nowhere else to go, so nothing is reported.
void write_message(const char* text, std::FILE* stream);

// Waits for Enter where the program's messages would otherwise vanish with its window: on
// Windows, when it alone holds a console window that someone sees (started from Explorer).
void keep_window_open();

#if defined(_WIN32)
// Runs program with the arguments that Windows gives in UTF-16, each turned into UTF-8 without
// loss: a lone surrogate, which a name on NTFS may hold, becomes the three bytes that UTF-8 would
// give its code point, and becomes the same surrogate again where the name is opened.
int run_with_utf8_arguments(int argc, wchar_t** argv, int (*program)(int argc, char** argv));
#endif

bool is_directory(std::FILE* stream);

// Opens path for binary reading, also where the whole path is longer than the system takes in one
// call.  Null when it cannot be opened.
std::FILE* open_input(const char* path);

enum class output_open_status { opened, failed, same_as_input };

// Opens path for binary writing, creating it with the input's permission bits (less the umask) or
// emptying it, unless it is the same file as the open input under another name (a hard link, or a
// symbolic link to it).  The check comes before any truncation, so an input reached through the
// output's name is never touched.  For an input larger than one stream block and a regular output
// file where the file system gains by it (ext4 on Linux, any disk on Windows), room as large as the
// input is reserved for the copy.  Sets *output, and *reserved to whether anything may have been
// reserved (which cut_to_written must then give back), only when it returns opened.
output_open_status open_output(const char* path, std::FILE* input, std::FILE** output,
                               bool* reserved);

// Cuts the output at the end of what was written to it (the position of its unbuffered stream), so
// that no reserved space is left behind the data.  False when the file system refuses.
bool cut_to_written(std::FILE* output);

} // namespace marvik
