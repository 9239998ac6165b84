// The decoding kernels alone, on escaped text in memory, in decimal GB of input per second.
//
//     kernel_bench ESCAPED_TEXT [benchmark options]
//
// "block" decodes one stream block over and over, as decode_stream does with data that read()
// has just put in the cache; "16MiB" decodes a stretch larger than a core's cache.

#include "escape_decoding.hpp"
#include "kernels/kernel_list.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

constexpr std::size_t large_size = 16 * 1024 * 1024;

bool read_prefix(const char* path, std::vector<unsigned char>& bytes) {
    file_handle file{std::fopen(path, "rb")};
    if (!file) {
        return false;
    }
    bytes.resize(large_size);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    return std::ferror(file.get()) == 0 && bytes.size() == large_size;
}

void decode_text(benchmark::State& state, const marvik::decode_kernel& kernel,
                 const std::vector<unsigned char>& text, std::size_t size) {
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        const marvik::range_progress done = kernel.decode(text.data(), size, out.data());
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.counters["input"] =
        benchmark::Counter(static_cast<double>(size) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fputs("usage: kernel_bench ESCAPED_TEXT [benchmark options]\n", stderr);
        return 2;
    }
    static std::vector<unsigned char> text;
    if (!read_prefix(argv[1], text)) {
        std::fprintf(stderr, "kernel_bench: cannot read 16 MiB of %s\n", argv[1]);
        return 1;
    }
    for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
        if (!kernel.supported) {
            continue;
        }
        const std::string name = kernel.name;
        benchmark::RegisterBenchmark((name + "/block").c_str(), decode_text, kernel, text,
                                     marvik::stream_block_size);
        benchmark::RegisterBenchmark((name + "/16MiB").c_str(), decode_text, kernel, text,
                                     large_size);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
