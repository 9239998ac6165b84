#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marvik_test {

namespace fs = std::filesystem;

std::string program_path() {
    const char* path = std::getenv("MARVIK_PROGRAM");
    return path != nullptr ? path : "marvik";
}

std::string launcher_path() {
    const char* path = std::getenv("MARVIK_LAUNCHER");
    return path != nullptr ? path : "";
}

bool windows_program() {
    const char* system = std::getenv("MARVIK_SYSTEM");
    return system != nullptr && std::string_view(system) == "windows";
}

std::string line_end() { return windows_program() ? "\r\n" : "\n"; }

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory() && !entry.is_symlink()) {
            name += '/';
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

scratch_folder::scratch_folder() {
    std::string pattern = (fs::temp_directory_path() / "marvik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    // The program runs in work/; what it writes to its streams is kept beside it.
    path_ = fs::path(pattern) / "work";
    fs::create_directory(path_);
}

scratch_folder::~scratch_folder() {
    std::error_code ignored;
    fs::remove_all(path_.parent_path(), ignored);
}

namespace {

[[noreturn]] void exec_under_launcher(const std::string& program,
                                      const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> command = {program};
    if (const std::string launcher = launcher_path(); !launcher.empty()) {
        command.insert(command.begin(), launcher);
    }
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) {
        execv(argv[0], argv.data());
    }
    _exit(127);
}

[[noreturn]] void exec_program(const std::vector<std::string>& args, const fs::path& cwd) {
    exec_under_launcher(program_path(), args, cwd);
}

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

program_result run_program(const std::vector<std::string>& args, const fs::path& cwd,
                           streams mode) {
    if (mode == streams::terminal) {
        return terminal_run(args, cwd).finish();
    }
    const fs::path out_path = cwd.parent_path() / "stdout";
    const fs::path err_path = cwd.parent_path() / "stderr";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = mode == streams::merged
                            ? out
                            : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        exec_program(args, cwd);
    }
    program_result result;
    result.exit_status = wait_for(child);
    result.out = read_file(out_path);
    if (mode == streams::separate) {
        result.err = read_file(err_path);
    }
    return result;
}

namespace {

// Wine's console draws on a Unix terminal with escape sequences: it hides and shows the cursor
// around each character, and moves the cursor over a blank instead of writing it.  What the user
// sees is the plain text, with one CR before each LF.  Sequences not listed stay, to be noticed.
std::string console_text(const std::string& screen) {
    std::string text;
    std::size_t i = 0;
    while (i < screen.size()) {
        if (screen.compare(i, 2, "\x1B[") == 0) {
            const std::size_t end = screen.find_first_not_of("0123456789;?", i + 2);
            if (end != std::string::npos) {
                const std::string parameters = screen.substr(i + 2, end - i - 2);
                const char command = screen[end];
                if (command == 'C' &&
                    parameters.find_first_not_of("0123456789") == std::string::npos) {
                    text.append(parameters.empty() ? 1 : std::stoul(parameters), ' ');
                    i = end + 1;
                    continue;
                }
                if (command == 'K' || parameters == "?25") {
                    i = end + 1;
                    continue;
                }
            }
        }
        if (screen.compare(i, 3, "\r\r\n") == 0) {
            ++i; // the terminal's own CR before the console's CR LF
            continue;
        }
        text += screen[i++];
    }
    return text;
}

std::string visible_text(const std::string& screen) {
    return windows_program() ? console_text(screen) : screen;
}

} // namespace

terminal_run::terminal_run(const std::vector<std::string>& args, const fs::path& cwd) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    const std::string slave_name = ptsname(master_);
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || dup2(slave, STDOUT_FILENO) < 0 || dup2(slave, STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(slave);
        close(master_);
        exec_program(args, cwd);
    }
}

terminal_run::~terminal_run() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        wait_for(child_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

bool terminal_run::wait_for_text(const std::string& text, int timeout_ms) {
    char buffer[4096];
    while (visible_text(screen_).find(text) == std::string::npos) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0) {
            return false;
        }
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            return false; // the program has closed the terminal
        }
        screen_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

program_result terminal_run::finish() {
    program_result result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0) {
            screen_.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the last descriptor of the slave side is closed
        }
    }
    result.out = visible_text(screen_);
    result.exit_status = wait_for(child_);
    child_ = -1;
    return result;
}

