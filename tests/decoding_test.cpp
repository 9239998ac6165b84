// Each kernel through the real stream loop, decode_stream, on files of one and of several blocks,
// and through the kernel alone, against the byte-at-a-time model.
#include "decoding_model.hpp"
#include "each_kernel.hpp"
#include "escape_decoding.hpp"
#include "kernel_ranges.hpp"
#include "same_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#endif

namespace {

using marvik::decode_kernel;
using marvik::stream_block_size;
using marvik::stream_status;
using marvik_test::decode_model;
using marvik_test::same_bytes;

// A temporary file, which the standard library treats as any binary file, removed with the object.
// Windows' tmpfile() picks names in a folder shared by every process with a counter of each
// process's own, so test programs run side by side would write into one another's files; there
// the name holds the process's number.
class temporary_stream {
public:
    temporary_stream() {
#if defined(_WIN32)
        static int made = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("marvik-decoding-" + std::to_string(_getpid()) + "-" + std::to_string(++made));
        file = _wfopen(path_.c_str(), L"w+b");
#else
        file = std::tmpfile();
#endif
    }
    temporary_stream(const temporary_stream&) = delete;
    temporary_stream& operator=(const temporary_stream&) = delete;
    ~temporary_stream() {
        if (file != nullptr) {
            std::fclose(file);
        }
#if defined(_WIN32)
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
#endif
    }

    // The descriptor under file, which decode_stream writes a copy to.
    [[nodiscard]] int descriptor() const {
#if defined(_WIN32)
        return _fileno(file);
#else
        return fileno(file);
#endif
    }

    std::FILE* file = nullptr;

private:
#if defined(_WIN32)
    std::filesystem::path path_;
#endif
};

std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string bytes;
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) {
        bytes.append(chunk, got);
    }
    EXPECT_EQ(std::ferror(file), 0);
    return bytes;
}

std::string decode_through_stream(const decode_kernel& kernel, const std::string& input) {
    temporary_stream in;
    temporary_stream out;
    if (in.file == nullptr || out.file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), in.file), input.size());
    std::rewind(in.file);
    EXPECT_EQ(marvik::decode_stream(in.file, out.descriptor(), kernel), stream_status::ok);
    return read_all(out.file);
}

