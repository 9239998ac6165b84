// What a user's system can do to a run: limits on the file size, the stack and the address space,
// interrupted system calls, private files and very long paths.
#include "decoding_model.hpp"
#include "file_systems.hpp"
#include "program_run.hpp"
#include "same_bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using marvik_test::call_numbers;
using marvik_test::decode_model;
using marvik_test::escaped_text;
using marvik_test::folder_chain;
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
using marvik_test::stream_target;
using marvik_test::traced_calls;
using marvik_test::write_file;

// A write past the file size limit fails as a full disk does: "Chyba!" for that file, a copy that
// holds a correct beginning, and the next file converted.
TEST(SystemLimits, AFileSizeLimitFailsOneFileAndTheRunGoesOn) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Windows has no file size limit";
    }
    scratch_folder scratch;
    const std::string big = escaped_text(200000);
    write_file(scratch.path() / "a", big);
    write_file(scratch.path() / "b", "^r");
    run_setup setup;
    setup.err = stream_target::merged;
    setup.file_size_limit = 100 * 1024;
    const program_result result = run_program({"a", "b"}, scratch.path(), setup);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, marvik_test::progress("a") + "Chyba!OK" + marvik_test::line_end() +
                              marvik_test::converted("b"));
    const std::string copy = read_file(scratch.path() / "a_");
    EXPECT_FALSE(copy.empty());
    EXPECT_LE(copy.size(), 100U * 1024);
    EXPECT_TRUE(decode_model(big).starts_with(copy)) << "the copy is not a correct beginning";
    EXPECT_EQ(read_file(scratch.path() / "b_"), "\xF8");
}

// A writer of a named pipe that feeds it and then holds it open, as a program that goes quiet
// does.  It opens the pipe for reading as well, which never waits for the program to open it and
// keeps its input from ending before the program reads: Wine opens a POSIX fifo without waiting
// for a writer.  Its writes never wait: one that finds no room for timeout_ms fails instead, so
// that a program that stops reading fails the test rather than hanging it.
class quiet_pipe_writer {
public:
    explicit quiet_pipe_writer(const fs::path& path)
        : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    quiet_pipe_writer(const quiet_pipe_writer&) = delete;
    quiet_pipe_writer& operator=(const quiet_pipe_writer&) = delete;
    ~quiet_pipe_writer() { close(); }

    [[nodiscard]] bool opened() const { return fd_ >= 0; }

    // Writes all of bytes; false where the pipe had no room for timeout_ms.
    [[nodiscard]] bool write_all(const std::string& bytes, int timeout_ms) const {
        for (std::size_t put = 0; put < bytes.size();) {
            const ssize_t written = write(fd_, bytes.data() + put, bytes.size() - put);
            if (written > 0) {
                put += static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            pollfd room{fd_, POLLOUT, 0};
            if (poll(&room, 1, timeout_ms) == 0) {
                return false;
            }
        }
        return true;
    }

    // Ends the input, once the program holds the only other end.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// The CPU time that process pid, all its threads, has taken so far, from /proc, in milliseconds.
long cpu_milliseconds(int pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(stat_file), {}};
    // The command's name stands in parentheses and may hold spaces; the fields after it start
    // with the third, the state, and the user and system times are the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long user_ticks = 0;
    long system_ticks = 0;
    fields >> user_ticks >> system_ticks;
    return (user_ticks + system_ticks) * 1000 / sysconf(_SC_CLK_TCK);
}

// The two ways a large file's blocks are read and written: by threads of their own where the
// system gives them, and at once from the converting thread where it does not (here a thread's
// stack, as large as the stack limit, does not fit in the address space).  The runs below are made
// both ways and must come out the same, failures included.
struct transfer_path {
    const char* name;
    long stack_limit;         // 0 to leave the test's own
    long address_space_limit; // 0 to leave the test's own
};

// The paths that can be taken here: Wine does not start in an address space too small for a
// thread's stack, and a sanitizer needs more address space than the limit leaves.
std::vector<transfer_path> transfer_paths() {
    std::vector<transfer_path> paths = {{"on threads", 0, 0}};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!marvik_test::windows_program()) {
        paths.push_back(
            {"with no thread", static_cast<long>(256 * mib), static_cast<long>(128 * mib)});
    }
#endif
    return paths;
}

