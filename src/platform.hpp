// What the converter needs of the operating system beyond the standard C streams.
#pragma once

#include <cstdio>

namespace marvik {

// Puts the null device in place of each of standard input, output and error that the program was
// started without, so that no file opened later takes a standard stream's place and receives the
// messages meant for it.
void open_missing_standard_streams();

bool is_terminal(std::FILE* stream);

bool is_directory(std::FILE* stream);

enum class output_open_status { opened, failed, same_as_input };

// Opens path for binary writing, creating it or truncating it, unless it is the same file as the
// open input under another name (a hard link, or a symbolic link to it).  The check comes before
// any truncation, so an input reached through the output's name is never touched.  Sets *output
// only when it returns opened.
output_open_status open_output(const char* path, std::FILE* input, std::FILE** output);

} // namespace marvik
