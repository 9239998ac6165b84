// Compares large outputs by their sizes and first difference rather than by byte dumps of
// megabytes, which would drown the report.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace marvik_test {

inline ::testing::AssertionResult same_bytes(const std::string& actual,
                                             const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first]) {
        ++first;
    }
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at " << first;
}

} // namespace marvik_test
