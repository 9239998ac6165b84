// marvik: converts files of escaped Czech text into Windows-1250 copies named with a trailing
// underscore.

#include "file_conversion.hpp"
#include "platform.hpp"

#include <cstdio>

namespace {

// A message that cannot be written has nowhere else to go, so the result is not looked at.
void write_message(const char* text, std::FILE* stream) {
    static_cast<void>(std::fputs(text, stream));
}

} // namespace

int main(int argc, char** argv) {
    // A reader of the messages that goes away, or a file size limit, must not end the run.
    marvik::ignore_write_signals();
    // Started with a standard stream closed, the program would otherwise open an input or output
    // file under that stream's descriptor, and the stream's messages would go into the file.
    marvik::open_missing_standard_streams();
    if (argc < 2) {
        write_message("Usage: marvik qelfile1 [qelfile2] ...\n", stderr);
        return 1;
    }
    // A terminal shows each file's name while it is converted; elsewhere stdout keeps its buffer.
    const bool interactive = marvik::is_terminal(stdout);
    for (int i = 1; i < argc; ++i) {
        write_message("Zpracovavam soubor ", stdout);
        write_message(argv[i], stdout);
        write_message("... ", stdout);
        if (interactive) {
            static_cast<void>(std::fflush(stdout));
        }
        marvik::convert_file(argv[i]);
        write_message("OK\n", stdout);
    }
    return 0;
}
