// The space reserved for a copy on disk, a window at a time ahead of its writes where the file
// system gains by it (ext4): it never shows in a copy's bytes nor stays behind its end, whether the
// run ends well, fails, is killed, or shares a nearly full disk with others.
#include "copy_space.hpp"
#include "decoding_model.hpp"
#include "file_systems.hpp"
#include "program_run.hpp"
#include "same_bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using marvik_test::call_numbers;
using marvik_test::decode_model;
using marvik_test::escaped_text;
using marvik_test::held_at_open_of;
using marvik_test::held_program;
using marvik_test::mib;
using marvik_test::program_result;
using marvik_test::program_run;
using marvik_test::read_file;
using marvik_test::run_program;
using marvik_test::run_setup;
using marvik_test::run_under_strace;
using marvik_test::same_bytes;
using marvik_test::scratch_folder;
using marvik_test::small_file_system;
using marvik_test::strace_command;
using marvik_test::strace_setup;
using marvik_test::traced_calls;
using marvik_test::write_file;

// The size of the window reserved ahead of a copy's writes, which the tests hold the program to.
constexpr auto window = static_cast<std::size_t>(marvik::reservation_window);

// The space a file holds on its file system, in bytes.
long long allocated_bytes(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_blocks) * 512 : -1;
}

// A copy holds no more space than its data needs, give or take the file system's rounding.
void expect_no_space_beyond_data(const fs::path& path) {
    const auto size = static_cast<long long>(fs::file_size(path));
    const long long slack = 64 * 1024;
    EXPECT_LE(allocated_bytes(path), size + slack) << path << " keeps space beyond its data";
}

// Reserves length bytes of a file from offset on without changing its size, as the program's
// reservation for a copy does.
void reserve_behind_end(const fs::path& path, off_t offset, off_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const int reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    const int error = errno;
    close(fd);
    ASSERT_EQ(reserved, 0) << path << ": " << std::strerror(error);
    ASSERT_GE(allocated_bytes(path), length) << path;
}

// Reads a named pipe until its writer closes it.  It is opened without waiting for a writer, so
// that a program that never opens the pipe fails the test instead of hanging it.
std::string read_named_pipe(const fs::path& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return bytes;
    }
    // Until a writer comes, poll reports nothing; once the last writer has gone, a read gives 0.
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, 60000);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            ADD_FAILURE() << path << ": nothing came for a minute";
            break;
        }
        char buffer[65536];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

// Which program under test runs a row.
enum class run_by { both, windows_program, linux_program };

// What a row's copy must be.
enum class expected_copy {
    whole,        // the whole decoded text, in a file that keeps no space behind it
    beginning,    // a correct beginning, shorter than the whole, in such a file
    through_pipe, // the whole decoded text, read from the named pipe that the copy's name is
    null_device,  // nothing to read: the copy's name stays a link to the null device
};

// What a row's run left.
struct copy_run {
    program_result result;
    std::string piped_copy; // what came through a named pipe in the copy's name
};

// Runs the program over a in folder as a user's shell would.
void run_plainly(const fs::path& folder, copy_run* run) {
    run->result = run_program({"a"}, folder, run_setup{});
}

// The size of a beginning of text that ends part way into its second block, and not in an escape
// character, which a read error would leave without its follower.
std::size_t short_input_size(const std::string& text) {
    std::size_t size = mib + mib / 2;
    while (text[size - 1] == '$' || text[size - 1] == '^' || text[size - 1] == '#') {
        --size;
    }
    return size;
}

