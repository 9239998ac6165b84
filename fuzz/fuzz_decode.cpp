// Every decoding kernel against the byte-at-a-time model, on text cut into blocks of any length.
//
// The input's first byte says how many of the bytes after it are block lengths (its low four
// bits); each of those bytes gives one block of 1 to 256 bytes, and the lengths repeat until the
// text, the rest of the input, is used up.  With no lengths the text is one block.  So the fuzzer
// chooses where blocks end as freely as what they hold, and can put a block's end inside a pair.

#include "decoding_model.hpp"
#include "escape_decoding.hpp"
#include "kernels/kernel_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const marvik::decode_kernel& kernel) {
    std::fprintf(stderr, "fuzz_decode: %s (kernel %s)\n", what, kernel.name);
    std::abort();
}

// Runs kernel over text block by block and carries an escape character that a block leaves
// unconsumed to the front of the next block, as decode_stream does; one left at the very end is
// written alone.
std::vector<unsigned char> decode_in_blocks(const marvik::decode_kernel& kernel,
                                            std::span<const unsigned char> text,
                                            std::span<const unsigned char> block_lengths) {
    std::vector<unsigned char> decoded;
    bool carrying = false;
    unsigned char carried = 0;
    std::size_t position = 0;
    for (std::size_t turn = 0; position < text.size(); ++turn) {
        std::size_t length = text.size() - position;
        if (!block_lengths.empty()) {
            const std::size_t chosen = block_lengths[turn % block_lengths.size()] + std::size_t{1};
            length = std::min(length, chosen);
        }
        // Buffers of exactly the promised size, so that AddressSanitizer stops any access past
        // either end.
        const std::size_t size = length + (carrying ? 1 : 0);
        const auto in = std::make_unique<unsigned char[]>(size);
        const auto out = std::make_unique<unsigned char[]>(size);
        if (carrying) {
            in[0] = carried;
        }
        std::memcpy(in.get() + (carrying ? 1 : 0), text.data() + position, length);
        position += length;

        const marvik::range_progress done = kernel.decode(in.get(), size, out.get());
        if (done.written > size) {
            fail("wrote more bytes than it read", kernel);
        }
        if (done.consumed != size &&
            (done.consumed + 1 != size || !marvik::is_escape(in[size - 1]))) {
            fail("left input other than one final escape character", kernel);
        }
        decoded.insert(decoded.end(), out.get(), out.get() + done.written);
        carrying = done.consumed != size;
        carried = in[size - 1];
    }
    if (carrying) {
        decoded.push_back(carried);
    }
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t length_count = std::min<std::size_t>(data[0] & 0x0FU, size - 1);
    const std::span<const unsigned char> block_lengths(data + 1, length_count);
    const std::span<const unsigned char> text(data + 1 + length_count, size - 1 - length_count);

    const marvik_test::model_result model = marvik_test::decode_model_with_pairs(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (model.output.size() != text.size() - model.pairs) {
        std::fputs("fuzz_decode: the model lost count of its pairs\n", stderr);
        std::abort();
    }
    const std::vector<unsigned char> expected(model.output.begin(), model.output.end());
    for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
        if (kernel.supported && decode_in_blocks(kernel, text, block_lengths) != expected) {
            fail("output differs from the model's", kernel);
        }
    }
    return 0;
}