run_setup on_path(const transfer_path& path) {
    run_setup setup;
    setup.stack_limit = path.stack_limit;
    setup.address_space_limit = path.address_space_limit;
    return setup;
}

// A copy that fails while its input is a pipe whose writer has gone quiet ends at once: the run
// reports the failure, converts the next file and ends while the writer still holds the pipe
// open, with no more input to come.  The stop belongs to the file that failed: a later pipe is
// read as usual, and the wait for its input costs no CPU.
TEST(SystemLimits, AFailedCopyOfAPipeWaitsForNoMoreInput) {
    struct failing_copy {
        const char* what;
        bool windows_too;         // Windows has no file size limit
        long file_size_limit = 0; // 0 for none
        bool full_disk = false;   // the pipe and its copy are on a tmpfs too small for the copy
    };
    const failing_copy cases[] = {
        {.what = "a file size limit", .windows_too = false, .file_size_limit = 100 * 1024},
        {.what = "a full disk", .windows_too = true, .full_disk = true},
    };
    for (const failing_copy& row : cases) {
        for (const transfer_path& path : transfer_paths()) {
            if (marvik_test::windows_program() && !row.windows_too) {
                continue;
            }
            SCOPED_TRACE(std::string(row.what) + ", " + path.name);
            scratch_folder scratch;
            std::optional<small_file_system> disk;
            if (row.full_disk) {
                if (geteuid() != 0) {
                    GTEST_SKIP() << "mounting a file system of the test's own needs root";
                }
                disk.emplace(scratch.path(), "tmpfs", 512 * 1024);
                ASSERT_TRUE(disk->mounted());
            } else {
                fs::create_directory(scratch.path() / "mnt");
            }
            const fs::path pipe_path = scratch.path() / "mnt" / "p";
            const fs::path later_path = scratch.path() / "q";
            ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0) << std::strerror(errno);
            ASSERT_EQ(mkfifo(later_path.c_str(), 0600), 0) << std::strerror(errno);
            write_file(scratch.path() / "x", "^r");
            quiet_pipe_writer writer(pipe_path);
            quiet_pipe_writer later_writer(later_path);
            ASSERT_TRUE(writer.opened() && later_writer.opened()) << std::strerror(errno);
            run_setup setup = on_path(path);
            setup.out = stream_target::pipe;
            setup.err = stream_target::merged;
            setup.file_size_limit = row.file_size_limit;
            program_run run({"mnt/p", "x", "q"}, scratch.path(), setup);
            // Text without a pair fills an output block with the first input block, so that its
            // write, which fails, comes while the next block is being read, or, with no thread,
            // before it is.
            const std::string sent(mib + mib / 2, 'a');
            // The program may be done with the pipe before all of it is in: a write that finds no
            // room for a second is given up.
            static_cast<void>(writer.write_all(sent, 1000));
            // By now the run has given up the first pipe and waits for the later one, whose writer
            // is quiet too: a wait that spins shows in the CPU time it takes.
            usleep(500 * 1000);
            const long cpu_before = cpu_milliseconds(run.pid());
            usleep(2000 * 1000);
            const long cpu_while_waiting = cpu_milliseconds(run.pid()) - cpu_before;
            ASSERT_TRUE(later_writer.write_all("^c", 10000));
            later_writer.close();
            // Standard output is a pipe, which the program leaves open until it ends.
            const bool went_on = run.ends_within(10000);
            writer.close();
            const program_result result = run.finish();
            EXPECT_TRUE(went_on) << "the run waited for more input after the copy failed:\n"
                                 << result.out;
            EXPECT_EQ(result.out, marvik_test::progress("mnt/p") + "Chyba!OK" +
                                      marvik_test::line_end() + marvik_test::converted("x") +
                                      marvik_test::converted("q"));
            EXPECT_TRUE(sent.starts_with(read_file(scratch.path() / "mnt" / "p_")));
            EXPECT_EQ(read_file(scratch.path() / "x_"), "\xF8");
            EXPECT_EQ(read_file(scratch.path() / "q_"), "\xE8");
            EXPECT_LT(cpu_while_waiting, 500)
                << "2 s of waiting for the later pipe took " << cpu_while_waiting << " ms of CPU";
        }
    }
}

