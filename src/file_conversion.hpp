// Converting one file of escaped text into a Windows-1250 copy beside it.
#pragma once

#include <cstdlib>
#include <memory>

namespace marvik {

// A text in memory of the C library's (malloc), freed with its handle: the program's code takes
// none of the C++ runtime's allocation, which would bring the runtime's exceptions in with it.
struct text_freer {
    void operator()(char* text) const { std::free(text); }
};
using owned_text = std::unique_ptr<char, text_freer>;

// The input path with one underscore appended: the copy lies beside the input.  Null when no
// memory is left for it.
owned_text output_path_for(const char* input_path);

// Converts input_path into output_path_for(input_path).  Any failure is reported by "Chyba!" on
// standard error, and the input is never changed.
void convert_file(const char* input_path);

} // namespace marvik
