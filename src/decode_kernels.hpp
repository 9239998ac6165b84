// The kernels for particular instruction sets, each in a source file compiled for its own set.
//
// Such a file must not call any inline function of a header (not even of the standard library):
// the compiler would emit it with that file's instructions, and the linker might then keep that
// copy for the whole program, which would fault on a CPU without them.
#pragma once

#include "escape_decoding.hpp"

namespace marvik {

#if defined(MARVIK_X86_64_KERNELS)

// 32 bytes a step with AVX2.
decoded_range decode_range_avx2(const unsigned char* in, std::size_t size, unsigned char* out);

// 64 bytes a step with AVX-512 BW, VBMI and VBMI2.
decoded_range decode_range_avx512(const unsigned char* in, std::size_t size, unsigned char* out);

#endif

} // namespace marvik
