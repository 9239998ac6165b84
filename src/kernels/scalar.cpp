// The scalar kernel: eight bytes at a time through runs without escape characters, one table
// lookup for each pair.

#include "escape_format.hpp"
#include "kernels/range_decoding.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace marvik {

namespace {

using word = std::uint64_t;

constexpr word every_byte(unsigned char byte) { return 0x0101010101010101U * byte; }

// The high bit of each byte of w that is equal to byte.  Exact in every byte (no borrow runs from
// one byte into the next), so that the first match is found on either byte order.
constexpr word bytes_equal(word w, unsigned char byte) {
    constexpr word low_seven = every_byte(0x7F);
    const word zero_where_equal = w ^ every_byte(byte);
    return ~(((zero_where_equal & low_seven) + low_seven) | zero_where_equal | low_seven);
}

constexpr word escape_bytes(word w) {
    return bytes_equal(w, ring_escape) | bytes_equal(w, acute_escape) |
           bytes_equal(w, caron_escape);
}

// Position in memory of the first byte marked in a non-zero result of bytes_equal.
constexpr std::size_t first_marked_byte(word marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
    }
}

} // namespace

range_progress decode_range_scalar(const unsigned char* in, std::size_t size, unsigned char* out) {
    std::size_t read = 0;
    std::size_t written = 0;
    // written never passes read, so a whole word stored at out + written stays inside out.
    while (size - read >= sizeof(word)) {
        word bytes;
        std::memcpy(&bytes, in + read, sizeof bytes);
        std::memcpy(out + written, &bytes, sizeof bytes);
        const word escapes = escape_bytes(bytes);
        if (escapes == 0) {
            read += sizeof bytes;
            written += sizeof bytes;
            continue;
        }
        // The bytes before the escape character are already in place; the pair overwrites the
        // escape character's copy.
        const std::size_t plain = first_marked_byte(escapes);
        read += plain;
        written += plain;
        if (read + 1 == size) {
            return {read, written}; // the follower lies beyond this range
        }
        out[written++] = escape_table[escape_row(in[read])][in[read + 1]];
        read += 2;
    }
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

} // namespace marvik
