#include "file_conversion.hpp"

#include "escape_decoding.hpp"
#include "platform.hpp"

#include <cstdio>
#include <memory>

namespace marvik {

namespace {

// Only inputs are left to the closer, and closing a file that was only read loses nothing; the
// output's close is checked where it happens.
struct file_closer {
    void operator()(std::FILE* stream) const { static_cast<void>(std::fclose(stream)); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

void report_failure() {
    // Progress text may still sit in stdout's buffer; it must come out before the message when
    // both streams go to one place.  A message that cannot be written has nowhere else to go.
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(std::fputs("Chyba!", stderr));
    // The Windows C runtime buffers stderr too when it goes to a file, which would move the
    // message behind the "OK" that follows it.
    static_cast<void>(std::fflush(stderr));
}

// The files are read and written in large blocks by decode_stream, so the streams' own buffers
// would only add a copy.  A stream that keeps its buffer works the same, so a refusal is harmless.
void unbuffer(std::FILE* stream) { static_cast<void>(std::setvbuf(stream, nullptr, _IONBF, 0)); }

} // namespace

std::string output_path_for(const char* input_path) {
    std::string output_path = input_path;
    output_path += '_';
    return output_path;
}

void convert_file(const char* input_path) {
    const std::string output_path = output_path_for(input_path);

    file_handle input{open_input(input_path)};
    if (!input || is_directory(input.get())) {
        report_failure();
        return;
    }
    std::FILE* opened = nullptr;
    bool reserved = false;
    if (open_output(output_path.c_str(), input.get(), &opened, &reserved) !=
        output_open_status::opened) {
        report_failure();
        return;
    }
    file_handle output{opened};
    unbuffer(input.get());
    unbuffer(output.get());

    const stream_status status = decode_stream(input.get(), output.get(), chosen_kernel());
    // Also a copy that failed part way ends where its data ends.
    const bool cut = !reserved || cut_to_written(output.get());
    // A close can be the first to learn that the data did not reach the disk.
    const bool closed = std::fclose(output.release()) == 0;
    if (status != stream_status::ok || !cut || !closed) {
        report_failure();
    }
}

} // namespace marvik
