// The AVX2 kernel: 32 bytes a step, with no branch for a pair.
//
// Each step finds the escape characters with byte compares, works out with a few scalar
// operations on the 32-bit masks which of them start a pair, looks up every pair's byte in small
// tables with byte shuffles indexed by its follower, and squeezes the followers out of each
// 8-byte group with a shuffle pattern taken from a table.

#include "kernels/range_decoding.hpp"
#include "kernels/vector_pairs.hpp"

#include <immintrin.h>

#include <cstdint>

namespace marvik {

namespace {

// vpshufb looks up 16 bytes by the low four bits of its index, so each escape character's 64
// letters are four tables, one for each value of bits 4 and 5 of the follower.
constexpr std::size_t table_entries = 16;
constexpr std::size_t tables_per_row = letter_follower_count / table_entries;

// Each table is held twice, once for each 128-bit lane, as vpshufb looks up within a lane.
struct letter_tables {
    alignas(32) unsigned char bytes[3][tables_per_row][2 * table_entries];
};

constexpr letter_tables make_letter_tables() {
    letter_tables tables{};
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t follower = 0; follower < letter_follower_count; ++follower) {
            const unsigned char letter = escape_table[row][first_letter_follower + follower];
            const std::size_t table = follower / table_entries;
            const std::size_t entry = follower % table_entries;
            tables.bytes[row][table][entry] = letter;
            tables.bytes[row][table][table_entries + entry] = letter;
        }
    }
    return tables;
}

constexpr letter_tables letters = make_letter_tables();

// The squeeze takes two shuffles for each 16-byte lane.  The first moves the bytes kept in
// each 8-byte group to the group's front: squeeze.groups[k] is the pattern for a group whose kept
// bytes are the set bits of k, for both places of the group in the lane.  The second closes the
// gap between the two groups: squeeze.joins[n] is the pattern for a first group of n bytes.
struct squeeze_patterns {
    alignas(16) unsigned char groups[256][16];
    alignas(16) unsigned char joins[9][16];
};

constexpr squeeze_patterns make_squeeze_patterns() {
    squeeze_patterns patterns{};
    for (unsigned kept = 0; kept < 256; ++kept) {
        unsigned filled = 0;
        for (unsigned position = 0; position < 8; ++position) {
            if ((kept >> position & 1U) != 0) {
                patterns.groups[kept][filled] = static_cast<unsigned char>(position);
                patterns.groups[kept][8 + filled] = static_cast<unsigned char>(8 + position);
                ++filled;
            }
        }
    }
    for (unsigned first = 0; first <= 8; ++first) {
        for (unsigned position = 0; position < 16; ++position) {
            const unsigned from = position < first ? position : position - first + 8;
            patterns.joins[first][position] = static_cast<unsigned char>(from < 16 ? from : 15);
        }
    }
    return patterns;
}

constexpr squeeze_patterns squeeze = make_squeeze_patterns();

[[gnu::target("avx2")]] __m256i load_table(const unsigned char (&table)[2 * table_entries]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
}

[[gnu::target("avx2")]] __m256i load_bytes(const unsigned char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(bytes));
}

// The letter that a pair of one escape character makes with each follower of the letter window.
// vpblendvb chooses by the top bit of each byte, where the callers have moved bit 4 or bit 5.
[[gnu::target("avx2")]] __m256i
look_up_row(const unsigned char (&tables)[tables_per_row][2 * table_entries], __m256i followers,
            __m256i by_bit4, __m256i by_bit5) {
    const __m256i low =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(load_table(tables[0]), followers),
                           _mm256_shuffle_epi8(load_table(tables[1]), followers), by_bit4);
    const __m256i high =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(load_table(tables[2]), followers),
                           _mm256_shuffle_epi8(load_table(tables[3]), followers), by_bit4);
    return _mm256_blendv_epi8(low, high, by_bit5);
}

