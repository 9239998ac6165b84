// The decoding rule as the test suite knows it, written independently of the program's tables.
#pragma once

#include <string>

namespace marvik_test {

// The rule read straight off the format, one byte at a time, independent of escape_table.
inline std::string decode_model(const std::string& input) {
    static const std::string followers[] = {"Uu", "AEIOUYaeiouy", "CDENRSTZcdenrstz"};
    static const std::string letters[] = {
        "\xD9\xF9",
        "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD",
        "\xC8\xCF\xCC\xD2\xD8\x8A\x8D\x8E\xE8\xEF\xEC\xF2\xF8\x9A\x9D\x9E",
    };
    const std::string escapes = "#$^";
    std::string output;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const std::size_t mark = escapes.find(input[i]);
        if (mark == std::string::npos) {
            output.push_back(input[i]);
            continue;
        }
        char byte = input[i];
        if (i + 1 < input.size()) {
            const std::size_t letter = followers[mark].find(input[++i]);
            if (letter != std::string::npos) {
                byte = letters[mark][letter];
            }
        }
        output.push_back(byte);
    }
    return output;
}

} // namespace marvik_test
