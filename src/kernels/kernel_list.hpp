// The kernels built into this program, and which of them the program hands to decode_stream.
#pragma once

#include "kernels/range_decoding.hpp"

#include <span>

namespace marvik {

struct decode_kernel {
    const char* name;
    range_decoder decode;
    bool supported; // whether this CPU and its operating system can run it
};

// Every kernel built into this program, the scalar one first, slower before faster.
std::span<const decode_kernel> compiled_kernels();

// The fastest kernel that this CPU supports, which convert_file hands to decode_stream.
const decode_kernel& chosen_kernel();

} // namespace marvik