// One range through the kernel alone, with a final unpaired escape character written alone.
std::string decode_through_kernel(const decode_kernel& kernel, const std::string& input) {
    const marvik_test::ranges_result result = marvik_test::decode_in_ranges(kernel, input);
    EXPECT_EQ(result.broken_promise, "");
    return result.decoded;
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

TEST(DecodingModel, GivesEveryCase) {
    for (const decoding_case& c : decoding_cases) {
        EXPECT_EQ(decode_model(c.input), c.expected) << c.why;
    }
}

class Decoding : public marvik_test::each_kernel {};

// The longest tests.  ThreadSanitizer looks for races between the loop and the threads that read
// and write its blocks, which are the same whatever the kernel, and it slows these tests tenfold:
// there they run for the kernel that the program would choose alone.
class LongDecoding : public Decoding {
protected:
    void SetUp() override {
        Decoding::SetUp();
#if defined(__SANITIZE_THREAD__)
        if (&kernel() != &marvik::chosen_kernel()) {
            GTEST_SKIP() << "under ThreadSanitizer this test runs for the chosen kernel alone";
        }
#endif
    }
};

TEST_P(Decoding, CasesThroughTheStreamAndTheKernelAlone) {
    for (const decoding_case& c : decoding_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(decode_through_stream(kernel(), c.input), c.expected);
        EXPECT_EQ(decode_through_kernel(kernel(), c.input), c.expected);
    }
}

TEST_P(Decoding, EveryOtherByteIsCopiedUnchanged) {
    std::string plain;
    for (int byte = 0; byte < 256; ++byte) {
        if (byte != '#' && byte != '$' && byte != '^') {
            plain.push_back(static_cast<char>(byte));
        }
    }
    // 0xFF first and last as well, where an end-of-file confusion would show.
    const std::string input = "\xFF" + plain + "\r\n\x1A" + std::string(1, '\0') + plain + "\xFF";
    EXPECT_EQ(decode_through_stream(kernel(), input), input);
    EXPECT_EQ(decode_through_kernel(kernel(), input), input);
}

// Long inputs dense in escape characters cross the stream's block boundaries at every kind of
// position: inside a pair, between pairs, inside a run of escape characters.  Past the first
// block, each block is decoded in several calls, sized by the room left in the output block, and
// these calls end at every kind of position too.  The sizes are a file inside one block, one a
// byte short of a block, one of a whole block, one a byte over, and one of several blocks.
TEST_P(Decoding, LongDenseInputMatchesTheModel) {
    std::mt19937 random(20261231);
    const std::string alphabet = "$$$^^^###aAeEuUzZcCx \r\n\xFF";
    for (const std::size_t size :
         {stream_block_size / 4 + 1, stream_block_size - 1, stream_block_size,
          stream_block_size + 1, 3 * stream_block_size + 17}) {
        std::string input(size, ' ');
        for (char& byte : input) {
            byte = alphabet[random() % alphabet.size()];
        }
        EXPECT_TRUE(same_bytes(decode_through_stream(kernel(), input), decode_model(input)))
            << "size " << size;
    }
    // A run of escape characters longer than a block, of odd length, so that whole blocks are
    // escape characters and the carry goes on from block to block.
    const std::string run(stream_block_size + 1, '^');
    const std::string input = "x" + run + "z" + run + "s";
    EXPECT_TRUE(same_bytes(decode_through_stream(kernel(), input), decode_model(input)));
}

// Short runs of escape characters placed at every position around the end of the first block,
// so that the block ends inside a pair, after a pair or between two escape characters; and the
// same inputs ending in the run, so that the file's end comes right after the block's.
TEST_P(LongDecoding, EscapeRunsAcrossTheBlockBoundary) {
    const std::size_t block = stream_block_size;
    for (std::size_t length = 1; length <= 5; ++length) {
        for (std::size_t start = block - 5; start <= block + 1; ++start) {
            const std::string input =
                std::string(start, 'a') + std::string(length, '$') + "e" + std::string(block, 'b');
            EXPECT_TRUE(same_bytes(decode_through_stream(kernel(), input), decode_model(input)))
                << "run of " << length << " at " << start;
            const std::string ending_in_run = input.substr(0, start + length);
            EXPECT_TRUE(same_bytes(decode_through_stream(kernel(), ending_in_run),
                                   decode_model(ending_in_run)))
                << "input ending in a run of " << length << " at " << start;
        }
    }
}

// What the recording kernel has seen of the stream loop's calls, and which call it is asked about.
struct recorded_calls {
    const decode_kernel* kernel = nullptr;
    std::size_t wanted = 0;              // the number of the call whose end is asked for
    std::size_t consumed = 0;            // by the calls so far
    std::vector<std::size_t> range_ends; // of the calls so far, as offsets in the file
};
recorded_calls recorded;

// A call's range starts where the calls before it stopped consuming, with an escape character
// they left, so it ends that far into the file plus its size.  Past the call asked about, the
// recorder consumes every range whole and writes nothing, so that finding where one call ends
// costs no decoding beyond it.
marvik::range_progress decode_and_record(const unsigned char* in, std::size_t size,
                                         unsigned char* out) {
    if (recorded.range_ends.size() > recorded.wanted) {
        return {size, 0};
    }
    const marvik::range_progress done = recorded.kernel->decode(in, size, out);
    recorded.range_ends.push_back(recorded.consumed + size);
    recorded.consumed += done.consumed;
    return done;
}

// Where decode_stream's call number call of kernel ends in the file in, if the loop makes that
// many calls; what it writes goes to out, from out's start.
std::optional<std::size_t> call_end(const decode_kernel& kernel, std::size_t call, std::FILE* in,
                                    const temporary_stream& out) {
    recorded = {&kernel, call, 0, {}};
    const decode_kernel recording{kernel.name, decode_and_record, true};
    std::rewind(in);
    std::rewind(out.file);
    EXPECT_EQ(marvik::decode_stream(in, out.descriptor(), recording), stream_status::ok);
    if (call >= recorded.range_ends.size()) {
        return std::nullopt;
    }
    return recorded.range_ends[call];
}

void write_at(std::FILE* file, std::size_t offset, const std::string& bytes) {
    ASSERT_EQ(std::fseek(file, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
}

// Files of several blocks with a short run of escape characters across the end of every call that
// the stream loop makes of the kernel.  Besides where each input block ends, the loop ends calls
// inside a block where an output block fills: a call takes no more input than there is room left
// in the output block, or a little more when that room is small, and the pairs before decide how
// much room that is.  In this text, with a pair in every few bytes, the output falls short of a
// block by a fifth of one at the first block's end, so the second block is decoded in calls of
// shrinking size until one runs past the output block's end.  A recording kernel tells the test
// where the calls end; the runs go across them one by one from the first, since a run moves only
// the ends of the calls after it.  Each call ends at every position of a run in turn, from right
// before its first escape character to right after its follower.
TEST_P(LongDecoding, EscapeRunsAcrossTheEndOfEveryCallOfTheKernel) {
    std::string text;
    while (text.size() < 2 * stream_block_size + stream_block_size / 8) {
        text += "Zlu^tou^ck$y k#u^n sko^cil p^res plot. ";
    }
    const temporary_stream file;
    const temporary_stream scratch_output;
    ASSERT_NE(file.file, nullptr);
    ASSERT_NE(scratch_output.file, nullptr);
    for (std::size_t length = 1; length <= 5 && !HasFailure(); ++length) {
        const std::string run = std::string(length, '$') + "e";
        for (std::size_t into_run = 0; into_run <= run.size() && !HasFailure(); ++into_run) {
            SCOPED_TRACE("each call ends " + std::to_string(into_run) + " bytes into " + run);
            std::string input = text;
            write_at(file.file, 0, input);
            std::size_t ends_inside_blocks = 0;
            for (std::size_t call = 0;; ++call) {
                const std::optional<std::size_t> end =
                    call_end(kernel(), call, file.file, scratch_output);
                if (!end || *end + run.size() >= input.size()) {
                    break;
                }
                input.replace(*end - into_run, run.size(), run);
                write_at(file.file, *end - into_run, run);
                ends_inside_blocks += *end % stream_block_size != 0 ? 1 : 0;
            }
            EXPECT_GE(ends_inside_blocks, 3U) << "the text no longer makes the loop end calls "
                                                 "inside a block";
            EXPECT_TRUE(same_bytes(decode_through_stream(kernel(), input), decode_model(input)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compiled, Decoding, marvik_test::compiled_kernel_indices(),
                         marvik_test::kernel_name);
INSTANTIATE_TEST_SUITE_P(Compiled, LongDecoding, marvik_test::compiled_kernel_indices(),
                         marvik_test::kernel_name);

TEST(DecodeStream, ReadAndWriteErrorsAreReported) {
#if defined(_WIN32)
    GTEST_SKIP() << "the test fails its streams through /dev/null and /dev/full";
#else
    temporary_stream scratch;
    ASSERT_NE(scratch.file, nullptr);
    ASSERT_GE(std::fputs("P^r$i", scratch.file), 0);
    std::rewind(scratch.file);

    std::FILE* write_only = std::fopen("/dev/null", "wb");
    ASSERT_NE(write_only, nullptr);
    EXPECT_EQ(marvik::decode_stream(write_only, scratch.descriptor(), marvik::chosen_kernel()),
              stream_status::read_error);
    std::fclose(write_only);

    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::rewind(scratch.file);
    EXPECT_EQ(marvik::decode_stream(scratch.file, fileno(full), marvik::chosen_kernel()),
              stream_status::write_error);
    std::fclose(full);
#endif
}

// The blocks of the reader and of the writer are shared by every file: a second reader or writer
// made while the first exists would corrupt both streams, and ends the program instead.
TEST(BlockIoDeathTest, ASecondReaderOrWriterAtOnceEndsTheProgram) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "a death test starts the test program again, which Wine's runs do not allow for";
#else
    EXPECT_DEATH(
        {
            const marvik::block_reader first(stdin, marvik::input_reads::may_wait);
            const marvik::block_reader second(stdin, marvik::input_reads::may_wait);
        },
        "a second reader");
    EXPECT_DEATH(
        {
            const marvik::block_writer first(fileno(stdout));
            const marvik::block_writer second(fileno(stdout));
        },
        "a second writer");
#endif
}

} // namespace
