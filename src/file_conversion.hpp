// Converting one file of escaped text into a Windows-1250 copy beside it.
#pragma once

#include <string>

namespace marvik {

// The input path with one underscore appended: the copy lies beside the input.
std::string output_path_for(const char* input_path);

// Converts input_path into output_path_for(input_path).  Any failure is reported by "Chyba!" on
// standard error, and the input is never changed.
void convert_file(const char* input_path);

} // namespace marvik
