// The kernels for particular instruction sets, each in a source file compiled for its own set.
//
// Such a file must not call any inline function of a header (not even of the standard library):
// the compiler would emit it with that file's instructions, and the linker might then keep that
// copy for the whole program, which would fault on a CPU without them.
#pragma once

#include "escape_decoding.hpp"

namespace marvik {

#if defined(MARVIK_X86_64_KERNELS)

// Every follower that makes a letter lies in the 64 bytes from '@' to DEL, so the vector kernels
// look a letter up by the follower's low six bits and keep every other follower's escape
// character by not looking it up at all.
inline constexpr unsigned char first_letter_follower = 0x40;
inline constexpr std::size_t letter_followers = 64;

// Evaluated by the compiler alone, so it runs no code in a kernel's file.
constexpr bool letters_lie_in_window() {
    for (std::size_t row = 0; row < 3; ++row) {
        const unsigned char escape = escape_table[row][0];
        for (std::size_t follower = 0; follower < 256; ++follower) {
            const bool in_window = follower >= first_letter_follower &&
                                   follower < first_letter_follower + letter_followers;
            if (!in_window && escape_table[row][follower] != escape) {
                return false;
            }
        }
    }
    return true;
}
static_assert(letters_lie_in_window());
// The kernels keep one table of letters per escape character, in escape_table's row order.
static_assert(escape_row(ring_escape) == 0 && escape_row(acute_escape) == 1 &&
              escape_row(caron_escape) == 2);

// 32 bytes a step with AVX2.
decoded_range decode_range_avx2(const unsigned char* in, std::size_t size, unsigned char* out);

// 64 bytes a step with AVX-512 BW, VBMI and VBMI2.
decoded_range decode_range_avx512(const unsigned char* in, std::size_t size, unsigned char* out);

#endif

} // namespace marvik