// A large file converts the same whichever way its blocks move, and so does one whose copy fails
// part of the way, at the first whole block or at a later one: "Chyba!" for it, a copy that holds
// a correct beginning no longer than the limit, and the next file converted.
TEST(SystemLimits, EachWayOfMovingTheBlocksGivesTheSameRun) {
    struct limit_case {
        const char* name;
        long file_size_limit; // 0 for none
    };
    const std::vector<limit_case> cases = {
        {"no limit", 0},
        {"the first whole block's write fails", static_cast<long>(mib / 2)},
        {"a later block's write fails", static_cast<long>(2 * mib + mib / 3)},
    };
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Windows has no file size limit";
    }
    scratch_folder scratch;
    const std::string big = escaped_text(5 * mib + 5);
    const std::string expected = decode_model(big);
    write_file(scratch.path() / "big", big);
    write_file(scratch.path() / "a", "^r");
    for (const transfer_path& path : transfer_paths()) {
        for (const limit_case& row : cases) {
            SCOPED_TRACE(std::string(path.name) + ", " + row.name);
            fs::remove(scratch.path() / "big_");
            fs::remove(scratch.path() / "a_");
            run_setup setup = on_path(path);
            setup.err = stream_target::merged;
            setup.file_size_limit = row.file_size_limit;
            const program_result result = run_program({"big", "a"}, scratch.path(), setup);
            EXPECT_EQ(result.exit_status, 0);
            const std::string copy = read_file(scratch.path() / "big_");
            if (row.file_size_limit == 0) {
                EXPECT_EQ(result.out, marvik_test::converted("big") + marvik_test::converted("a"));
                EXPECT_TRUE(same_bytes(copy, expected));
            } else {
                EXPECT_EQ(result.out, marvik_test::progress("big") + "Chyba!OK" +
                                          marvik_test::line_end() + marvik_test::converted("a"));
                EXPECT_LE(copy.size(), static_cast<std::size_t>(row.file_size_limit));
                EXPECT_TRUE(expected.starts_with(copy)) << "the copy is not a correct beginning";
            }
            EXPECT_EQ(read_file(scratch.path() / "a_"), "\xF8");
        }
    }
}

// The blocks are not on the stack, so a stack far smaller than the usual one does; an existing
// copy is replaced as usual.
TEST(SystemLimits, ConvertsUnderASixtyFourKibibyteStack) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "a Windows program's stack is set in the program itself";
    }
    scratch_folder scratch;
    const std::string big = escaped_text(3 * mib + 5);
    write_file(scratch.path() / "a", "^r");
    write_file(scratch.path() / "a_", "old\n");
    write_file(scratch.path() / "big", big);
    run_setup setup;
    setup.stack_limit = 64 * 1024;
    const program_result result = run_program({"a", "big"}, scratch.path(), setup);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(scratch.path() / "a_"), "\xF8");
    EXPECT_TRUE(same_bytes(read_file(scratch.path() / "big_"), decode_model(big)));
}

