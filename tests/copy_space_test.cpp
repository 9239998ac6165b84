// The windows of space reserved for a copy, against a file system that the test stands in for:
// where each window begins and ends, the input's size as their bound, an input that grew, too
// little free space, a refusal, and the cut at the end of what was written.
#include "copy_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using marvik::reservation_window;
using span = std::pair<long long, long long>; // offset and length of a window

constexpr long long mib = reservation_window;

// The file system the copy is on, as the space's calls see it.
struct fake_file_system {
    bool pays = true;
    long long free = 1024 * mib;
    int refused_reservation = 0; // the number of the reservation refused, from 1; 0 for none
    std::vector<span> reservations;
    std::vector<long long> cuts;
};

fake_file_system disk;

const marvik::space_calls fake_calls = {
    [](int) { return disk.pays; },
    [](int) { return disk.free; },
    [](int, long long offset, long long length) {
        disk.reservations.emplace_back(offset, length);
        return static_cast<int>(disk.reservations.size()) != disk.refused_reservation;
    },
    [](int, long long length) {
        disk.cuts.push_back(length);
        return true;
    },
};

// One write to the copy: the bytes asked for and the bytes that reached it.
struct write_call {
    long long size;
    long long written;
};

struct space_case {
    const char* what;
    long long input_size;
    std::vector<write_call> writes;
    fake_file_system file_system;
    std::vector<span> reservations; // expected
    std::vector<long long> cuts;    // expected, the last one end_at_data's
};

std::vector<write_call> whole_writes(std::vector<long long> sizes) {
    std::vector<write_call> writes;
    for (const long long size : sizes) {
        writes.push_back({size, size});
    }
    return writes;
}

TEST(CopySpace, WindowsAreReservedAheadOfTheWritesAndGivenBackAtTheEnd) {
    const fake_file_system room_to_spare;
    fake_file_system no_gain;
    no_gain.pays = false;
    fake_file_system nearly_full;
    nearly_full.free = marvik::reservation_reserve_windows * mib - 1;
    fake_file_system just_enough;
    just_enough.free = marvik::reservation_reserve_windows * mib;
    fake_file_system refusing_the_second;
    refusing_the_second.refused_reservation = 2;
    const long long half = mib / 2;

    const std::vector<space_case> cases = {
        {"a window a write, the last one cut at the input's end",
         3 * mib + half,
         whole_writes({mib, mib, mib, half}),
         room_to_spare,
         {{0, mib}, {mib, mib}, {2 * mib, mib}, {3 * mib, half}},
         {3 * mib + half}},
        {"a write larger than a window takes a window of its own size",
         8 * mib,
         whole_writes({3 * mib, mib}),
         room_to_spare,
         {{0, 3 * mib}, {3 * mib, mib}},
         {4 * mib}},
        {"writes within the window reserved ask for none",
         4 * mib,
         whole_writes({half / 2, half / 2, half, mib}),
         room_to_spare,
         {{0, mib}, {mib, mib}},
         {2 * mib}},
        {"an input that grew stops the windows at its old size",
         2 * mib,
         whole_writes({mib, mib, mib}),
         room_to_spare,
         {{0, mib}, {mib, mib}},
         {3 * mib}},
        {"too little free space reserves nothing and cuts nothing",
         4 * mib,
         whole_writes({mib, mib}),
         nearly_full,
         {},
         {}},
        {"just enough free space reserves",
         2 * mib,
         whole_writes({mib, mib}),
         just_enough,
         {{0, mib}, {mib, mib}},
         {2 * mib}},
        {"a refused window is given back at once and no other is asked for",
         4 * mib,
         whole_writes({mib, mib, mib}),
         refusing_the_second,
         {{0, mib}, {mib, mib}},
         {mib, 3 * mib}},
        {"a failed write: the cut is at the bytes that reached the copy",
         4 * mib,
         {{mib, mib}, {mib, 300000}},
         room_to_spare,
         {{0, mib}, {mib, mib}},
         {mib + 300000}},
        {"a file system that does not gain by it",
         4 * mib,
         whole_writes({mib, mib}),
         no_gain,
         {},
         {}},
        {"a copy written in one call", mib, whole_writes({mib}), room_to_spare, {}, {}},
    };
    for (const space_case& row : cases) {
        SCOPED_TRACE(row.what);
        disk = row.file_system;
        marvik::file_facts input;
        input.regular = true;
        input.size = row.input_size;
        marvik::file_facts copy;
        copy.regular = true;
        marvik::copy_space space = marvik::plan_space(-1, copy, input, mib, fake_calls);
        for (const write_call& write : row.writes) {
            marvik::reserve_ahead(&space, static_cast<std::size_t>(write.size));
            marvik::count_written(&space, static_cast<std::size_t>(write.written));
        }
        EXPECT_TRUE(marvik::end_at_data(space));
        EXPECT_EQ(disk.reservations, row.reservations);
        EXPECT_EQ(disk.cuts, row.cuts);
    }
}

// Devices and pipes, on either side, have no space to reserve.
TEST(CopySpace, NothingIsReservedForOrFromAFileThatIsNotRegular) {
    for (const bool input_regular : {false, true}) {
        disk = fake_file_system{};
        marvik::file_facts input;
        input.regular = input_regular;
        input.size = 8 * mib;
        marvik::file_facts copy;
        copy.regular = !input_regular;
        marvik::copy_space space = marvik::plan_space(-1, copy, input, mib, fake_calls);
        marvik::reserve_ahead(&space, mib);
        marvik::count_written(&space, mib);
        EXPECT_TRUE(marvik::end_at_data(space));
        EXPECT_TRUE(disk.reservations.empty());
        EXPECT_TRUE(disk.cuts.empty());
    }
}

} // namespace