// The byte each escape character of bytes decodes to with its follower in next.  A follower
// that is itself an escape character gets a byte too, which the squeeze then drops.
[[gnu::target("avx2")]] __m256i decode_escapes(__m256i bytes, __m256i next, __m256i rings,
                                               __m256i acutes, __m256i escapes) {
    // A 16-bit shift moves bit 4 or bit 5 of each byte to the byte's top bit; what crosses over
    // from the byte below lands lower down.
    const __m256i by_bit4 = _mm256_slli_epi16(next, 3);
    const __m256i by_bit5 = _mm256_slli_epi16(next, 2);
    const __m256i decoded_ring = look_up_row(letters.bytes[0], next, by_bit4, by_bit5);
    const __m256i decoded_acute = look_up_row(letters.bytes[1], next, by_bit4, by_bit5);
    const __m256i decoded_caron = look_up_row(letters.bytes[2], next, by_bit4, by_bit5);
    const __m256i decoded = _mm256_blendv_epi8(
        _mm256_blendv_epi8(decoded_caron, decoded_acute, acutes), decoded_ring, rings);
    const __m256i letter_window = _mm256_cmpeq_epi8(_mm256_and_si256(next, _mm256_set1_epi8(-64)),
                                                    _mm256_set1_epi8(first_letter_follower));
    return _mm256_blendv_epi8(bytes, decoded, _mm256_and_si256(escapes, letter_window));
}

[[gnu::target("avx2")]] __m128i load_pattern(const unsigned char (&pattern)[16]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
}

// Stores the bytes marked in kept, in order, from out on, and says how many they are.  Each lane
// is squeezed to its front and stored whole just after the bytes of the lane before, so the
// stores reach no further than the 32 bytes of input they came from.
[[gnu::target("avx2,popcnt")]] std::size_t store_kept(__m256i bytes, std::uint32_t kept,
                                                      unsigned char* out) {
    const std::uint32_t group0 = kept & 0xFFU;
    const std::uint32_t group1 = (kept >> 8) & 0xFFU;
    const std::uint32_t group2 = (kept >> 16) & 0xFFU;
    const std::uint32_t group3 = kept >> 24;
    const __m256i first_groups = _mm256_set_m128i(load_pattern(squeeze.groups[group2]),
                                                  load_pattern(squeeze.groups[group0]));
    const __m256i second_groups = _mm256_set_m128i(load_pattern(squeeze.groups[group3]),
                                                   load_pattern(squeeze.groups[group1]));
    const __m256i groups = _mm256_blend_epi32(first_groups, second_groups, 0xCC);
    const __m256i joins = _mm256_set_m128i(load_pattern(squeeze.joins[_mm_popcnt_u32(group2)]),
                                           load_pattern(squeeze.joins[_mm_popcnt_u32(group0)]));
    const __m256i squeezed = _mm256_shuffle_epi8(bytes, _mm256_shuffle_epi8(groups, joins));

    const std::size_t low_count = _mm_popcnt_u32(kept & 0xFFFFU);
    _mm_storeu_si128(reinterpret_cast<__m128i_u*>(out), _mm256_castsi256_si128(squeezed));
    _mm_storeu_si128(reinterpret_cast<__m128i_u*>(out + low_count),
                     _mm256_extracti128_si256(squeezed, 1));
    return _mm_popcnt_u32(kept);
}

} // namespace

[[gnu::target("avx2,popcnt")]] range_progress
decode_range_avx2(const unsigned char* in, std::size_t size, unsigned char* out) {
    constexpr std::size_t step = 32;
    std::size_t read = 0;
    std::size_t written = 0;
    std::uint32_t follower_first = 0;
    // A full step needs the byte after it as the follower of its last byte.  written never
    // passes read, so the stores of a step stay inside out.
    while (size - read > step) {
        const __m256i bytes = load_bytes(in + read);
        const __m256i next = load_bytes(in + read + 1);
        const __m256i rings = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(ring_escape));
        const __m256i acutes = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(acute_escape));
        const __m256i carons = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(caron_escape));
        const __m256i escapes = _mm256_or_si256(_mm256_or_si256(rings, acutes), carons);
        const auto escape_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(escapes));
        const pair_masks<std::uint32_t> pairs = find_pairs(escape_mask, follower_first);
        follower_first = next_follower_first(escape_mask, follower_first);

        const __m256i decoded = decode_escapes(bytes, next, rings, acutes, escapes);
        written += store_kept(decoded, ~pairs.followers, out + written);
        read += step;
    }
    // The last 1 to 32 bytes go to the scalar kernel, after the follower of a pair that the
    // last step has decoded already.
    read += follower_first;
    const range_progress rest = decode_range_scalar(in + read, size - read, out + written);
    return {read + rest.consumed, written + rest.written};
}

} // namespace marvik