// A read or a write interrupted by a signal is made again from where it stopped, so the copy is
// the same whichever call is interrupted; so is a write of a message, on either stream, held or
// written at once, and the messages keep their order where both streams go to one place.
TEST(SystemLimits, AnInterruptedReadOrWriteChangesNothing) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Windows calls are not interrupted by signals";
    }
    scratch_folder scratch;
    // The blocks are read by two threads and written by two, so it takes a few for either kind of
    // call to have four numbers.
    const std::string text = escaped_text(7 * mib + 77);
    write_file(scratch.path() / "a", text);
    write_file(scratch.path() / "b", "^r");
    const std::string expected = decode_model(text);
    // A missing file between two others: standard output's messages before and after its
    // "Chyba!".
    const std::vector<std::string> with_failure = {"a", "missing", "b"};
    const std::string out_with_failure = marvik_test::converted("a") +
                                         marvik_test::progress("missing") + "OK" +
                                         marvik_test::line_end() + marvik_test::converted("b");
    const std::string merged_with_failure = marvik_test::converted("a") +
                                            marvik_test::progress("missing") + "Chyba!OK" +
                                            marvik_test::line_end() + marvik_test::converted("b");
    const run_setup on_terminal = {.out = stream_target::terminal, .err = stream_target::terminal};
    const run_setup merged = {.err = stream_target::merged};

    struct interrupted_case {
        const char* what;
        const char* call;
        fs::path traced; // as strace's -P takes it: /proc/self/fd/N is where stream N goes
        std::vector<std::string> files;
        run_setup setup;
        std::size_t fewest_calls; // of the kind on the file traced, in a run not interrupted
        std::string out;
        std::string err;
    };
    const std::vector<interrupted_case> cases = {
        {"the input's reads",
         "read",
         scratch.path() / "a",
         {"a"},
         {},
         4,
         marvik_test::converted("a"),
         ""},
        {"the copy's writes",
         "write",
         scratch.path() / "a_",
         {"a"},
         {},
         4,
         marvik_test::converted("a"),
         ""},
        // Held, and written before the failure and at the end.
        {"standard output to a file",
         "write",
         "/proc/self/fd/1",
         with_failure,
         {},
         2,
         out_with_failure,
         "Chyba!"},
        {"standard error to a file",
         "write",
         "/proc/self/fd/2",
         with_failure,
         {},
         1,
         out_with_failure,
         "Chyba!"},
        {"both streams to one file", "write", "/proc/self/fd/1", with_failure, merged, 3,
         merged_with_failure, ""},
        // Each message written at once.
        {"both streams to a terminal", "write", "/proc/self/fd/1", with_failure, on_terminal, 7,
         "Zpracovavam soubor a... OK\r\nZpracovavam soubor missing... Chyba!OK\r\n"
         "Zpracovavam soubor b... OK\r\n",
         ""},
    };
    for (const interrupted_case& row : cases) {
        SCOPED_TRACE(row.what);
        const call_numbers calls = traced_calls(row.call, row.traced, row.files, scratch.path(),
                                                scratch.path().parent_path(), row.setup);
        ASSERT_GE(calls.numbers.size(), row.fewest_calls)
            << "too few " << row.call << " calls to interrupt in the logs:\n"
            << calls.logs;
        for (const int number : calls.numbers) {
            fs::remove(scratch.path() / "a_");
            const std::string inject =
                "inject=" + std::string(row.call) + ":error=EINTR:when=" + std::to_string(number);
            const program_result result = run_under_strace(
                {"-o", "/dev/null", "-e", "trace=" + std::string(row.call), "-e", inject},
                row.traced, row.files, scratch.path(), row.setup);
            EXPECT_EQ(result.exit_status, 0) << row.call << " " << number;
            EXPECT_EQ(result.out, row.out) << row.call << " " << number;
            EXPECT_EQ(result.err, row.err) << row.call << " " << number;
            EXPECT_TRUE(same_bytes(read_file(scratch.path() / "a_"), expected))
                << row.call << " " << number;
        }
    }
}

// A regular file read until its size, as learnt when it was opened, is read to its end all the
// same where it grew meanwhile.  strace holds the first read of the input before it runs, while
// the test appends to the file, so that the read finds more than the size: that of a small file
// reads past it in one call, and those of one block, or of a block less a few bytes, find the
// rest in the block after.  The copy holds the whole file.
TEST(SystemLimits, AFileThatGrowsWhileItIsReadIsReadToItsEnd) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "strace cannot start a Windows program";
    }
    struct growth_case {
        const char* what;
        std::size_t size; // when the program opens it
    };
    const growth_case cases[] = {
        {"a file of 4 KiB", 4096},
        {"a file of one block", mib},
        {"a file of a block less a few bytes", mib - 50},
    };
    const std::string appended = escaped_text(100);
    // Long enough for the append, which the test checks was made while the read was still held.
    const std::string inject = "inject=read:delay_enter=2s:when=1";
    for (const growth_case& row : cases) {
        SCOPED_TRACE(row.what);
        scratch_folder scratch;
        const fs::path input = scratch.path() / "g";
        const std::string text = escaped_text(row.size);
        write_file(input, text);
        program_run run(marvik_test::strace_command(
                            {"-o", "/dev/null", "-e", "trace=read", "-e", inject}, input, {"g"}),
                        scratch.path(), marvik_test::strace_setup());
        const int program = marvik_test::held_program(
            run.pid(), [&input](int pid) { return marvik_test::held_at_read_of(pid, input); });
        ASSERT_NE(program, 0) << "the program was never held at its read of the input";
        {
            std::ofstream grow(input, std::ios::binary | std::ios::app);
            grow << appended;
            ASSERT_TRUE(grow.flush());
        }
        ASSERT_TRUE(marvik_test::held_at_read_of(program, input))
            << "the read went on before the file grew";
        const program_result result = run.finish();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(scratch.path() / "g_"), decode_model(text + appended)));
    }
}

