#include "escape_decoding.hpp"

#include "decode_kernels.hpp"

#include <cstring>

namespace marvik {

namespace {

#if defined(MARVIK_X86_64_KERNELS)

// The compiler's CPU check also asks the operating system whether it saves the vector state.
bool cpu_runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

bool cpu_runs_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

std::array<compiled_kernel, 3> list_compiled_kernels() {
    return {{
        {{"scalar", decode_range_scalar}, true},
        {{"avx2", decode_range_avx2}, cpu_runs_avx2()},
        {{"avx512", decode_range_avx512}, cpu_runs_avx512()},
    }};
}

#else

std::array<compiled_kernel, 1> list_compiled_kernels() {
    return {{{{"scalar", decode_range_scalar}, true}}};
}

#endif

using compiled_kernel_list = decltype(list_compiled_kernels());

struct available_kernel_list {
    std::array<decode_kernel, std::tuple_size_v<compiled_kernel_list>> kernels;
    std::size_t count;
};

available_kernel_list list_available_kernels() {
    available_kernel_list available{};
    for (const compiled_kernel& compiled : compiled_kernels()) {
        if (compiled.supported) {
            available.kernels[available.count++] = compiled.kernel;
        }
    }
    return available;
}

// Writes start at multiples of a page in the output file, so that no page is written in two
// parts by two calls (which costs the kernel a tenth more on a RAM-backed file system).
constexpr std::size_t write_granule = 4096;

} // namespace

std::span<const compiled_kernel> compiled_kernels() {
    static const compiled_kernel_list compiled = list_compiled_kernels();
    return compiled;
}

std::span<const decode_kernel> available_kernels() {
    static const available_kernel_list available = list_available_kernels();
    return std::span(available.kernels).first(available.count);
}

const decode_kernel& selected_kernel() {
    static const decode_kernel& selected = available_kernels().back();
    return selected;
}

stream_status decode_stream(std::FILE* in, std::FILE* out) {
    // One byte in front of each input block holds an escape character carried over from the
    // last.  The output holds back what lies beyond its last whole granule for the next write.
    alignas(64) unsigned char input[stream_block_size + 1];
    alignas(64) unsigned char output[write_granule + stream_block_size + 1];
    const decode_range_function decode_range = selected_kernel().decode_range;

    std::size_t carried = 0;
    std::size_t pending = 0;
    for (;;) {
        const std::size_t got = std::fread(input + carried, 1, stream_block_size, in);
        if (got == 0) {
            break;
        }
        const std::size_t available = carried + got;
        const decoded_range done = decode_range(input, available, output + pending);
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
