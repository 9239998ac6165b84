#include "escape_decoding.hpp"

#include "block_writer.hpp"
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

// Past a full output block a decoding call may leave fewer than this many bytes, which go to the
// front of the next block; the calls are sized so that no more is ever carried over.
constexpr std::size_t output_overflow = 4096;

// The blocks live in static storage: they are too large for a small stack, they are the same for
// every file, and the program converts one file at a time.  One byte in front of the input block
// holds an escape character carried over from the last block.  Decoding fills one output block
// while the other one is being written.
alignas(64) unsigned char input[1 + stream_block_size];
alignas(64) unsigned char outputs[2][stream_block_size + output_overflow];

} // namespace

stream_status decode_stream(std::FILE* in, std::FILE* out) {
    const range_decoder decode_range = chosen_kernel().decode;
    block_writer writer(out);

    unsigned char* output = outputs[0];
    std::size_t carried = 0;
    std::size_t pending = 0; // decoded bytes not yet handed to the writer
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
                if (!writer.write(output, stream_block_size)) {
                    return stream_status::write_error;
                }
                unsigned char* const next = output == outputs[0] ? outputs[1] : outputs[0];
                pending -= stream_block_size;
                std::memcpy(next, output + stream_block_size, pending);
                output = next;
            }
        }
        carried = available - decoded;
        if (carried != 0) {
            input[0] = input[decoded];
        }
    }
    // What was decoded before a read error is kept, as far as it got.  An escape character as
    // the very last byte has no follower and is written alone.
    const bool read_failed = std::ferror(in) != 0;
    if (!read_failed && carried != 0) {
        output[pending++] = input[0];
    }
    if (!writer.write_last(output, pending)) {
        return stream_status::write_error;
    }
    return read_failed ? stream_status::read_error : stream_status::ok;
}

} // namespace marvik
