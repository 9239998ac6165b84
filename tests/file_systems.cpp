#include "file_systems.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace marvik_test {

namespace fs = std::filesystem;

std::string escaped_text(std::size_t size) {
    const std::string line = "P^r$i^sern^e ^zlu^tou^ck$y k#u^n $upel ## ^d$abelsk$e $ody.\n";
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) {
        text += line;
    }
    text.resize(size);
    return text;
}

small_file_system::small_file_system(const fs::path& where, const std::string& type,
                                     std::size_t bytes)
    : mount_point_(where / "mnt") {
    fs::create_directory(mount_point_);
    int status = -1;
    if (type == "tmpfs") {
        const std::string options = "size=" + std::to_string(bytes);
        status = mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str());
    } else {
        const std::string image = (where / "image").string();
        const std::string commands = "truncate -s " + std::to_string(bytes) + " " + image +
                                     " && mkfs." + type + " -q " + image + " && mount -o loop " +
                                     image + " " + mount_point_.string() + " 2>/dev/null";
        status = std::system(commands.c_str());
    }
    mounted_ = status == 0;
}

small_file_system::~small_file_system() {
    if (mounted_) {
        umount(mount_point_.c_str());
    }
}

folder_chain::folder_chain(const fs::path& base, std::size_t folders) : base_(base) {
    for (std::size_t i = 0; i < folders; ++i) {
        parts_.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    }
    const int fd = open_folder(parts_.size(), true);
    if (fd >= 0) {
        close(fd);
    }
}

folder_chain::~folder_chain() {
    for (std::size_t depth = parts_.size(); depth > 0; --depth) {
        const int fd = open_folder(depth, false);
        if (fd < 0) {
            continue;
        }
        for (const std::string& name : files_) {
            unlinkat(fd, name.c_str(), 0);
        }
        close(fd);
        const int parent = open_folder(depth - 1, false);
        unlinkat(parent, parts_[depth - 1].c_str(), AT_REMOVEDIR);
        close(parent);
    }
}

std::string folder_chain::file_path(std::size_t name_length) const {
    std::string path;
    for (const std::string& part : parts_) {
        path += part + "/";
    }
    return path + std::string(name_length, 'f');
}

void folder_chain::write(const std::string& name, const std::string& bytes) {
    files_.push_back(name);
    files_.push_back(name + "_");
    const int folder = open_folder(parts_.size(), false);
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

void folder_chain::link(const std::string& name, const std::string& link_name) {
    files_.push_back(link_name);
    const int folder = open_folder(parts_.size(), false);
    const int linked = linkat(folder, name.c_str(), folder, link_name.c_str(), 0);
    close(folder);
    ASSERT_EQ(linked, 0) << std::strerror(errno);
}

std::string folder_chain::read(const std::string& name) const {
    const int folder = open_folder(parts_.size(), false);
    const int fd = openat(folder, name.c_str(), O_RDONLY);
    close(folder);
    std::string bytes;
    char buffer[4096];
    for (ssize_t got = 0; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) {
        close(fd);
    }
    return bytes;
}

int folder_chain::open_folder(std::size_t depth, bool create) const {
    int fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; i < depth && fd >= 0; ++i) {
        if (create) {
            mkdirat(fd, parts_[i].c_str(), 0755);
        }
        const int next = openat(fd, parts_[i].c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;
}

std::string without_leak_checks() {
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    return "--env=ASAN_OPTIONS=" +
           (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") +
           "detect_leaks=0";
}

run_setup strace_setup() {
    run_setup setup;
    setup.program = MARVIK_STRACE;
    return setup;
}

std::vector<std::string> strace_command(const std::vector<std::string>& strace_args,
                                        const fs::path& traced,
                                        const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-f", "--quiet=attach,path-resolution", "-P", traced.string()};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.push_back(without_leak_checks());
    args.push_back(program_path());
    args.insert(args.end(), files.begin(), files.end());
    return args;
}

program_result run_under_strace(const std::vector<std::string>& strace_args, const fs::path& traced,
                                const std::vector<std::string>& files, const fs::path& cwd,
                                const run_setup& setup) {
    run_setup traced_setup = setup;
    traced_setup.program = strace_setup().program;
    return run_program(strace_command(strace_args, traced, files), cwd, traced_setup);
}

call_numbers traced_calls(const std::string& call, const fs::path& traced,
                          const std::vector<std::string>& files, const fs::path& cwd,
                          const fs::path& folder, const run_setup& setup) {
    call_numbers calls;
    const program_result result = run_under_strace(
        {"-ff", "-o", (folder / "log").string(), "-e", "trace=" + call}, traced, files, cwd, setup);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<fs::path> log_files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("log.")) {
            log_files.push_back(entry.path());
        }
    }
    // Each log is removed once read, so that the next run's logs stand alone in folder.
    for (const fs::path& log_file : log_files) {
        const std::string log = read_file(log_file);
        fs::remove(log_file);
        calls.logs += "--- " + log_file.filename().string() + "\n" + log;
        std::istringstream lines(log);
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(call + "(")) {
                calls.numbers.insert(++count);
            }
        }
    }
    return calls;
}

std::string read_process_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

std::vector<int> strace_children(int strace_pid) {
    std::istringstream children(read_process_file("/proc/" + std::to_string(strace_pid) + "/task/" +
                                                  std::to_string(strace_pid) + "/children"));
    std::vector<int> pids;
    for (int pid = 0; children >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

bool held_at_open_of(int pid, const std::string& name) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::istringstream call(read_process_file(process + "/syscall"));
    long number = -1;
    std::string folder;
    std::string path;
    if (!(call >> number >> folder >> path) || number != SYS_openat) {
        return false;
    }
    const int memory = open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return false;
    }
    std::string named(name.size() + 1, 'x');
    const ssize_t got = pread(memory, named.data(), named.size(),
                              static_cast<off_t>(std::strtoull(path.c_str(), nullptr, 16)));
    close(memory);
    return got == static_cast<ssize_t>(named.size()) && named == name + '\0';
}

bool held_at_read_of(int pid, const fs::path& path) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::istringstream call(read_process_file(process + "/syscall"));
    long number = -1;
    std::string descriptor;
    if (!(call >> number >> descriptor) || number != SYS_read) {
        return false;
    }
    std::error_code error;
    const fs::path read_file_path = fs::read_symlink(
        process + "/fd/" + std::to_string(std::strtoul(descriptor.c_str(), nullptr, 16)), error);
    return !error && read_file_path == path;
}

int held_program(int strace_pid, const std::function<bool(int pid)>& held) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        for (const int pid : strace_children(strace_pid)) {
            if (held(pid)) {
                return pid;
            }
        }
        usleep(1000);
    }
    return 0;
}

} // namespace marvik_test
