// Escaped text to Windows-1250 through the stream loop: decode_stream reads the input in blocks of
// stream_block_size (block_io.hpp), hands each block to a decoding kernel and writes what it
// gives.  The format itself, with
// escape_table, is in escape_format.hpp; the kernels are in kernels/.
#pragma once

#include "block_io.hpp"
#include "escape_format.hpp"
#include "kernels/kernel_list.hpp"

#include <cstddef>
#include <cstdio>

namespace marvik {

enum class stream_status { ok, read_error, write_error };

// Decodes from the current position of in to its end, writing to the descriptor out at its
// current position, with kernel decoding each block.  Nothing is to have been read through in:
// decode_stream reads its descriptor, in blocks of its own.  Stops at the first read or write error
// and says which one it was; what was decoded before a read error is written, and a read that waits
// for input is given up once a write failed.  The output's hook, where one is given, is called
// around each write.  expected_size is a regular input's size as learnt when it was opened, which
// spares the read that would find its end, or 0 where unknown (block_reader).
stream_status decode_stream(std::FILE* in, int out, const decode_kernel& kernel,
                            const write_hook* hook = nullptr,
                            input_reads reads = input_reads::may_wait, long long expected_size = 0);

} // namespace marvik
