// Escaped text, the format itself: the three escape characters, the thirty pairs and the table
// that maps every pair to its byte.  Everything above it, the kernels and the stream loop, reads
// the format from here.
//
// Escaped text writes each accented Czech letter as an escape character (# ring above, $ acute
// accent, ^ caron) followed by the base letter.  A known pair becomes the letter's single
// Windows-1250 byte, an unknown pair becomes the escape character alone (its follower is
// dropped), and every other byte is copied unchanged.
#pragma once

#include <array>
#include <cstddef>

namespace marvik {

inline constexpr unsigned char ring_escape = '#';
inline constexpr unsigned char acute_escape = '$';
inline constexpr unsigned char caron_escape = '^';

constexpr bool is_escape(unsigned char byte) {
    return byte == ring_escape || byte == acute_escape || byte == caron_escape;
}

// Row of escape_table that belongs to an escape character.
constexpr std::size_t escape_row(unsigned char escape) {
    return escape == ring_escape ? 0 : escape == acute_escape ? 1 : 2;
}

struct escape_pair {
    unsigned char escape;
    unsigned char follower;
    unsigned char letter; // the accented letter in Windows-1250
};

// The fifteen accented letters of Czech, in both cases.
inline constexpr std::array<escape_pair, 30> escape_pairs{{
    {'#', 'U', 0xD9}, {'#', 'u', 0xF9}, // Ů ů
    {'$', 'A', 0xC1}, {'$', 'E', 0xC9}, // Á É
    {'$', 'I', 0xCD}, {'$', 'O', 0xD3}, // Í Ó
    {'$', 'U', 0xDA}, {'$', 'Y', 0xDD}, // Ú Ý
    {'$', 'a', 0xE1}, {'$', 'e', 0xE9}, // á é
    {'$', 'i', 0xED}, {'$', 'o', 0xF3}, // í ó
    {'$', 'u', 0xFA}, {'$', 'y', 0xFD}, // ú ý
    {'^', 'C', 0xC8}, {'^', 'D', 0xCF}, // Č Ď
    {'^', 'E', 0xCC}, {'^', 'N', 0xD2}, // Ě Ň
    {'^', 'R', 0xD8}, {'^', 'S', 0x8A}, // Ř Š
    {'^', 'T', 0x8D}, {'^', 'Z', 0x8E}, // Ť Ž
    {'^', 'c', 0xE8}, {'^', 'd', 0xEF}, // č ď
    {'^', 'e', 0xEC}, {'^', 'n', 0xF2}, // ě ň
    {'^', 'r', 0xF8}, {'^', 's', 0x9A}, // ř š
    {'^', 't', 0x9D}, {'^', 'z', 0x9E}, // ť ž
}};

using escape_row_bytes = std::array<unsigned char, 256>;

// escape_table[escape_row(e)][f] is the byte that the pair (e, f) decodes to: the letter for
// the 30 known pairs, the escape character itself for every other follower.
inline constexpr std::array<escape_row_bytes, 3> escape_table = [] {
    std::array<escape_row_bytes, 3> table{};
    for (const unsigned char escape : {ring_escape, acute_escape, caron_escape}) {
        table[escape_row(escape)].fill(escape);
    }
    for (const escape_pair& pair : escape_pairs) {
        table[escape_row(pair.escape)][pair.follower] = pair.letter;
    }
    return table;
}();

} // namespace marvik
