#include "messages.hpp"

#include "platform.hpp"

namespace marvik {

namespace {

// Standard output's buffer, of the size the C library gives a pipe or a file.  Given before the
// first message, it spares the questions that the library would ask of the stream to size one of
// its own (fstat, and isatty for a device); on a terminal each message is flushed at once below,
// as line buffering would.  A stream that keeps its own buffer works the same.
char output_buffer[4096];

// Whether standard output is a terminal, asked once with the first message: that does not change
// during a run.  The messages are written from one thread.
enum class output_kind { not_asked, terminal, other };
output_kind standard_output = output_kind::not_asked;

} // namespace

void write_message(const char* text, std::FILE* stream) {
    if (standard_output == output_kind::not_asked) {
        static_cast<void>(std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer));
        standard_output = is_terminal(stdout) ? output_kind::terminal : output_kind::other;
    }
    const bool output_shown_at_once = standard_output == output_kind::terminal;
    if (stream == stderr) {
        static_cast<void>(std::fflush(stdout));
    }
    write_text(text, stream);
    // The Windows C runtime buffers standard error too when it goes to a file, which would move a
    // failure behind the "OK" that follows it.
    if (stream == stderr || output_shown_at_once) {
        static_cast<void>(std::fflush(stream));
    }
}

} // namespace marvik