// Room reserved for a copy never shows in the result: a copy ends where its data ends, also one
// that fails part way, a longer old copy is emptied first, and outputs that are no regular file
// are written as before.  The Windows program runs the rows that Windows has a way to make.
TEST(ReservedSpace, ReservedSpaceNeverChangesTheResult) {
    const std::string text = escaped_text(3 * mib + 3);
    const std::string expected = decode_model(text);
    struct result_case {
        const char* what;
        run_by runs;
        // Makes the row's files in folder beside the input a, which holds text, and runs the
        // program over a.
        std::function<void(const fs::path& folder, copy_run* run)> set_up_and_run;
        const char* err;
        expected_copy copy;
        std::optional<std::size_t> copy_size = {}; // of a beginning, where the row knows it
    };
    const std::vector<result_case> cases = {
        {.what = "a new copy of several blocks",
         .runs = run_by::both,
         .set_up_and_run = run_plainly,
         .err = "",
         .copy = expected_copy::whole},
        // Wine refuses the Windows program's own reservation, so the test leaves room reserved
        // behind the end of the copy as a granted one would.  The Linux program makes its own
        // reservation in the other rows where the scratch folder is on ext4.
        {.what = "an empty old copy with room reserved behind its end",
         .runs = run_by::windows_program,
         .set_up_and_run =
             [&text](const fs::path& folder, copy_run* run) {
                 write_file(folder / "a_", "");
                 reserve_behind_end(folder / "a_", 0, static_cast<off_t>(2 * text.size()));
                 run_plainly(folder, run);
             },
         .err = "",
         .copy = expected_copy::whole},
        // Wine ends on SIGXFSZ, which a Windows program has no way to ignore.
        {.what = "a file size limit part way",
         .runs = run_by::linux_program,
         .set_up_and_run =
             [](const fs::path& folder, copy_run* run) {
                 run_setup setup;
                 setup.file_size_limit = static_cast<long>(mib + mib / 2);
                 run->result = run_program({"a"}, folder, setup);
             },
         .err = "Chyba!",
         .copy = expected_copy::beginning,
         .copy_size = mib + mib / 2},
        // strace cannot start a Windows program.
        {.what = "a read error part way",
         .runs = run_by::linux_program,
         .set_up_and_run =
             [](const fs::path& folder, copy_run* run) {
                 const fs::path input = folder / "a";
                 const call_numbers reads =
                     traced_calls("read", input, {"a"}, folder, folder.parent_path());
                 ASSERT_GE(reads.numbers.size(), 3U) << "too few reads to fail in the logs:\n"
                                                     << reads.logs;
                 fs::remove(folder / "a_");
                 // The main thread reads the first block alone, so a second read is one that
                 // the thread that reads ahead makes.
                 const std::string inject = "inject=read:error=EIO:when=2";
                 run->result = run_under_strace(
                     {"-o", "/dev/null", "-e", "trace=read", "-e", inject}, input, {"a"}, folder);
             },
         .err = "Chyba!",
         .copy = expected_copy::beginning},
        // Read through the end of a block that the last read filled only in part: what it
        // brought is decoded and written all the same.  A read that reaches the input's size ends
        // it, so the input grows past its size, while strace holds the program at the open of the
        // copy, after it learnt the size, and the reads go on past it.
        {.what = "a read error after a short read",
         .runs = run_by::linux_program,
         .set_up_and_run =
             [&text](const fs::path& folder, copy_run* run) {
                 const fs::path input = folder / "a";
                 const std::string whole = text.substr(0, short_input_size(text));
                 const std::size_t grown = 100;
                 write_file(input, whole.substr(0, whole.size() - grown));
                 fs::remove(folder / "a_");
                 // Both names are traced, the copy's as the program spells it, since it leads
                 // to no file yet, and every open of the two is held.  The
                 // main thread reads the first block; the thread that reads ahead reads the rest of
                 // the input with its first read, and its second, which would find the end, fails.
                 program_run running(
                     strace_command({"-P", "a_", "-o", "/dev/null", "-e", "trace=openat,read", "-e",
                                     "inject=openat:delay_enter=2s", "-e",
                                     "inject=read:error=EIO:when=2"},
                                    input, {"a"}),
                     folder, strace_setup());
                 const int program = held_program(
                     running.pid(), [](int pid) { return held_at_open_of(pid, "a_"); });
                 ASSERT_NE(program, 0) << "the program was never held at its open of the copy";
                 {
                     std::ofstream grow(input, std::ios::binary | std::ios::app);
                     grow << whole.substr(whole.size() - grown);
                     ASSERT_TRUE(grow.flush());
                 }
                 ASSERT_TRUE(held_at_open_of(program, "a_"))
                     << "the open went on before the input grew";
                 run->result = running.finish();
             },
         .err = "Chyba!",
         .copy = expected_copy::beginning,
         .copy_size = decode_model(text.substr(0, short_input_size(text))).size()},
        {.what = "an existing longer copy",
         .runs = run_by::both,
         .set_up_and_run =
             [](const fs::path& folder, copy_run* run) {
                 write_file(folder / "a_", std::string(5 * mib, 'x'));
                 run_plainly(folder, run);
             },
         .err = "",
         .copy = expected_copy::whole},
        {.what = "a copy named by a link to the null device",
         .runs = run_by::both,
         .set_up_and_run =
             [](const fs::path& folder, copy_run* run) {
                 fs::create_symlink("/dev/null", folder / "a_");
                 run_plainly(folder, run);
             },
         .err = "",
         .copy = expected_copy::null_device},
        {.what = "a copy named by a named pipe",
         .runs = run_by::both,
         .set_up_and_run =
             [](const fs::path& folder, copy_run* run) {
                 ASSERT_EQ(mkfifo((folder / "a_").c_str(), 0600), 0);
                 program_run running({"a"}, folder);
                 run->piped_copy = read_named_pipe(folder / "a_");
                 run->result = running.finish();
             },
         .err = "",
         .copy = expected_copy::through_pipe},
    };

    const bool windows = marvik_test::windows_program();
    for (const result_case& row : cases) {
        if (row.runs != run_by::both && (row.runs == run_by::windows_program) != windows) {
            continue;
        }
        SCOPED_TRACE(row.what);
        scratch_folder scratch;
        const fs::path copy_path = scratch.path() / "a_";
        write_file(scratch.path() / "a", text);
        copy_run run;
        row.set_up_and_run(scratch.path(), &run);
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_EQ(run.result.exit_status, 0);
        EXPECT_EQ(run.result.err, row.err);
        switch (row.copy) {
        case expected_copy::whole:
            EXPECT_TRUE(same_bytes(read_file(copy_path), expected));
            expect_no_space_beyond_data(copy_path);
            break;
        case expected_copy::beginning: {
            const std::string copy = read_file(copy_path);
            EXPECT_LT(copy.size(), expected.size());
            if (row.copy_size) {
                EXPECT_EQ(copy.size(), *row.copy_size);
            }
            EXPECT_TRUE(expected.starts_with(copy));
            expect_no_space_beyond_data(copy_path);
            break;
        }
        case expected_copy::through_pipe:
            EXPECT_TRUE(same_bytes(run.piped_copy, expected));
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(copy_path))) << "the pipe was replaced";
            break;
        case expected_copy::null_device: {
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(copy_path, error), "/dev/null") << "the link was replaced";
            break;
        }
        }
    }
}

