#include "messages.hpp"

#include "platform.hpp"

#include <cstring>

namespace marvik {

namespace {

// Standard output's messages not yet written, where it is not a terminal: written in one call
// when the next would not fit, as the C library's buffer of a file or a pipe would be, but by
// write_text, which makes an interrupted or partial write again.  The C library's own buffer
// cannot be used for that: glibc drops what a failed write of it held.
constexpr std::size_t held_output_room = 4096;
char held_output[held_output_room + 1]; // ends in a null, as a message does
std::size_t held_output_size = 0;

// Whether standard output is a terminal, asked once with the first message: that does not change
// during a run.  The messages are written from one thread.
enum class output_kind { not_asked, terminal, other };
output_kind standard_output = output_kind::not_asked;

void write_held_output() {
    if (held_output_size == 0) {
        return;
    }
    held_output_size = 0;
    write_text(held_output, stdout);
}

} // namespace

void write_message(const char* text, std::FILE* stream) {
    if (standard_output == output_kind::not_asked) {
        standard_output = is_terminal(stdout) ? output_kind::terminal : output_kind::other;
    }
    if (stream == stdout && standard_output == output_kind::other) {
        const std::size_t size = std::strlen(text);
        if (held_output_size + size > held_output_room) {
            write_held_output();
        }
        if (size > held_output_room) {
            write_text(text, stdout);
            return;
        }
        // With its terminating null, for which the room has a byte more.
        std::memcpy(held_output + held_output_size, text, size + 1);
        held_output_size += size;
        return;
    }
    if (stream == stderr) {
        write_held_output();
    }
    write_text(text, stream);
}

void write_held_messages() { write_held_output(); }

} // namespace marvik
