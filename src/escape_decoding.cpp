#include "escape_decoding.hpp"

namespace marvik {

decoded_range decode_range_scalar(const unsigned char* in, std::size_t size, unsigned char* out) {
    std::size_t read = 0;
    std::size_t written = 0;
    while (read < size) {
        const unsigned char byte = in[read];
        if (!is_escape(byte)) {
            out[written++] = byte;
            ++read;
            continue;
        }
        if (read + 1 == size) {
            break; // the follower lies beyond this range
        }
        out[written++] = escape_table[escape_row(byte)][in[read + 1]];
        read += 2;
    }
    return {read, written};
}

namespace {

constexpr decode_kernel scalar_kernel{"scalar", decode_range_scalar};
constexpr std::array<decode_kernel, 1> kernels{scalar_kernel};

} // namespace

std::span<const decode_kernel> available_kernels() { return kernels; }

const decode_kernel& selected_kernel() { return kernels.back(); }

stream_status decode_stream(std::FILE* in, std::FILE* out) {
    constexpr std::size_t block_size = std::size_t{64} * 1024;
    // One byte in front of each block holds an escape character carried over from the last.
    unsigned char input[block_size + 1];
    unsigned char output[block_size + 1];
    const decode_range_function decode_range = selected_kernel().decode_range;

    std::size_t carried = 0;
    for (;;) {
        const std::size_t got = std::fread(input + carried, 1, block_size, in);
        if (got == 0) {
            break;
        }
        const std::size_t available = carried + got;
        const decoded_range done = decode_range(input, available, output);
        if (std::fwrite(output, 1, done.written, out) != done.written) {
            return stream_status::write_error;
        }
        carried = available - done.consumed;
        if (carried != 0) {
            input[0] = input[done.consumed];
        }
    }
    if (std::ferror(in) != 0) {
        return stream_status::read_error;
    }
    // An escape character as the very last byte has no follower and is written alone.
    if (carried != 0 && std::fputc(input[0], out) == EOF) {
        return stream_status::write_error;
    }
    return stream_status::ok;
}

} // namespace marvik
