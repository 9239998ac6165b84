#include "escape_decoding.hpp"

#include "kernels/kernel_list.hpp"

#include <cstring>

namespace marvik {

namespace {

// Writes start at multiples of a page in the output file, so that no page is written in two
// parts by two calls (which costs the kernel a tenth more on a RAM-backed file system).
constexpr std::size_t write_granule = 4096;

} // namespace

stream_status decode_stream(std::FILE* in, std::FILE* out) {
    // One byte in front of each input block holds an escape character carried over from the
    // last.  The output holds back what lies beyond its last whole granule for the next write.
    alignas(64) unsigned char input[stream_block_size + 1];
    alignas(64) unsigned char output[write_granule + stream_block_size + 1];
    const range_decoder decode_range = chosen_kernel().decode;

    std::size_t carried = 0;
    std::size_t pending = 0;
    for (;;) {
        const std::size_t got = std::fread(input + carried, 1, stream_block_size, in);
        if (got == 0) {
            break;
        }
        const std::size_t available = carried + got;
        const range_progress done = decode_range(input, available, output + pending);
        pending += done.written;
        const std::size_t whole = pending - pending % write_granule;
        if (std::fwrite(output, 1, whole, out) != whole) {
            return stream_status::write_error;
        }
        if (whole != 0) {
            pending -= whole;
            std::memcpy(output, output + whole, pending);
        }
        carried = available - done.consumed;
        if (carried != 0) {
            input[0] = input[done.consumed];
        }
        // A short read means the end of the input or an error; asking again would only cost a
        // system call.
        if (got < stream_block_size) {
            break;
        }
    }
    if (std::ferror(in) != 0) {
        return stream_status::read_error;
    }
    // An escape character as the very last byte has no follower and is written alone.
    if (carried != 0) {
        output[pending++] = input[0];
    }
    if (std::fwrite(output, 1, pending, out) != pending) {
        return stream_status::write_error;
    }
    return stream_status::ok;
}

} // namespace marvik