// The same where the file system itself runs out of room: a tmpfs of 1 MiB fills up part way, a
// small ext4 has room for the copy but not for a reservation of the input's whole size, and a copy
// larger than a block fills up an ext4 part way after its reservation was refused or cut short.
TEST(ReservedSpace, AFileSystemOutOfSpaceLeavesNoReservedSpace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the test's own needs root";
    }
    {
        SCOPED_TRACE("a file system that fills up part way");
        scratch_folder scratch;
        const small_file_system tmpfs(scratch.path(), "tmpfs", mib);
        ASSERT_TRUE(tmpfs.mounted());
        {
            const std::string part = escaped_text(600 * 1024);
            write_file(tmpfs.path() / "a", part);
            const program_result result = run_program({"a"}, tmpfs.path(), run_setup{});
            EXPECT_EQ(result.err, "Chyba!");
            const std::string copy = read_file(tmpfs.path() / "a_");
            EXPECT_LT(copy.size(), decode_model(part).size());
            EXPECT_TRUE(decode_model(part).starts_with(copy));
            expect_no_space_beyond_data(tmpfs.path() / "a_");
        }
    }
    {
        SCOPED_TRACE("a reservation refused for want of space while the copy itself fits");
        scratch_folder scratch;
        const small_file_system ext4(scratch.path(), "ext4", 8 * mib);
        ASSERT_TRUE(ext4.mounted()) << "mkfs.ext4 or a loop device is missing";
        {
            struct statvfs space {};
            ASSERT_EQ(statvfs(ext4.path().c_str(), &space), 0);
            const auto free_bytes = static_cast<std::size_t>(space.f_bavail) * space.f_frsize;
            // Only pairs, so the copy is half its input: both fit, but not a reservation of the
            // input's whole size beside the input.
            std::string pairs(free_bytes * 6 / 10 / 4096 * 4096, '^');
            for (std::size_t i = 1; i < pairs.size(); i += 2) {
                pairs[i] = 'r';
            }
            write_file(ext4.path() / "a", pairs);
            const program_result result = run_program({"a"}, ext4.path(), run_setup{});
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(
                same_bytes(read_file(ext4.path() / "a_"), std::string(pairs.size() / 2, '\xF8')));
            expect_no_space_beyond_data(ext4.path() / "a_");
        }
    }
    {
        SCOPED_TRACE("a copy of several blocks on an ext4 that fills up part way");
        scratch_folder scratch;
        const small_file_system ext4(scratch.path(), "ext4", 16 * mib);
        ASSERT_TRUE(ext4.mounted()) << "mkfs.ext4 or a loop device is missing";
        {
            const std::string text = escaped_text(3 * mib + 3);
            write_file(ext4.path() / "a", text);
            // All but one and a half blocks of the free space, the part kept for root included,
            // is taken.  On an ext4 this full a write of a block that does not fit fails whole,
            // so the first block must fit for the copy to stop part way.
            struct statvfs space {};
            ASSERT_EQ(statvfs(ext4.path().c_str(), &space), 0);
            const auto free_bytes = static_cast<off_t>(space.f_bfree * space.f_frsize);
            ASSERT_GT(free_bytes, static_cast<off_t>(2 * mib));
            write_file(ext4.path() / "filler", "");
            reserve_behind_end(ext4.path() / "filler", 0,
                               free_bytes - static_cast<off_t>(mib + mib / 2));

            const program_result result = run_program({"a"}, ext4.path(), run_setup{});
            EXPECT_EQ(result.err, "Chyba!");
            const std::string copy = read_file(ext4.path() / "a_");
            EXPECT_FALSE(copy.empty());
            EXPECT_LT(copy.size(), decode_model(text).size());
            EXPECT_TRUE(decode_model(text).starts_with(copy)) << "not a correct beginning";
            expect_no_space_beyond_data(ext4.path() / "a_");
        }
    }
}

