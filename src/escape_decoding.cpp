#include "escape_decoding.hpp"

#include "block_io.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace marvik {

namespace {

// Past a full output block a decoding call may leave fewer than this many bytes, which go to the
// front of the next block; the calls are sized so that no more is ever carried over.
constexpr std::size_t output_overflow = 4096;

// Room in front of each input block for an escape character carried over from the block before,
// as much as keeps the block's own bytes on a cache line's start.
constexpr std::size_t carry_room = 64;

// The blocks live in static storage: they are too large for a small stack, they are the same for
// every file, and the program converts one file at a time.  Decoding takes one input block while
// the other is being read, and fills one output block while the other is being written.
alignas(64) unsigned char inputs[2][carry_room + stream_block_size];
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

stream_status decode_stream(std::FILE* in, std::FILE* out, const decode_kernel& kernel,
                            const write_hook* hook) {
    const range_decoder decode_range = kernel.decode;
    block_reader reader(in);
    block_writer writer(out, hook);
    output_fill output;

    unsigned char* block = inputs[0] + carry_room;
    // The first block is read at once, so that a file of one block starts no thread.
    std::size_t got = read_block(in, block, stream_block_size);
    std::size_t carried = 0;
    unsigned char carried_escape = 0;
    while (true) {
        // Only the last block is short; while this one is decoded the next one is read.
        const bool input_ended = got < stream_block_size;
        unsigned char* const next_block =
            (block == inputs[0] + carry_room ? inputs[1] : inputs[0]) + carry_room;
        if (!input_ended) {
            reader.start(next_block, stream_block_size);
        }
        const unsigned char* const input = block - carried;
        const std::size_t available = carried + got;
        const std::optional<std::size_t> decoded =
            decode_block(decode_range, input, available, output, writer);
        if (!decoded) {
            return stream_status::write_error;
        }
        carried = available - *decoded;
        if (carried != 0) {
            carried_escape = input[*decoded];
        }
        if (input_ended) {
            break;
        }
        got = reader.finish();
        next_block[-1] = carried_escape;
        block = next_block;
    }
    // What was decoded before a read error is kept, as far as it got.  An escape character as
    // the very last byte has no follower and is written alone.
    const bool read_failed = std::ferror(in) != 0;
    if (!read_failed && carried != 0) {
        output.block[output.pending++] = carried_escape;
    }
    if (!writer.write_last(output.block, output.pending)) {
        return stream_status::write_error;
    }
    return read_failed ? stream_status::read_error : stream_status::ok;
}

} // namespace marvik
