#include "escape_decoding.hpp"

#include "kernels/kernel_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace marvik {

namespace {

// Reads until size bytes are in or the input ends, so that every block but the last is whole.  A
// read interrupted by a signal is taken up again where it stopped.
std::size_t read_block(std::FILE* in, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        got += std::fread(buffer + got, 1, size - got, in);
        if (std::ferror(in) != 0 && errno == EINTR) {
            std::clearerr(in);
            continue;
        }
        if (std::ferror(in) != 0 || std::feof(in) != 0) {
            break;
        }
    }
    return got;
}

// Writes all of bytes: a write cut short, or interrupted by a signal, goes on from where it
// stopped.  False when the output refuses a byte.
bool write_block(std::FILE* out, const unsigned char* bytes, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const std::size_t written = std::fwrite(bytes + put, 1, size - put, out);
        put += written;
        if (std::ferror(out) != 0 && errno == EINTR) {
            std::clearerr(out);
        } else if (std::ferror(out) != 0 || written == 0) {
            return false;
        }
    }
    return true;
}

// Past a full output block a decoding call may leave fewer than this many bytes, which wait for
// the next write; the calls are sized so that no more is ever copied from one block to the next.
constexpr std::size_t output_overflow = 4096;

// The blocks live in static storage: they are too large for a small stack, they are the same for
// every file, and the program converts one file at a time.  One byte in front of the input block
// holds an escape character carried over from the last block.
alignas(64) unsigned char input[1 + stream_block_size];
alignas(64) unsigned char output[stream_block_size + output_overflow];

} // namespace

stream_status decode_stream(std::FILE* in, std::FILE* out) {
    const range_decoder decode_range = chosen_kernel().decode;

    std::size_t carried = 0;
    std::size_t pending = 0; // decoded bytes not yet written
    bool input_ended = false;
    while (!input_ended) {
        const std::size_t got = read_block(in, input + carried, stream_block_size);
        // Only the last block is short.
        input_ended = got < stream_block_size;
        const std::size_t available = carried + got;
        std::size_t decoded = 0;
        bool block_done = false;
        while (!block_done) {
            // Writes start and end on whole blocks of the output file, which the file system takes
            // whole into its page cache.  A call gets no more input than the room left before the
            // end of the output block, since its output is never longer than its input; only when
            // that room is small may a call run past the end, by less than output_overflow.
            const std::size_t room = stream_block_size - pending;
            const std::size_t left = available - decoded;
            const std::size_t chunk = std::min(left, std::max(room, output_overflow));
            block_done = chunk == left;
            const range_progress done = decode_range(input + decoded, chunk, output + pending);
            decoded += done.consumed;
            pending += done.written;
            if (pending >= stream_block_size) {
                if (!write_block(out, output, stream_block_size)) {
                    return stream_status::write_error;
                }
                pending -= stream_block_size;
                std::memcpy(output, output + stream_block_size, pending);
            }
        }
        carried = available - decoded;
        if (carried != 0) {
            input[0] = input[decoded];
        }
    }
    if (std::ferror(in) != 0) {
        // What was decoded before the error is kept, as far as it got.
        return write_block(out, output, pending) ? stream_status::read_error
                                                 : stream_status::write_error;
    }
    // An escape character as the very last byte has no follower and is written alone.
    if (carried != 0) {
        output[pending++] = input[0];
    }
    if (!write_block(out, output, pending)) {
        return stream_status::write_error;
    }
    return stream_status::ok;
}

} // namespace marvik