// A test on an ext4 of its own, where the Linux program reserves space for its copies.  Where root
// cannot mount it, the test fails rather than skips, so that a run as root, as in CI, never passes
// without it.
class ReservedSpaceOnExt4 : public ::testing::Test {
protected:
    // Room for the largest test's files: the two inputs of
    // TwoConversionsAndAWriterShareANearlyFullDisk, their copies and dd's file.  The tests of a
    // nearly full disk fill the rest themselves.
    static constexpr std::size_t image_bytes = 192 * mib;

    void SetUp() override {
        if (marvik_test::windows_program()) {
            GTEST_SKIP()
                << "the Windows program reserves no space ahead of its writes (its rows "
                   "are in ReservedSpaceNeverChangesTheResult), and strace cannot start it";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a file system of the test's own needs root";
        }
        ext4_.emplace(scratch_.path(), "ext4", image_bytes);
        ASSERT_TRUE(ext4_->mounted()) << "mkfs.ext4 or a loop device is missing";
    }

    // The mount point of the test's ext4.
    const fs::path& disk() const { return ext4_->path(); }

private:
    scratch_folder scratch_;
    std::optional<small_file_system> ext4_; // unmounted before scratch_ is removed
};

// No copy holds a block behind its end once a run over it finishes, whatever it held before: an
// existing copy of any size, an empty one included, with room reserved behind its end (as a run
// that was killed leaves it), is replaced by copies small and large.
TEST_F(ReservedSpaceOnExt4, ARunGivesBackTheSpaceAnOldCopyHeld) {
    struct old_copy_case {
        std::size_t old_size;
        std::size_t input_size;
    };
    for (const old_copy_case row :
         {old_copy_case{0, 8}, old_copy_case{0, 3 * mib + 3}, old_copy_case{5, 8},
          old_copy_case{2 * mib, 3 * mib + 3}, old_copy_case{5 * mib, 8}}) {
        SCOPED_TRACE("an old copy of " + std::to_string(row.old_size) + " bytes, an input of " +
                     std::to_string(row.input_size));
        const std::string text = escaped_text(row.input_size);
        write_file(disk() / "a", text);
        write_file(disk() / "a_", std::string(row.old_size, 'x'));
        reserve_behind_end(disk() / "a_", static_cast<off_t>(row.old_size),
                           static_cast<off_t>(8 * mib));
        const program_result result = run_program({"a"}, disk(), run_setup{});
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(disk() / "a_"), decode_model(text)));
        expect_no_space_beyond_data(disk() / "a_");
    }
}

