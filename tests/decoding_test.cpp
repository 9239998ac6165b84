#include "decoding_model.hpp"
#include "escape_decoding.hpp"
#include "kernels/kernel_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using marvik::stream_status;
using marvik_test::decode_model;

// A stream in memory that the standard library treats as a real binary file.
struct temporary_stream {
    std::FILE* file = std::tmpfile();
    temporary_stream() = default;
    temporary_stream(const temporary_stream&) = delete;
    temporary_stream& operator=(const temporary_stream&) = delete;
    ~temporary_stream() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string bytes;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::string decode_through_streams(const std::string& input) {
    temporary_stream in;
    temporary_stream out;
    EXPECT_NE(in.file, nullptr);
    EXPECT_NE(out.file, nullptr);
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), in.file), input.size());
    std::rewind(in.file);
    EXPECT_EQ(marvik::decode_stream(in.file, out.file), stream_status::ok);
    return read_all(out.file);
}

// The kernels this CPU runs.
std::vector<marvik::decode_kernel> supported_kernels() {
    std::vector<marvik::decode_kernel> supported;
    for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
        if (kernel.supported) {
            supported.push_back(kernel);
        }
    }
    return supported;
}

// One range through a kernel, with a final unpaired escape character written alone.
std::string decode_through_kernel(const marvik::decode_kernel& kernel, const std::string& input) {
    std::vector<unsigned char> out(input.size());
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const marvik::range_progress done = kernel.decode(in, input.size(), out.data());
    std::string decoded(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done.written));
    EXPECT_LE(input.size() - done.consumed, 1U);
    if (done.consumed < input.size()) {
        decoded.push_back(input.back());
    }
    return decoded;
}

struct decoding_case {
    const char* why;
    std::string input;
    std::string expected;
};

const std::vector<decoding_case> decoding_cases = {
    {"empty input", "", ""},
    {"every ring pair", "#U#u", "\xD9\xF9"},
    {"every acute pair", "$A$E$I$O$U$Y$a$e$i$o$u$y",
     "\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD"},
    {"every caron pair", "^C^D^E^N^R^S^T^Z^c^d^e^n^r^s^t^z",
     "\xC8\xCF\xCC\xD2\xD8\x8A\x8D\x8E\xE8\xEF\xEC\xF2\xF8\x9A\x9D\x9E"},
    {"a sentence", "P^r$i^sern^e ^zlu^tou^ck$y k#u^n",
     "P\xF8\xED\x9A"
     "ern\xEC \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2"},
    {"doubled dollar", "$$", "$"},
    {"doubled circumflex", "^^", "^"},
    {"doubled number sign", "a ## b", "a # b"},
    {"four escape characters make two pairs", "$$$$a", "$$a"},
    {"unknown follower of each escape character", "$x^a#o", "$^#"},
    {"an escape character as another's follower", "$^c", "$c"},
    {"no pair for letters of other languages", "^L and ^l", "^ and ^"},
    {"case of the follower", "^S^s", "\x8A\x9A"},
    {"one follower, two escape characters", "$E^E$U#U", "\xC9\xCC\xDA\xD9"},
    {"a blank after each escape character", "$ ^ # .", "$^#."},
    {"CR LF after an escape character", "ano$\r\nne", "ano$\nne"},
    {"an escape character as the last byte", "abc^", "abc^"},
    {"a lone escape character", "#", "#"},
    {"a pair's follower is never a pair's start", "$$a", "$a"},
    {"NUL, 0x1A and 0xFF as followers", std::string("$\0^\x1A#\xFF", 6), "$^#"},
    {"text already in Windows-1250", "\xF8\xED\x9A\xEC", "\xF8\xED\x9A\xEC"},
};

TEST(Decoding, CasesThroughStreamAndEveryKernel) {
    for (const decoding_case& c : decoding_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(decode_model(c.input), c.expected) << "the test's own model";
        EXPECT_EQ(decode_through_streams(c.input), c.expected);
        for (const marvik::decode_kernel& kernel : supported_kernels()) {
            SCOPED_TRACE(kernel.name);
            EXPECT_EQ(decode_through_kernel(kernel, c.input), c.expected);
        }
    }
}

TEST(Decoding, EveryOtherByteIsCopiedUnchanged) {
    std::string plain;
    for (int byte = 0; byte < 256; ++byte) {
        if (byte != '#' && byte != '$' && byte != '^') {
            plain.push_back(static_cast<char>(byte));
        }
    }
    // 0xFF first and last as well, where an end-of-file confusion would show.
    const std::string input = "\xFF" + plain + "\r\n\x1A" + std::string(1, '\0') + plain + "\xFF";
    EXPECT_EQ(decode_through_streams(input), input);
    for (const marvik::decode_kernel& kernel : supported_kernels()) {
        SCOPED_TRACE(kernel.name);
        EXPECT_EQ(decode_through_kernel(kernel, input), input);
    }
}

// Long inputs dense in escape characters cross the stream's block boundaries at every kind of
// position: inside a pair, between pairs, inside a run of escape characters.  Past the first
// block, each block is decoded in several calls, sized by the room left in the output block, and
// these calls end at every kind of position too.
TEST(Decoding, LongDenseInputMatchesTheModel) {
    std::mt19937 random(20261231);
    const std::string alphabet = "$$$^^^###aAeEuUzZcCx \r\n\xFF";
    for (const std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{300001},
                                   3 * marvik::stream_block_size + 17}) {
        std::string input(size, ' ');
        for (char& byte : input) {
            byte = alphabet[random() % alphabet.size()];
        }
        EXPECT_EQ(decode_through_streams(input), decode_model(input)) << "size " << size;
    }
    // A run of escape characters that spans any block size up to 256 KiB, of odd length.
    const std::string run(256 * 1024 + 1, '^');
    const std::string input = "x" + run + "z" + run + "s";
    EXPECT_EQ(decode_through_streams(input), decode_model(input));
}

// Short runs of escape characters placed at every position around the end of the first block,
// so that the block ends inside a pair, after a pair or between two escape characters.
TEST(Decoding, EscapeRunsAcrossTheBlockBoundary) {
    const std::size_t block = marvik::stream_block_size;
    for (std::size_t length = 1; length <= 5; ++length) {
        for (std::size_t start = block - 5; start <= block + 1; ++start) {
            const std::string input =
                std::string(start, 'a') + std::string(length, '$') + "e" + std::string(block, 'b');
            EXPECT_EQ(decode_through_streams(input), decode_model(input))
                << "run of " << length << " at " << start;
            const std::string ending_in_run = input.substr(0, start + length);
            EXPECT_EQ(decode_through_streams(ending_in_run), decode_model(ending_in_run))
                << "input ending in a run of " << length << " at " << start;
        }
    }
}

TEST(Decoding, ReadAndWriteErrorsAreReported) {
    temporary_stream scratch;
    ASSERT_NE(scratch.file, nullptr);
    ASSERT_GE(std::fputs("P^r$i", scratch.file), 0);
    std::rewind(scratch.file);

    std::FILE* write_only = std::fopen("/dev/null", "wb");
    ASSERT_NE(write_only, nullptr);
    EXPECT_EQ(marvik::decode_stream(write_only, scratch.file), stream_status::read_error);
    std::fclose(write_only);

    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    std::rewind(scratch.file);
    EXPECT_EQ(marvik::decode_stream(scratch.file, full), stream_status::write_error);
    std::fclose(full);
}

} // namespace
