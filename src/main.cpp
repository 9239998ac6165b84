// marvik: converts files of escaped Czech text into Windows-1250 copies named with a trailing
// underscore.

#include "file_conversion.hpp"
#include "messages.hpp"
#include "platform.hpp"

#include <cstdio>

namespace {

int convert_files(int argc, char** argv) {
    // A reader of the messages that goes away, or a file size limit, must not end the run.
    marvik::ignore_write_signals();
    // Started with a standard stream closed, the program would otherwise open an input or output
    // file under that stream's descriptor, and the stream's messages would go into the file.
    marvik::open_missing_standard_streams();
    if (argc < 2) {
        marvik::write_message("Usage: marvik qelfile1 [qelfile2] ...\n", stderr);
        // A double click in Explorer starts the program with no file.
        marvik::keep_window_open();
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        marvik::write_message("Zpracovavam soubor ", stdout);
        marvik::write_message(argv[i], stdout);
        marvik::write_message("... ", stdout);
        marvik::convert_file(argv[i]);
        marvik::write_message("OK\n", stdout);
    }
    marvik::write_held_messages();
    marvik::keep_window_open();
    return 0;
}

} // namespace

#if defined(_WIN32)
// Windows holds names in UTF-16; the arguments are taken in that form, never through a code page
// that lacks some of their characters.
int wmain(int argc, wchar_t** argv) {
    return marvik::run_with_utf8_arguments(argc, argv, convert_files);
}
#else
int main(int argc, char** argv) { return convert_files(argc, argv); }
#endif