// A run killed at its first write, or at a later one, leaves at most one window reserved behind
// what it wrote, and the next run over that copy, even one of an input of a few bytes, frees it.
TEST_F(ReservedSpaceOnExt4, AKilledRunLeavesAtMostOneWindowAndTheNextRunFreesIt) {
    const std::string text = escaped_text(4 * window + 8 * mib);
    for (const int killed_at : {1, 6}) {
        SCOPED_TRACE("killed at write " + std::to_string(killed_at));
        write_file(disk() / "a", text);
        fs::remove(disk() / "a_");
        const std::string inject = "inject=write:signal=SIGKILL:when=" + std::to_string(killed_at);
        const program_result killed = run_under_strace(
            {"-o", "/dev/null", "-e", "trace=write", "-e", inject}, disk() / "a_", {"a"}, disk());
        EXPECT_NE(killed.exit_status, 0) << "the run was not killed";
        ASSERT_TRUE(fs::exists(disk() / "a_"));
        const auto size = static_cast<long long>(fs::file_size(disk() / "a_"));
        EXPECT_LE(allocated_bytes(disk() / "a_"), size + static_cast<long long>(window) + 64 * 1024)
            << "more than one window reserved behind " << size << " bytes";

        write_file(disk() / "a", "P^r$i^s");
        const program_result next = run_program({"a"}, disk(), run_setup{});
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(read_file(disk() / "a_"), "P\xF8\xED\x9A");
        expect_no_space_beyond_data(disk() / "a_");
    }
}

