// Skips every test of a run against a program built for one kernel (MARVIK_KERNEL names it) when
// this CPU cannot run that kernel, as kernel_test does for the kernel itself.
#include "kernels/kernel_list.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class kernel_under_test : public ::testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv("MARVIK_KERNEL");
        if (name == nullptr) {
            return;
        }
        for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
            if (name == std::string(kernel.name)) {
                if (!kernel.supported) {
                    GTEST_SKIP() << "this CPU cannot run the " << name << " kernel";
                }
                return;
            }
        }
        FAIL() << "MARVIK_KERNEL names " << name << ", which this build does not compile";
    }
};

// Registered before main runs, so that gtest_main picks it up.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new kernel_under_test);

} // namespace
