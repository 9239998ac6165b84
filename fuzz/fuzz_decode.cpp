// Every decoding kernel against the byte-at-a-time model, on text cut into blocks of any length.
//
// The input's first byte says how many of the bytes after it are block lengths (its low four
// bits); each of those bytes gives one block of 1 to 256 bytes, and the lengths repeat until the
// text, the rest of the input, is used up.  With no lengths the text is one block.  So the fuzzer
// chooses where blocks end as freely as what they hold, and can put a block's end inside a pair.

#include "decoding_model.hpp"
#include "kernel_ranges.hpp"
#include "kernels/kernel_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what, const marvik::decode_kernel& kernel) {
    std::fprintf(stderr, "fuzz_decode: %s (kernel %s)\n", what.c_str(), kernel.name);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t length_count = std::min<std::size_t>(data[0] & 0x0FU, size - 1);
    const std::uint8_t* const block_lengths = data + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + length_count),
                                size - 1 - length_count);
    // Where the blocks end: the lengths in turn, each one plus one, until the text is used up.
    std::vector<std::size_t> cuts;
    for (std::size_t turn = 0, end = 0; length_count != 0; ++turn) {
        end += block_lengths[turn % length_count] + std::size_t{1};
        if (end >= text.size()) {
            break;
        }
        cuts.push_back(end);
    }

    const marvik_test::model_result model = marvik_test::decode_model_with_pairs(text);
    for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
        if (!kernel.supported) {
            continue;
        }
        const marvik_test::ranges_result result = marvik_test::decode_in_ranges(kernel, text, cuts);
        if (!result.broken_promise.empty()) {
            fail(result.broken_promise, kernel);
        }
        // Each pair, known or not, takes two bytes in and gives one out.
        if (text.size() - result.decoded.size() != model.pairs) {
            fail("found " + std::to_string(text.size() - result.decoded.size()) +
                     " pairs where the model found " + std::to_string(model.pairs),
                 kernel);
        }
        if (result.decoded != model.output) {
            fail("output differs from the model's", kernel);
        }
    }
    return 0;
}