// Whatever the file system says at a reservation, a cut, a write or a close, the file that failed
// gets "Chyba!" and a copy that ends where its data ends (a refused reservation, an interrupted
// cut and a position the system will not tell fail nothing), its input is untouched, and the next
// file is converted.
TEST_F(ReservedSpaceOnExt4, AFaultOfTheFileSystemFailsOneFileAndGivesBackItsSpace) {
    const std::string text = escaped_text(2 * window + 3 * mib + 3);
    const std::string expected = decode_model(text);
    struct fault_case {
        const char* call;
        const char* error;
        int when;
        bool fails;         // the file gets "Chyba!"
        bool space_checked; // false where the cut that gives the space back is the call refused
    };
    const std::vector<fault_case> cases = {
        {"fallocate", "ENOSPC", 1, false, true}, {"fallocate", "EDQUOT", 2, false, true},
        {"fallocate", "EIO", 1, false, true},    {"write", "ENOSPC", 2, true, true},
        {"write", "EDQUOT", 1, true, true},      {"write", "EIO", 3, true, true},
        {"write", "EROFS", 1, true, true},       {"ftruncate", "EIO", 1, true, false},
        {"ftruncate", "EROFS", 1, true, false},  {"ftruncate", "EINTR", 1, false, true},
        {"lseek", "EIO", 1, false, true},        {"close", "EIO", 1, true, true},
    };
    for (const fault_case& row : cases) {
        SCOPED_TRACE(std::string(row.call) + " " + row.error + " at call " +
                     std::to_string(row.when));
        write_file(disk() / "a", text);
        write_file(disk() / "b", "^r");
        fs::remove(disk() / "a_");
        fs::remove(disk() / "b_");
        const std::string inject = "inject=" + std::string(row.call) + ":error=" + row.error +
                                   ":when=" + std::to_string(row.when);
        const program_result result = run_under_strace(
            {"-o", "/dev/null", "-e", "trace=" + std::string(row.call), "-e", inject},
            disk() / "a_", {"a", "b"}, disk());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, row.fails ? "Chyba!" : "");
        const std::string copy = read_file(disk() / "a_");
        if (row.fails) {
            EXPECT_TRUE(expected.starts_with(copy)) << "not a correct beginning";
        } else {
            EXPECT_TRUE(same_bytes(copy, expected));
        }
        if (row.space_checked) {
            expect_no_space_beyond_data(disk() / "a_");
        }
        EXPECT_TRUE(same_bytes(read_file(disk() / "a"), text)) << "the input changed";
        EXPECT_EQ(read_file(disk() / "b_"), "\xF8");
    }
}

// On a disk with room for two copies, a third writer's data and little more, two conversions run
// at once and dd beside them all get their room: the reservations take no more than a window
// each ahead of the writes, never more than is free, and are given back at the end.  The inputs
// are all pairs, so that each copy is half its input and a reservation of an input's size would
// take the others' room.
TEST_F(ReservedSpaceOnExt4, TwoConversionsAndAWriterShareANearlyFullDisk) {
    const std::size_t large = 16 * window + 32 * mib;
    const std::size_t small = 4 * window + 8 * mib;
    const std::size_t written_by_dd = window + 4 * mib;
    std::string pairs(large, '^');
    for (std::size_t i = 1; i < pairs.size(); i += 2) {
        pairs[i] = 'z';
    }
    write_file(disk() / "a", pairs);
    write_file(disk() / "b", pairs.substr(0, small));
    // What is left free: both copies, dd's file, and as much again as two windows and a little.
    struct statvfs space {};
    ASSERT_EQ(statvfs(disk().c_str(), &space), 0);
    const auto free_bytes = static_cast<off_t>(space.f_bfree * space.f_frsize);
    const auto needed =
        static_cast<off_t>(large / 2 + small / 2 + written_by_dd + 2 * window + 4 * mib);
    ASSERT_GT(free_bytes, needed);
    write_file(disk() / "filler", "");
    reserve_behind_end(disk() / "filler", 0, free_bytes - needed);

    program_run first({"a"}, disk());
    program_run second({"b"}, disk());
    const std::string dd = "dd if=/dev/zero of=" + (disk() / "other").string() +
                           " bs=1M count=" + std::to_string(written_by_dd / mib) +
                           " status=none 2>&1";
    const int dd_status = std::system(dd.c_str());
    const program_result a = first.finish();
    const program_result b = second.finish();
    EXPECT_EQ(dd_status, 0) << "dd found no room";
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(b.err, "");
    EXPECT_TRUE(same_bytes(read_file(disk() / "a_"), std::string(large / 2, '\x9E')));
    EXPECT_TRUE(same_bytes(read_file(disk() / "b_"), std::string(small / 2, '\x9E')));
    expect_no_space_beyond_data(disk() / "a_");
    expect_no_space_beyond_data(disk() / "b_");
}

} // namespace
