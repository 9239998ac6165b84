#include "escape_decoding.hpp"

#include <algorithm>
#include <optional>

namespace marvik {

namespace {

// Decodes input[0, size) into writer.block(), behind the pending bytes already there, and hands
// each block that fills to writer; pending then counts the bytes in the block after it.  Gives how
// many input bytes it decoded, all but an escape character at the end whose follower is yet to
// come, or nothing when a write failed.
std::optional<std::size_t> decode_block(range_decoder decode_range, const unsigned char* input,
                                        std::size_t size, std::size_t& pending,
                                        block_writer& writer) {
    std::size_t decoded = 0;
    bool block_done = false;
    while (!block_done) {
        // Writes start and end on whole blocks of the output file, which the file system takes
        // whole into its page cache.  A call gets no more input than the bytes left before the
        // end of the output block, since its output is never longer than its input; only when
        // few are left may a call run past the end, by less than output_overflow.
        const std::size_t block_left = stream_block_size - pending;
        const std::size_t left = size - decoded;
        const std::size_t chunk = std::min(left, std::max(block_left, output_overflow));
        block_done = chunk == left;
        const range_progress done = decode_range(input + decoded, chunk, writer.block() + pending);
        decoded += done.consumed;
        pending += done.written;
        if (pending >= stream_block_size) {
            pending -= stream_block_size;
            if (!writer.write_block(pending)) {
                return std::nullopt;
            }
        }
    }
    return decoded;
}

} // namespace

stream_status decode_stream(std::FILE* in, int out, const decode_kernel& kernel,
                            const write_hook* hook, input_reads reads, long long expected_size) {
    const range_decoder decode_range = kernel.decode;
    block_reader reader(in, reads, expected_size);
    block_writer writer(out, hook);

    std::size_t pending = 0; // decoded bytes at the front of writer.block(), not yet handed over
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
            decode_block(decode_range, input, available, pending, writer);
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
        writer.block()[pending++] = carried_escape;
    }
    if (!writer.write_last(pending)) {
        return stream_status::write_error;
    }
    return read_failed ? stream_status::read_error : stream_status::ok;
}

} // namespace marvik
