// Disk space reserved for a copy a window at a time, ahead of its writes, where the file system
// gains by it (ext4 on Linux): a write into reserved space leaves ext4 nothing to allocate later,
// nor to flush when a copy that was emptied is closed.
//
// A window is reserved when a write reaches past the one before, and holds reservation_window
// bytes or that write, whichever is more, never past the input's size (a copy is never longer
// than its input); none is reserved while the file system has less than
// reservation_reserve_windows windows free.  A refusal, even of a part, gives back at once what
// it got, and the rest of the copy is written without.  A window as large as one of
// decode_stream's writes is as fast on ext4 as larger ones or the whole copy at once, so the window
// is the writer's block.
#pragma once

#include "block_io.hpp"
#include "platform.hpp"

#include <cstddef>
#include <cstdio>

namespace marvik {

inline constexpr auto reservation_window = static_cast<long long>(stream_block_size);
inline constexpr long long reservation_reserve_windows = 4;

// The calls of the system that reserving space makes on the copy's file; a test stands in for
// them.
struct space_calls {
    bool (*reserving_pays)(int copy);
    long long (*free_space)(int copy);
    bool (*reserve_space)(int copy, long long offset, long long length);
    bool (*cut_file)(int copy, long long length);
};

// The platform's own calls (platform.hpp).
inline constexpr space_calls system_space_calls = {marvik::reserving_pays, marvik::free_space,
                                                   marvik::reserve_space, marvik::cut_file};

struct copy_space {
    int copy = -1;
    const space_calls* calls = &system_space_calls;
    bool reserving = false; // windows are still reserved as the writes reach them
    bool reserved = false;  // any space may have been reserved, which end_at_data gives back
    long long written = 0;  // bytes that reached the copy so far
    long long reserved_end = 0;
    long long limit = 0; // the input's size
};

// Plans the space for a copy of input in an emptied copy.  A copy that is written in one call of
// write_size bytes or fewer gets none: that call allocates its space as well as a reservation
// would.
copy_space plan_space(int copy, const file_facts& copy_facts, const file_facts& input,
                      std::size_t write_size, const space_calls& calls = system_space_calls);

// Called before each write of size bytes to the copy, from the thread that makes it: reserves the
// next window when the write reaches past the one reserved last.
void reserve_ahead(copy_space* space, std::size_t size);

// Called after each write with the bytes that reached the copy.
void count_written(copy_space* space, std::size_t written);

// Cuts the copy at the end of what was written to it, so that no reserved space is left behind
// the data, also where the cut after a refused reservation failed.  False when the file system
// refuses.
bool end_at_data(const copy_space& space);

} // namespace marvik