// A new copy is as private as its input (the umask then applies as for any new file) and
// writable by its owner, so that a read-only input converts again; a copy that exists already
// keeps its own permissions.
TEST(SystemLimits, ANewCopyTakesItsInputsPermissions) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Windows files have no permission bits";
    }
    struct permission_case {
        mode_t input;
        mode_t umask;
        mode_t existing_copy; // 0 for none
        mode_t expected;
    };
    const std::vector<permission_case> cases = {
        {0600, 022, 0, 0600},    {0640, 022, 0, 0640}, {0644, 077, 0, 0600},
        {0600, 022, 0644, 0644}, {0444, 022, 0, 0644}, {0400, 077, 0, 0600},
    };
    for (const permission_case& row : cases) {
        scratch_folder scratch;
        write_file(scratch.path() / "p", "^r");
        ASSERT_EQ(chmod((scratch.path() / "p").c_str(), row.input), 0);
        if (row.existing_copy != 0) {
            write_file(scratch.path() / "p_", "old");
            ASSERT_EQ(chmod((scratch.path() / "p_").c_str(), row.existing_copy), 0);
        }
        // The child inherits the umask, as it would from a shell.  The second run replaces the
        // copy that the first one made.
        const mode_t saved = umask(row.umask);
        const program_result first = run_program({"p"}, scratch.path(), run_setup{});
        const program_result second = run_program({"p"}, scratch.path(), run_setup{});
        umask(saved);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(second.err, "");
        struct stat status {};
        ASSERT_EQ(stat((scratch.path() / "p_").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, row.expected)
            << std::oct << "input " << row.input << ", umask " << row.umask << ", existing copy "
            << row.existing_copy;
        EXPECT_EQ(read_file(scratch.path() / "p_"), "\xF8");
    }
}

// Paths longer than the system takes in one call, relative and absolute, are converted; only the
// file system's own limit on one name stays.
TEST(SystemLimits, PathsOfAnyLengthAreConverted) {
    struct length_case {
        std::size_t length;
        bool absolute;
    };
    // Beyond the classic limit of 260 characters on Windows too; Wine opens each Windows path as
    // one Linux path, so there the rows stay within Linux's limit of 4,096 bytes.
    const std::vector<length_case> rows =
        marvik_test::windows_program() ? std::vector<length_case>{{3000, false}, {4000, true}}
                                       : std::vector<length_case>{{4095, false}, {8000, true}};
    for (const length_case row : rows) {
        scratch_folder scratch;
        const std::string prefix = row.absolute ? scratch.path().string() + "/" : "";
        const std::size_t folders = (row.length - prefix.size() - 50) / 101;
        folder_chain chain(scratch.path(), folders);
        const std::size_t name_length = row.length - prefix.size() - folders * 101;
        const std::string path = prefix + chain.file_path(name_length);
        ASSERT_EQ(path.size(), row.length);
        const std::string name(name_length, 'f');
        chain.write(name, "P^r$i");
        const program_result result = run_program({path}, scratch.path(), run_setup{});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "") << row.length << " bytes";
        EXPECT_EQ(chain.read(name + "_"), "P\xF8\xED") << row.length << " bytes";
        EXPECT_EQ(chain.read(name), "P^r$i");
    }
}

} // namespace
