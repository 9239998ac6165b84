// Every kernel built into the program against the scalar one and against the test's own model,
// on inputs chosen to break vector code: dense escape characters, runs of them across vector
// boundaries, plain stretches with one pair anywhere, and ranges cut anywhere or ending at a page
// that must not be touched.
#include "decoding_model.hpp"
#include "each_kernel.hpp"
#include "kernel_ranges.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using marvik::decode_kernel;
using marvik_test::decode_in_ranges;
using marvik_test::decode_model;
using marvik_test::ranges_result;

// Bytes around the letter window of a table lookup: letters, their neighbours, and bytes that
// agree with a letter in their low six bits without being one.
const std::string dense_alphabet = "$$$$^^^^####UuEeAazZsS@`\x7F\x80\x15\x95\xD5\xF5\x01 \n\xFF";

std::string random_input(std::mt19937& random, std::size_t size, const std::string& alphabet) {
    std::string input(size, ' ');
    for (char& byte : input) {
        byte = alphabet[random() % alphabet.size()];
    }
    return input;
}

// Two pages of memory, the second of which faults on any access, so that a range placed at the end
// of the first shows every read or write past its end.
class guarded_page {
public:
    guarded_page() {
#if defined(_WIN32)
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        size_ = system.dwPageSize;
        auto* pages = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old_protection = 0;
        if (pages != nullptr &&
            VirtualProtect(pages + size_, size_, PAGE_NOACCESS, &old_protection) != 0) {
            page_ = pages;
        }
#else
        size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* pages =
            mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            page_ = static_cast<unsigned char*>(pages);
            mprotect(page_ + size_, size_, PROT_NONE);
        }
#endif
    }
    guarded_page(const guarded_page&) = delete;
    guarded_page& operator=(const guarded_page&) = delete;
    ~guarded_page() {
#if defined(_WIN32)
        VirtualFree(page_, 0, MEM_RELEASE);
#else
        munmap(page_, 2 * size_);
#endif
    }
    // size bytes that end where the guard begins; nullptr if the pages could not be had.
    unsigned char* last(std::size_t size) const {
        return page_ == nullptr ? nullptr : page_ + size_ - size;
    }

private:
    unsigned char* page_ = nullptr;
    std::size_t size_ = 0;
};

class Kernel : public marvik_test::each_kernel {
protected:
    // The kernel against the model and against the scalar kernel, on input cut into ranges.
    void expect_decodes(const std::string& input, const std::vector<std::size_t>& cuts = {}) {
        const std::string expected = decode_model(input);
        for (const decode_kernel* decoder : {&kernel(), &marvik::compiled_kernels().front()}) {
            const ranges_result result = decode_in_ranges(*decoder, input, cuts);
            EXPECT_EQ(result.broken_promise, "") << "the " << decoder->name << " kernel";
            EXPECT_EQ(result.decoded, expected) << "the " << decoder->name << " kernel";
        }
    }
};

TEST_P(Kernel, RandomInputsDenseInEscapeCharacters) {
    std::mt19937 random(7351);
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        const std::string input = random_input(random, random() % 400, dense_alphabet);
        SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes, round " +
                     std::to_string(round));
        expect_decodes(input);
        std::vector<std::size_t> cuts;
        for (std::size_t cut = random() % 130; cut < input.size(); cut += 1 + random() % 130) {
            cuts.push_back(cut);
        }
        expect_decodes(input, cuts);
    }
    // Long enough for many steps of any vector width, with the escape characters rarer.
    const std::string text = random_input(random, 100000, "^$#abcdefghijklmnopqrstuvwxyzE U\n");
    expect_decodes(text);
}

TEST_P(Kernel, EverySplitOfAShortInputIntoTwoRanges) {
    const std::string input = "P^r$i^sern^e ^zlu^tou^ck$y k#u^n: $$$^c ^^^^ ##U #$^ ^L$\r\nx^";
    for (std::size_t cut = 0; cut <= input.size() && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        expect_decodes(input, {cut});
    }
}

// Runs of every length up to a vector and a bit, starting at every offset around the first two
// 64-byte (and so 32-byte) boundaries, ended by a letter or by the range itself.
TEST_P(Kernel, EscapeRunsAcrossVectorBoundaries) {
    const std::string escapes = "^$#";
    for (std::size_t offset = 0; offset < 140 && !HasFailure(); ++offset) {
        for (std::size_t length = 1; length <= 70 && !HasFailure(); ++length) {
            SCOPED_TRACE("run of " + std::to_string(length) + " at " + std::to_string(offset));
            std::string same(length, '^');
            std::string mixed;
            for (std::size_t i = 0; i < length; ++i) {
                mixed.push_back(escapes[(i + offset) % escapes.size()]);
            }
            for (const std::string& run : {same, mixed}) {
                const std::string input =
                    std::string(offset, 'a') + run + "u" + std::string(70, 'b');
                expect_decodes(input);
                expect_decodes(input.substr(0, offset + length));
                expect_decodes(input.substr(0, offset + length + 1));
            }
        }
    }
}

// Plain stretches of any length up to a few vectors between short runs of escape characters, so
// that many a pair ends on the first byte of a stretch that a vector kernel would copy as it is.
TEST_P(Kernel, SparsePairsBetweenPlainStretches) {
    std::mt19937 random(9127);
    std::string input;
    while (input.size() < 200000) {
        input.append(random() % 300, static_cast<char>('a' + random() % 26));
        input.append(random_input(random, 1 + random() % 3, "^$#"));
        input.push_back("rRuUeE x"[random() % 8]);
    }
    expect_decodes(input);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = random() % 5000; cut < input.size(); cut += 1 + random() % 5000) {
        cuts.push_back(cut);
    }
    expect_decodes(input, cuts);
}

// A plain stretch, which the vector kernels copy as it is, with one pair (or a lone escape
// character at the very end) at every position of ranges of every length up to a few vector
// widths; each range ends at a guard page, and so does its output.
TEST_P(Kernel, OnePairAnywhereInAPlainRangeBeforeAGuardPage) {
    const guarded_page input_page;
    const guarded_page output_page;
    ASSERT_NE(input_page.last(0), nullptr);
    ASSERT_NE(output_page.last(0), nullptr);
    for (std::size_t size = 0; size <= 200 && !HasFailure(); ++size) {
        for (std::size_t position = 0; position <= size && !HasFailure(); ++position) {
            std::string range(size, 'a');
            if (position < size) {
                range[position] = '^';
                if (position + 1 < size) {
                    range[position + 1] = 'r';
                }
            }
            SCOPED_TRACE(std::to_string(size) + " bytes, escape character at " +
                         std::to_string(position));
            unsigned char* in = input_page.last(size);
            std::memcpy(in, range.data(), size);
            const marvik::range_progress done = kernel().decode(in, size, output_page.last(size));
            std::string decoded(reinterpret_cast<const char*>(output_page.last(size)),
                                done.written);
            decoded.append(range.substr(done.consumed)); // an escape character left at the end
            EXPECT_EQ(decoded, decode_model(range));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compiled, Kernel, marvik_test::compiled_kernel_indices(),
                         marvik_test::kernel_name);

} // namespace
