// The AVX-512 kernel: 64 bytes a step, with no branch for a pair.
//
// Each step finds the escape characters with byte compares, works out with a few scalar
// operations on the 64-bit masks which of them start a pair, looks up every pair's byte with a
// byte permute indexed by its follower, and packs the followers out of the vector.

#include "kernels/range_decoding.hpp"
#include "kernels/vector_pairs.hpp"

#include <immintrin.h>

#include <cstdint>

namespace marvik {

namespace {

// The letter of a pair is one byte of a 64-byte row, indexed by the follower's low six bits.
struct letter_rows {
    alignas(64) unsigned char bytes[3][letter_follower_count];
};

constexpr letter_rows make_letter_rows() {
    letter_rows rows{};
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t follower = 0; follower < letter_follower_count; ++follower) {
            rows.bytes[row][follower] = escape_table[row][first_letter_follower + follower];
        }
    }
    return rows;
}

constexpr letter_rows letters = make_letter_rows();

struct step_result {
    __m512i packed;              // the step's output bytes, first to last, from byte 0
    std::uint64_t kept;          // the input bytes that gave them
    std::uint64_t starts;        // the pair starts among them
    std::uint64_t follower_next; // 1 when the next step's byte 0 is the follower of a pair
};

// Decodes one step of 64 input bytes whose followers are the 64 bytes of next.
[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")]] step_result
decode_step(__m512i bytes, __m512i next, std::uint64_t follower_first, std::uint64_t in_range) {
    const std::uint64_t rings = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(ring_escape));
    const std::uint64_t acutes = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(acute_escape));
    const std::uint64_t carons = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(caron_escape));
    const std::uint64_t escapes = rings | acutes | carons;
    const pair_masks<std::uint64_t> pairs = find_pairs(escapes, follower_first);

    const std::uint64_t letter_window = _mm512_cmpeq_epi8_mask(
        _mm512_and_si512(next, _mm512_set1_epi8(-64)), _mm512_set1_epi8(first_letter_follower));
    const std::uint64_t lookups = pairs.starts & letter_window;
    __m512i decoded = bytes;
    decoded = _mm512_mask_permutexvar_epi8(decoded, lookups & rings, next,
                                           _mm512_load_si512(letters.bytes[0]));
    decoded = _mm512_mask_permutexvar_epi8(decoded, lookups & acutes, next,
                                           _mm512_load_si512(letters.bytes[1]));
    decoded = _mm512_mask_permutexvar_epi8(decoded, lookups & carons, next,
                                           _mm512_load_si512(letters.bytes[2]));

    const std::uint64_t kept = ~pairs.followers & in_range;
    return {_mm512_maskz_compress_epi8(kept, decoded), kept, pairs.starts,
            next_follower_first(escapes, follower_first)};
}

} // namespace

[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")]] range_progress
decode_range_avx512(const unsigned char* in, std::size_t size, unsigned char* out) {
    constexpr std::size_t step = 64;
    std::size_t read = 0;
    std::size_t written = 0;
    std::uint64_t follower_first = 0;
    // A full step needs the byte after it as the follower of its last byte.  written never
    // passes read, so a whole vector stored at out + written stays inside out.
    while (size - read > step) {
        const __m512i bytes = _mm512_loadu_si512(in + read);
        const __m512i next = _mm512_loadu_si512(in + read + 1);
        const step_result done = decode_step(bytes, next, follower_first, ~std::uint64_t{0});
        _mm512_storeu_si512(out + written, done.packed);
        follower_first = done.follower_next;
        written += _mm_popcnt_u64(done.kept);
        read += step;
    }
    if (read == size) {
        return {read, written};
    }

    // The last 1 to 64 bytes, loaded and stored under masks so that nothing past the range is
    // touched.
    const std::size_t left = size - read;
    const std::uint64_t in_range = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
    const __m512i bytes = _mm512_maskz_loadu_epi8(in_range, in + read);
    const __m512i next = _mm512_maskz_loadu_epi8(in_range >> 1, in + read + 1);
    step_result done = decode_step(bytes, next, follower_first, in_range);
    // A pair started by the last byte has its follower beyond the range: that byte is left
    // unconsumed, and its copy in the packed bytes is the last one, so it is cut off.
    const std::uint64_t last_byte = std::uint64_t{1} << (left - 1);
    const bool follower_beyond = (done.starts & last_byte) != 0;
    if (follower_beyond) {
        done.kept &= ~last_byte;
    }
    const std::size_t count = _mm_popcnt_u64(done.kept);
    _mm512_mask_storeu_epi8(
        out + written, _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(count)), done.packed);
    return {size - (follower_beyond ? 1 : 0), written + count};
}

} // namespace marvik
