// The decoding rule read straight off the format, one byte at a time and with a table of its own,
// so that the tests and the fuzz targets hold the converter against something that shares none of
// its code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marvik_test {

struct model_result {
    std::string output;
    std::size_t pairs = 0; // escape characters together with their follower, known or not
};

inline model_result decode_model_with_pairs(std::string_view input) {
    constexpr std::string_view escapes = "#$^";
    constexpr std::string_view followers[] = {"Uu", "AEIOUYaeiouy", "CDENRSTZcdenrstz"};
    constexpr std::string_view letters[] = {
        "\xD9\xF9",
        "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD",
        "\xC8\xCF\xCC\xD2\xD8\x8A\x8D\x8E\xE8\xEF\xEC\xF2\xF8\x9A\x9D\x9E",
    };
    model_result result;
    result.output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Plain bytes first, without a search: the tests give the model megabytes, also in
        // builds whose sanitizers check every memory access.
        const char byte = input[i];
        if (byte != '#' && byte != '$' && byte != '^') {
            result.output.push_back(byte);
            continue;
        }
        const std::size_t mark = escapes.find(byte);
        char decoded = byte; // the escape character alone, unless the pair is known
        if (i + 1 < input.size()) {
            ++result.pairs;
            const std::size_t letter = followers[mark].find(input[++i]);
            if (letter != std::string_view::npos) {
                decoded = letters[mark][letter];
            }
        }
        result.output.push_back(decoded);
    }
    return result;
}

inline std::string decode_model(std::string_view input) {
    return decode_model_with_pairs(input).output;
}

} // namespace marvik_test
