// The decoding kernels alone, on texts in memory, in decimal GB of input per second, beside memcpy
// of the same amount measured in the same run.
//
//     kernel_bench ESCAPED_TEXT [benchmark options]
//
// ESCAPED_TEXT gives the first text, escaped Czech (16 MiB of it are read); the benchmark makes the
// others itself: the same text with every escape character removed, "^r" repeated, "$" repeated,
// and random bytes.  "block" decodes one stream block over and over, as decode_stream does with
// data that read() has just put in the cache; "16MiB" decodes a stretch larger than a core's
// cache.  After the usual report come two tables, one per size: each kernel's rate on each text
// (the median when repetitions are asked for) and, in brackets, that rate as a share of memcpy's.

#include "escape_decoding.hpp"
#include "kernels/kernel_list.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

constexpr std::size_t large_size = 16 * 1024 * 1024;

struct text {
    std::string name;                 // in benchmark names
    std::string title;                // in the tables
    std::vector<unsigned char> bytes; // large_size of them
};

struct size_case {
    std::string name;
    std::size_t bytes;
};

const size_case size_cases[] = {{"block", marvik::stream_block_size}, {"16MiB", large_size}};

bool read_prefix(const char* path, std::vector<unsigned char>& bytes) {
    file_handle file{std::fopen(path, "rb")};
    if (!file) {
        return false;
    }
    bytes.resize(large_size);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    return std::ferror(file.get()) == 0 && bytes.size() == large_size;
}

std::vector<unsigned char> repeated(const std::vector<unsigned char>& unit) {
    std::vector<unsigned char> bytes;
    bytes.reserve(large_size + unit.size());
    while (bytes.size() < large_size) {
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    bytes.resize(large_size);
    return bytes;
}

std::vector<text> make_texts(std::vector<unsigned char> czech) {
    std::vector<unsigned char> plain;
    for (const unsigned char byte : czech) {
        if (!marvik::is_escape(byte)) {
            plain.push_back(byte);
        }
    }
    std::vector<unsigned char> random(large_size);
    std::mt19937 generator(20240611);
    for (unsigned char& byte : random) {
        byte = static_cast<unsigned char>(generator());
    }
    std::vector<text> texts;
    texts.push_back({"czech", "escaped Czech", std::move(czech)});
    texts.push_back({"plain", "the same, escape characters removed", repeated(plain)});
    texts.push_back({"pairs", "^r repeated", repeated({'^', 'r'})});
    texts.push_back({"dollars", "$ repeated", repeated({'$'})});
    texts.push_back({"random", "random bytes", std::move(random)});
    return texts;
}

void count_input(benchmark::State& state, std::size_t size) {
    state.counters["input"] =
        benchmark::Counter(static_cast<double>(size) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void decode_text(benchmark::State& state, const marvik::decode_kernel& kernel, const text& input,
                 std::size_t size) {
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        const marvik::range_progress done = kernel.decode(input.bytes.data(), size, out.data());
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    count_input(state, size);
}

void copy_text(benchmark::State& state, const text& input, std::size_t size) {
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), input.bytes.data(), size);
        benchmark::ClobberMemory();
    }
    count_input(state, size);
}

// The console report as usual, and each benchmark's input rate kept for the tables: the median
// of the repetitions where there are any, else the one run's.
class rate_collector : public benchmark::ConsoleReporter {
public:
    rate_collector() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto input = run.counters.find("input");
            if (input == run.counters.end()) {
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string name = run.run_name.function_name;
            if (median || (run.run_type == Run::RT_Iteration && !medians_.contains(name))) {
                rates_[name] = input->second.value;
            }
            if (median) {
                medians_[name] = true;
            }
        }
    }

    // 0 when the benchmark did not run (a filter left it out).
    double rate(const std::string& name) const {
        const auto found = rates_.find(name);
        return found == rates_.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
};

std::string benchmark_name(const std::string& kernel, const text& input, const size_case& size) {
    return kernel + "/" + input.name + "/" + size.name;
}

void print_tables(const rate_collector& rates, const std::vector<text>& texts,
                  const std::vector<const marvik::decode_kernel*>& kernels) {
    for (const size_case& size : size_cases) {
        const double copy = rates.rate("memcpy/" + size.name);
        std::printf("\n%s: GB/s of input (share of memcpy's %.1f GB/s)\n\n| text |",
                    size.name.c_str(), copy / 1e9);
        for (const marvik::decode_kernel* kernel : kernels) {
            std::printf(" %s |", kernel->name);
        }
        std::printf("\n| --- |");
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            std::printf(" ---: |");
        }
        for (const text& input : texts) {
            std::printf("\n| %s |", input.title.c_str());
            for (const marvik::decode_kernel* kernel : kernels) {
                const double rate = rates.rate(benchmark_name(kernel->name, input, size));
                std::printf(" %.2f (%.3f) |", rate / 1e9, copy > 0 ? rate / copy : 0.0);
            }
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fputs("usage: kernel_bench ESCAPED_TEXT [benchmark options]\n", stderr);
        return 2;
    }
    std::vector<unsigned char> czech;
    if (!read_prefix(argv[1], czech)) {
        std::fprintf(stderr, "kernel_bench: cannot read 16 MiB of %s\n", argv[1]);
        return 1;
    }
    static const std::vector<text> texts = make_texts(std::move(czech));
    std::vector<const marvik::decode_kernel*> kernels;
    for (const marvik::decode_kernel& kernel : marvik::compiled_kernels()) {
        if (kernel.supported) {
            kernels.push_back(&kernel);
        }
    }
    for (const size_case& size : size_cases) {
        benchmark::RegisterBenchmark(("memcpy/" + size.name).c_str(), copy_text, texts.front(),
                                     size.bytes);
        for (const text& input : texts) {
            for (const marvik::decode_kernel* kernel : kernels) {
                benchmark::RegisterBenchmark(benchmark_name(kernel->name, input, size).c_str(),
                                             decode_text, *kernel, input, size.bytes);
            }
        }
    }
    rate_collector rates;
    benchmark::RunSpecifiedBenchmarks(&rates);
    print_tables(rates, texts, kernels);
    benchmark::Shutdown();
    return 0;
}
