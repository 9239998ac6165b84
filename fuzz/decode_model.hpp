// The decoding rule read straight off the format, one byte at a time and with a table of its own,
// so that the fuzz targets hold the converter against something that shares none of its code.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace marvik_fuzz {

struct model_result {
    std::vector<unsigned char> output;
    std::size_t pairs = 0; // escape characters together with their follower, known or not
};

inline model_result decode_model(const unsigned char* text, std::size_t size) {
    constexpr std::string_view escapes = "#$^";
    constexpr std::string_view followers[] = {"Uu", "AEIOUYaeiouy", "CDENRSTZcdenrstz"};
    constexpr std::string_view letters[] = {
        "\xD9\xF9",
        "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD",
        "\xC8\xCF\xCC\xD2\xD8\x8A\x8D\x8E\xE8\xEF\xEC\xF2\xF8\x9A\x9D\x9E",
    };
    model_result result;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t mark = escapes.find(static_cast<char>(text[i]));
        if (mark == std::string_view::npos) {
            result.output.push_back(text[i]);
            continue;
        }
        unsigned char byte = text[i];
        if (i + 1 < size) {
            ++result.pairs;
            const std::size_t letter = followers[mark].find(static_cast<char>(text[++i]));
            if (letter != std::string_view::npos) {
                byte = static_cast<unsigned char>(letters[mark][letter]);
            }
        }
        result.output.push_back(byte);
    }
    return result;
}

} // namespace marvik_fuzz
