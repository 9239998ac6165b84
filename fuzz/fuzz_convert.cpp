// The whole conversion of one file: the fuzz input is written to a file in a scratch folder and
// converted; the input must come out unchanged, the output equal to the model's, and nothing may
// be reported on standard error.

#include "decoding_model.hpp"
#include "file_conversion.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_convert: %s\n", what);
    std::abort();
}

fs::path scratch_folder;

void remove_scratch_folder() {
    std::error_code ignored;
    fs::remove_all(scratch_folder, ignored);
}

std::vector<unsigned char> read_file(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail("cannot open a file the conversion should have left");
    }
    std::vector<unsigned char> bytes;
    unsigned char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) != 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    if (std::ferror(file) != 0 || std::fclose(file) != 0) {
        fail("cannot read back a file");
    }
    return bytes;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        fail("cannot write the input file");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "marvik-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("cannot make a scratch folder");
    }
    scratch_folder = pattern;
    std::atexit(remove_scratch_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The output of the previous input is still there, usually of another length, so every run
    // also checks that an existing output is replaced whole.
    const fs::path input = scratch_folder / "text.qel";
    write_file(input, data, size);

    // glibc lets a program point stderr at a stream of its own; the sanitizers' reports go to
    // descriptor 2 directly and still reach the terminal.
    char* messages = nullptr;
    std::size_t messages_size = 0;
    std::FILE* captured = open_memstream(&messages, &messages_size);
    if (captured == nullptr) {
        fail("cannot capture standard error");
    }
    std::FILE* const real_stderr = stderr;
    stderr = captured;
    marvik::convert_file(input.c_str());
    stderr = real_stderr;
    if (std::fclose(captured) != 0) {
        fail("cannot capture standard error");
    }
    const bool reported = messages_size != 0;
    std::free(messages);
    if (reported) {
        fail("convert_file reported a failure");
    }

    if (read_file(input) != std::vector<unsigned char>(data, data + size)) {
        fail("the input file was changed");
    }
    const std::string expected =
        marvik_test::decode_model(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read_file(marvik::output_path_for(input.c_str()).get()) !=
        std::vector<unsigned char>(expected.begin(), expected.end())) {
        fail("the output differs from the model's");
    }
    return 0;
}
