// Tests that run once for each kernel compiled into the program, named after it, the way a test
// suite loops over the implementations it holds.  A kernel that this CPU cannot run skips its
// tests with a message that says so.
//
//     class Kernel : public marvik_test::each_kernel {};
//     INSTANTIATE_TEST_SUITE_P(Compiled, Kernel, marvik_test::compiled_kernel_indices(),
//                              marvik_test::kernel_name);
#pragma once

#include "kernels/kernel_list.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace marvik_test {

class each_kernel : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!kernel().supported) {
            GTEST_SKIP() << "this CPU cannot run the " << kernel().name << " kernel";
        }
    }
    const marvik::decode_kernel& kernel() const { return marvik::compiled_kernels()[GetParam()]; }
};

inline auto compiled_kernel_indices() {
    return ::testing::Range(std::size_t{0}, marvik::compiled_kernels().size());
}

inline std::string kernel_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return marvik::compiled_kernels()[info.param].name;
}

} // namespace marvik_test
