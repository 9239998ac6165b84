#include "escape_decoding.hpp"

#include "block_io.hpp"
#include "kernels/kernel_list.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace marvik {

namespace {

// Past a full output block a decoding call may leave fewer than this many bytes, which go to the
// front of the next block; the calls are sized so that no more is ever carried over.
constexpr std::size_t output_overflow = 4096;

// The output blocks live in static storage: they are too large for a small stack, they are the
// same for every file, and the program converts one file at a time.  Decoding fills one output
// block while the other is being written.
alignas(64) unsigned char outputs[2][stream_block_size + output_overflow];

// The output block being filled, and how far.
struct output_fill {
    unsigned char* block = outputs[0];
    std::size_t pending = 0; // decoded bytes not yet handed to the writer
};

// Decodes input[0, size) into the output blocks and hands each one that fills to writer.  Gives
// how many input bytes it decoded, all but an escape character at the end whose follower is yet
// to come, or nothing when a write failed.
std::optional<std::size_t> decode_block(range_decoder decode_range, const unsigned char* input,
                                        std::size_t size, output_fill& output,
                                        block_writer& writer) {
    std::size_t decoded = 0;
    bool block_done = false;
    while (!block_done) {
        // Writes start and end on whole blocks of the output file, which the file system takes
        // whole into its page cache.  A call gets no more input than the room left before the end
        // of the output block, since its output is never longer than its input; only when that
        // room is small may a call run past the end, by less than output_overflow.
        const std::size_t room = stream_block_size - output.pending;
        const std::size_t left = size - decoded;
        const std::size_t chunk = std::min(left, std::max(room, output_overflow));
        block_done = chunk == left;
        const range_progress done =
            decode_range(input + decoded, chunk, output.block + output.pending);
        decoded += done.consumed;
        output.pending += done.written;
        if (output.pending >= stream_block_size) {
            if (!writer.write(output.block, stream_block_size)) {
                return std::nullopt;
            }
            unsigned char* const next = output.block == outputs[0] ? outputs[1] : outputs[0];
            output.pending -= stream_block_size;
            std::memcpy(next, output.block + stream_block_size, output.pending);
            output.block = next;
        }
    }
    return decoded;
}

} // namespace

stream_status decode_stream(std::FILE* in, std::FILE* out, const write_hook* hook) {
    const range_decoder decode_range = chosen_kernel().decode;
    block_reader reader(in);
    block_writer writer(out, hook);
    output_fill output;

    std::size_t carried = 0; // 1 where the block before ended in an escape character
    unsigned char carried_escape = 0;
    for (bool input_ended = false; !input_ended;) {
        const input_block block = reader.next();
        // Only the last block is short.
        input_ended = block.size < stream_block_size;
        // The escape character goes into the block's carry room, in front of its follower.
        if (carried != 0) {
            block.bytes[-1] = carried_escape;
        }
        const unsigned char* const input = block.bytes - carried;
        const std::size_t available = carried + block.size;
        const std::optional<std::size_t> decoded =
            decode_block(decode_range, input, available, output, writer);
        if (!decoded) {
            return stream_status::write_error;
        }
        carried = available - *decoded;
        if (carried != 0) {
            carried_escape = input[*decoded];
        }
    }
    // What was decoded before a read error is kept, as far as it got.  An escape character as
    // the very last byte has no follower and is written alone.
    const bool read_failed = reader.failed();
    if (!read_failed && carried != 0) {
        output.block[output.pending++] = carried_escape;
    }
    if (!writer.write_last(output.block, output.pending)) {
        return stream_status::write_error;
    }
    return read_failed ? stream_status::read_error : stream_status::ok;
}

} // namespace marvik
