#include "file_conversion.hpp"

#include "block_io.hpp"
#include "copy_space.hpp"
#include "escape_decoding.hpp"
#include "file_handle.hpp"
#include "messages.hpp"
#include "platform.hpp"

#include <cstdio>
#include <cstring>

namespace marvik {

namespace {

void report_failure() { write_message("Chyba!", stderr); }

} // namespace

owned_text output_path_for(const char* input_path) {
    const std::size_t length = std::strlen(input_path);
    owned_text output_path{static_cast<char*>(std::malloc(length + 2))};
    if (output_path) {
        std::memcpy(output_path.get(), input_path, length);
        output_path.get()[length] = '_';
        output_path.get()[length + 1] = '\0';
    }
    return output_path;
}

void convert_file(const char* input_path) {
    const owned_text output_path = output_path_for(input_path);
    if (!output_path) {
        report_failure();
        return;
    }

    file_handle input{open_input(input_path)};
    file_facts input_facts;
    if (!input || !learn_file(input.get(), &input_facts) || input_facts.directory) {
        report_failure();
        return;
    }
    // Nothing is opened for writing under a name that leads to the input, and a name swapped for
    // the input before the open is still caught before anything is written.
    const file_match name_match = match_output_name(output_path.get(), input.get(), input_facts);
    if (name_match != file_match::other_file && name_match != file_match::no_file) {
        report_failure();
        return;
    }
    file_facts output_facts;
    output_handle output{open_output(output_path.get(), input_facts, name_match, &output_facts)};
    if (!output ||
        match_open_files(output.get(), output_facts, input.get(), input_facts) !=
            file_match::other_file ||
        !empty_output(output.get(), output_facts)) {
        report_failure();
        return;
    }

    copy_space space = plan_space(output.get(), output_facts, input_facts, stream_block_size);
    const write_hook space_ahead{[](void* context, std::size_t size) {
                                     reserve_ahead(static_cast<copy_space*>(context), size);
                                 },
                                 [](void* context, std::size_t written) {
                                     count_written(static_cast<copy_space*>(context), written);
                                 },
                                 &space};
    // A regular file's reads never wait, so they need not be made so that a failure can stop them,
    // and its size says where it ends unless it grows.  That of anything else says nothing (a
    // pipe's is 0); a size of 0, such as /proc's files have, or one that the bytes fall short of,
    // such as /sys's, leaves the reads to go on to the end.
    const input_reads reads = input_facts.regular ? input_reads::never_wait : input_reads::may_wait;
    const long long expected_size = input_facts.regular ? input_facts.size : 0;
    const stream_status status = decode_stream(input.get(), output.get(), chosen_kernel(),
                                               &space_ahead, reads, expected_size);
    // Also a copy that failed part way ends where its data ends.
    const bool cut = end_at_data(space);
    // A close can be the first to learn that the data did not reach the disk.
    const bool closed = close_output(output.release());
    if (status != stream_status::ok || !cut || !closed) {
        report_failure();
    }
}

} // namespace marvik