namespace {

fs::path captured_stream_path(const fs::path& cwd, int fd) {
    return cwd.parent_path() / (fd == STDOUT_FILENO ? "stdout" : "stderr");
}

// Points the child's descriptor fd where target says.  Works whatever was done to the lower
// descriptors before: a file that opens on one of them is moved to fd.
bool place_stream(int fd, stream_target target, const fs::path& cwd) {
    if (target == stream_target::closed) {
        return close(fd) == 0 || errno == EBADF;
    }
    if (target == stream_target::kept && fd == STDIN_FILENO) {
        return true;
    }
    const int opened = target == stream_target::full ? open("/dev/full", O_WRONLY)
                                                     : open(captured_stream_path(cwd, fd).c_str(),
                                                            O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (opened < 0) {
        return false;
    }
    if (opened == fd) {
        return true;
    }
    const bool placed = dup2(opened, fd) == fd;
    return close(opened) == 0 && placed;
}

bool set_limit(int resource, rlim_t limit) {
    const rlimit both{limit, limit};
    return setrlimit(resource, &both) == 0;
}

} // namespace

background_run::background_run(const std::vector<std::string>& args, const fs::path& cwd,
                               const run_setup& setup)
    : setup_(setup), cwd_(cwd) {
    std::fflush(nullptr);
    child_ = fork();
    if (child_ != 0) {
        return;
    }
    if (!place_stream(STDIN_FILENO, setup.in, cwd) ||
        !place_stream(STDOUT_FILENO, setup.out, cwd) ||
        !place_stream(STDERR_FILENO, setup.err, cwd)) {
        _exit(126);
    }
    closefrom(STDERR_FILENO + 1);
    if (setup.open_file_limit > 0 &&
        !set_limit(RLIMIT_NOFILE, static_cast<rlim_t>(setup.open_file_limit))) {
        _exit(126);
    }
    // A write past the limit then fails with EFBIG, as one on a full disk fails with ENOSPC,
    // instead of killing the program.
    if (setup.file_size_limit > 0 &&
        (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
         !set_limit(RLIMIT_FSIZE, static_cast<rlim_t>(setup.file_size_limit)))) {
        _exit(126);
    }
    exec_program(args, cwd);
}

background_run::~background_run() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        wait_for(child_);
    }
}

program_result background_run::finish() {
    program_result result;
    int status = 0;
    rusage usage{};
    while (wait4(child_, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "wait4 failed";
            return result;
        }
    }
    child_ = -1;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_rss_kib = usage.ru_maxrss;
    if (setup_.out == stream_target::kept) {
        result.out = read_file(captured_stream_path(cwd_, STDOUT_FILENO));
    }
    if (setup_.err == stream_target::kept) {
        result.err = read_file(captured_stream_path(cwd_, STDERR_FILENO));
    }
    return result;
}

piped_run::piped_run(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& cwd) {
    // Close-on-exec keeps the test's ends out of every other child, so that closing to_child_
    // really ends the program's input.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        for (const int fd : {input[0], input[1], output[0], output[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return;
    }
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
        if (dup2(input[0], STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        closefrom(STDERR_FILENO + 1);
        exec_under_launcher(program, args, cwd);
    }
    close(input[0]);
    close(output[1]);
    to_child_ = input[1];
    from_child_ = output[0];
    if (child_ < 0) {
        ADD_FAILURE() << "fork failed";
    }
}

piped_run::~piped_run() {
    if (to_child_ >= 0) {
        close(to_child_);
    }
    if (from_child_ >= 0) {
        close(from_child_);
    }
    if (child_ > 0) {
        kill(child_, SIGKILL);
        wait_for(child_);
    }
}

std::string piped_run::read_line(int timeout_ms) {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd ready{from_child_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0 || read(from_child_, &byte, 1) != 1) {
            break;
        }
        line += byte;
    }
    return line;
}

int piped_run::finish() {
    close(to_child_);
    to_child_ = -1;
    if (child_ <= 0) {
        return -1; // it never started
    }
    const int status = wait_for(child_);
    child_ = -1;
    return status;
}

program_result run_program(const std::vector<std::string>& args, const fs::path& cwd,
                           const run_setup& setup) {
    return background_run(args, cwd, setup).finish();
}

} // namespace marvik_test
