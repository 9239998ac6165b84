// Runs the built program as a child process in a folder of its own and collects what it leaves.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace marvik_test {

enum class streams {
    separate, // stdout and stderr each to a file of their own
    merged,   // both to one file, as with 2>&1
    terminal, // both to one pseudo-terminal
};

struct program_result {
    int exit_status = -1; // -1 when the program did not exit normally
    std::string out;      // stdout, or everything in the merged and terminal modes
    std::string err;
    long peak_rss_kib = -1; // the child's peak resident memory, measured by background_run
};

// The program under test, from MARVIK_PROGRAM.
std::string program_path();

// The program that starts it, from MARVIK_LAUNCHER: wine for the Windows program, else none.
std::string launcher_path();

// Whether the program under test is the Windows one (MARVIK_SYSTEM=windows).
bool windows_program();

// The line end of the program's messages: text streams on Windows turn "\n" into CR LF.
std::string line_end();

// Runs the program with args in the folder cwd.
program_result run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           streams mode = streams::separate);

// The program running on a pseudo-terminal, for watching what it shows while it works.
class terminal_run {
public:
    terminal_run(const std::vector<std::string>& args, const std::filesystem::path& cwd);
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;
    ~terminal_run();

    // Reads the screen until it holds text; false if that takes longer than timeout_ms.
    bool wait_for_text(const std::string& text, int timeout_ms);

    // Reads the rest of the screen and waits for the program to exit.
    program_result finish();

private:
    int master_ = -1;
    int child_ = -1;
    std::string screen_;
};

// Where background_run points one of the child's standard streams.
enum class stream_target {
    kept,   // standard input: the test's own; output and error: captured as with streams::separate
    closed, // not open at all, as with >&-
    full,   // /dev/full, on which every write fails for want of space
};

// The child's standard streams and limits in a background_run.
struct run_setup {
    stream_target in = stream_target::kept;
    stream_target out = stream_target::kept;
    stream_target err = stream_target::kept;
    int open_file_limit = 0;  // RLIMIT_NOFILE for the child, 0 to leave the test's own
    long file_size_limit = 0; // RLIMIT_FSIZE in bytes, writes past it fail as on a full disk
};

// The program running with ordinary streams while the test works beside it, for instance on a
// named pipe the program writes to.  The child inherits no descriptor of the test's but the three
// standard ones.
class background_run {
public:
    background_run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const run_setup& setup = {});
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;
    ~background_run();

    // Waits for the program to exit and collects its captured streams and its peak memory.
    program_result finish();

    int pid() const { return child_; }

private:
    int child_ = -1;
    run_setup setup_;
    std::filesystem::path cwd_;
};

// Another program, started under the same launcher as the program under test, that tells the
// test through its standard output when it is ready and runs until its standard input ends.
class piped_run {
public:
    piped_run(const std::string& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd);
    piped_run(const piped_run&) = delete;
    piped_run& operator=(const piped_run&) = delete;
    ~piped_run();

    // Reads standard output up to the first line end and returns it with the line end; returns
    // what came before if the output ends or nothing comes for timeout_ms.
    std::string read_line(int timeout_ms);

    // Closes the program's standard input and returns its exit status once it has exited, -1
    // when it did not exit normally.
    int finish();

private:
    int child_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// Runs the program with args in cwd, its streams and limits set up as setup says.
program_result run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const run_setup& setup);

// A fresh empty folder that is removed again with the object.
class scratch_folder {
public:
    scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The names in a folder, sorted, with a '/' after each folder's name.
std::vector<std::string> folder_listing(const std::filesystem::path& folder);

} // namespace marvik_test
