#include "copy_space.hpp"

#include <algorithm>

namespace marvik {

copy_space plan_space(int copy, const file_facts& copy_facts, const file_facts& input,
                      std::size_t write_size, const space_calls& calls) {
    copy_space space;
    space.copy = copy;
    space.calls = &calls;
    if (!input.regular || !copy_facts.regular || input.size <= static_cast<long long>(write_size)) {
        return space;
    }
    space.reserving = calls.reserving_pays(copy);
    space.limit = input.size;
    return space;
}

void reserve_ahead(copy_space* space, std::size_t size) {
    const long long write_end = space->written + static_cast<long long>(size);
    if (!space->reserving || write_end <= space->reserved_end) {
        return;
    }
    // A window holds at least the write that reaches it.
    const long long window_end =
        std::min(std::max(space->written + reservation_window, write_end), space->limit);
    // An input that grew since it was opened gives a copy that the plan does not know.
    if (window_end < write_end ||
        space->calls->free_space(space->copy) < reservation_reserve_windows * reservation_window) {
        space->reserving = false;
        return;
    }
    space->reserved = true;
    if (space->calls->reserve_space(space->copy, space->written, window_end - space->written)) {
        space->reserved_end = window_end;
        return;
    }
    // Even a refused call may have reserved a part.  ext4 frees the blocks behind the end of a
    // file when it is cut at its size; punching a hole there frees nothing.  Where this cut
    // fails, end_at_data cuts again once the copy is written.
    const bool given_back = space->calls->cut_file(space->copy, space->written);
    static_cast<void>(given_back);
    space->reserving = false;
}

void count_written(copy_space* space, std::size_t written) {
    space->written += static_cast<long long>(written);
}

bool end_at_data(const copy_space& space) {
    // Cutting a file at its own size makes XFS write it out at close, so only a copy that may
    // hold reserved space is cut.
    return !space.reserved || space.calls->cut_file(space.copy, space.written);
}

} // namespace marvik
