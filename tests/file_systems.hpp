// What the tests of the system beneath a run share: escaped text of any size, file systems of a
// test's own, folders nested deeper than one call can name, and the program started under strace,
// which makes chosen calls fail or wait.
#pragma once

#include "program_run.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace marvik_test {

inline constexpr std::size_t mib = std::size_t{1024} * 1024;

// Escaped Czech of the given size, with pairs of all three kinds on every line.
std::string escaped_text(std::size_t size);

// A small file system of its own, mounted for one test and taken away with it; tests that need one
// are skipped where this user may not mount.
class small_file_system {
public:
    // type is "tmpfs", or a type that mkfs makes in an image file of the given size in where.
    small_file_system(const std::filesystem::path& where, const std::string& type,
                      std::size_t bytes);
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    ~small_file_system();
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return mount_point_; }

private:
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

// A chain of folders too deep to name in one call, built and taken apart one folder at a time.
class folder_chain {
public:
    // Builds folders nested folders under base, each with a name of 100 bytes.
    folder_chain(const std::filesystem::path& base, std::size_t folders);
    folder_chain(const folder_chain&) = delete;
    folder_chain& operator=(const folder_chain&) = delete;
    ~folder_chain();

    // The path of a file in the deepest folder, relative to base, with a name of name_length.
    std::string file_path(std::size_t name_length) const;

    // Writes the file name in the deepest folder; it and name + "_" go with the chain.
    void write(const std::string& name, const std::string& bytes);

    // Gives the file name in the deepest folder a second name, link_name.
    void link(const std::string& name, const std::string& link_name);

    std::string read(const std::string& name) const;

private:
    int open_folder(std::size_t depth, bool create) const;

    std::filesystem::path base_;
    std::vector<std::string> parts_;
    std::vector<std::string> files_;
};

// strace's option that starts the program with LeakSanitizer off in a sanitizer build: it cannot
// work in a traced process.
std::string without_leak_checks();

// The setup that starts strace in place of the program under test, with the arguments of
// strace_command.
run_setup strace_setup();

// strace's arguments that start the program over files, following every thread of it, since the
// blocks are read and written by threads of their own, and seeing only the calls made on the file
// traced, which is also what it counts the calls of an injection by: the dynamic loader and a
// sanitizer runtime read files of their own.  A call on a descriptor matches traced by its file's
// full path, but a call that names a file, an open or a stat, only by the name as the program
// spells it.  A traced path that is a link, such as /proc/self/fd/1 for wherever standard output
// goes, is taken as the file it leads to in strace's own process, which the program's streams are
// also set to.  strace says nothing of that, nor of the threads it attaches to, so that a stream
// that it shares with the program, a terminal, holds only the program's text.
std::vector<std::string> strace_command(const std::vector<std::string>& strace_args,
                                        const std::filesystem::path& traced,
                                        const std::vector<std::string>& files);

// The program under strace_command in the folder cwd, run to its end, its streams set as in setup.
program_result run_under_strace(const std::vector<std::string>& strace_args,
                                const std::filesystem::path& traced,
                                const std::vector<std::string>& files,
                                const std::filesystem::path& cwd, const run_setup& setup = {});

// The numbers that an injection can pick among the calls of one kind on one file, as strace
// counts them (from 1, in each thread on its own), and the logs they were taken from.
struct call_numbers {
    std::set<int> numbers;
    std::string logs; // for a failure's message
};

// Runs the program over files under strace, its streams set as in setup, with a log of each
// thread's calls of one kind on the file traced, log.<thread> in folder, and takes the numbers
// from the logs.
call_numbers traced_calls(const std::string& call, const std::filesystem::path& traced,
                          const std::vector<std::string>& files, const std::filesystem::path& cwd,
                          const std::filesystem::path& folder, const run_setup& setup = {});

// A file of /proc, or nothing where its process has gone meanwhile: the short-lived processes that
// strace starts end at any time, and a read of theirs then fails.
std::string read_process_file(const std::string& path);

// The processes that strace, running as strace_pid, has started: the program it traces, and at
// first the short-lived ones in which it tries out what the system can do.
std::vector<int> strace_children(int strace_pid);

// Whether the process is stopped at the start of an openat of name: /proc/<pid>/syscall shows a
// call that has not yet run as its number and its arguments in hex, and the process's memory holds
// the name that the second argument points to.
bool held_at_open_of(int pid, const std::string& name);

// Whether the process is stopped at the start of a read of the file at path: /proc/<pid>/syscall
// shows a call that has not yet run as its number and its arguments in hex, the first of them the
// descriptor, which /proc/<pid>/fd names.
bool held_at_read_of(int pid, const std::filesystem::path& path);

// The process that strace, running as strace_pid, has started and that held says is held where
// a test wants it, looked for until it is or a minute has passed; 0 where none was found.
int held_program(int strace_pid, const std::function<bool(int pid)>& held);

} // namespace marvik_test
