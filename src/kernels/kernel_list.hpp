// The kernels built into this program, and which of them decode_stream uses.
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

// The kernel that decode_stream uses: the fastest one that this CPU supports.  A test program
// built with MARVIK_FIXED_KERNEL uses the kernel of that name instead, supported or not.
const decode_kernel& chosen_kernel();

} // namespace marvik
