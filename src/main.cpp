// marvik: converts files of escaped Czech text into Windows-1250 copies named with a trailing
// underscore.

#include "file_conversion.hpp"
#include "platform.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Usage: marvik qelfile1 [qelfile2] ...\n", stderr);
        return 1;
    }
    // A terminal shows each file's name while it is converted; elsewhere stdout keeps its buffer.
    const bool interactive = marvik::is_terminal(stdout);
    for (int i = 1; i < argc; ++i) {
        std::fputs("Zpracovavam soubor ", stdout);
        std::fputs(argv[i], stdout);
        std::fputs("... ", stdout);
        if (interactive) {
            std::fflush(stdout);
        }
        marvik::convert_file(argv[i]);
        std::fputs("OK\n", stdout);
    }
    return 0;
}
