#include "platform.hpp"

#include "escape_decoding.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace marvik {

namespace {

// A descriptor that is closed with the object.  AT_FDCWD and -1 are held but never closed.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) {
            static_cast<void>(close(fd_));
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            static_cast<void>(close(fd_));
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A folder opened only to reach what lies in it; search permission is all that is asked.
#if defined(O_PATH)
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens a path that is too long for one call one folder at a time, each relative to the last, so
// that any file the file system holds can be reached.  Links on the way are followed as in open.
int open_through_folders(const char* path, int flags, mode_t mode) {
    const char* part = path;
    descriptor folder{*part == '/' ? open("/", folder_flags) : AT_FDCWD};
    if (folder.get() == -1) {
        return -1;
    }
    for (;;) {
        while (*part == '/') {
            ++part;
        }
        const char* end = std::strchr(part, '/');
        if (end == nullptr) {
            // A path that ends in a slash names the folder it ends in.
            return openat(folder.get(), *part == '\0' ? "." : part, flags, mode);
        }
        const std::string name(part, end);
        descriptor next{openat(folder.get(), name.c_str(), folder_flags)};
        if (next.get() < 0) {
            return -1;
        }
        folder.reset(next.release());
        part = end;
    }
}

int open_path(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags, mode);
    if (fd >= 0 || errno != ENAMETOOLONG) {
        return fd;
    }
    return open_through_folders(path, flags, mode);
}

// Reserves room for a copy as large as its input where the file system gains by it: a file of
// one block is written in one call, which allocates its space as well as a reservation would, and
// only ext4 gains; on tmpfs and btrfs a reservation costs time.  True when anything may have been
// reserved.
bool reserve_space(int fd, const struct stat& input_status, const struct stat& output_status) {
#if defined(__linux__)
    struct statfs file_system {};
    if (!S_ISREG(input_status.st_mode) ||
        input_status.st_size <= static_cast<off_t>(stream_block_size) ||
        !S_ISREG(output_status.st_mode) || fstatfs(fd, &file_system) != 0 ||
        file_system.f_type != EXT4_SUPER_MAGIC) {
        return false;
    }
    // A refusal changes nothing but the speed; even a failed call may have reserved a part.
    static_cast<void>(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, input_status.st_size));
    return true;
#else
    static_cast<void>(fd);
    static_cast<void>(input_status);
    static_cast<void>(output_status);
    return false;
#endif
}

} // namespace

void ignore_write_signals() {
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void open_missing_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor, which is fd, as the ones before it are open.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
            return; // with no null device there is nothing to put in the stream's place
        }
    }
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void write_message(const char* text, std::FILE* stream) {
    static_cast<void>(std::fputs(text, stream));
}

// A terminal window outlives the programs run in it.
void keep_window_open() {}

bool is_directory(std::FILE* stream) {
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode);
}

std::FILE* open_input(const char* path) {
    descriptor fd{open_path(path, O_RDONLY | O_CLOEXEC, 0)};
    if (fd.get() < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd.get(), "rb");
    if (stream != nullptr) {
        static_cast<void>(fd.release());
    }
    return stream;
}

output_open_status open_output(const char* path, std::FILE* input, std::FILE** output,
                               bool* reserved) {
    struct stat input_status {};
    if (fstat(fileno(input), &input_status) != 0) {
        return output_open_status::failed;
    }
    // Opened without O_TRUNC, so that nothing is lost before we know which file this is.  A new
    // copy is no more open to others than its input.
    descriptor fd{open_path(path, O_WRONLY | O_CREAT | O_CLOEXEC, input_status.st_mode & 0777)};
    if (fd.get() < 0) {
        return output_open_status::failed;
    }
    struct stat output_status {};
    if (fstat(fd.get(), &output_status) != 0) {
        return output_open_status::failed;
    }
    if (output_status.st_dev == input_status.st_dev &&
        output_status.st_ino == input_status.st_ino) {
        return output_open_status::same_as_input;
    }
    // Devices and pipes have no length to cut; an existing regular file is emptied as "wb" would.
    if (S_ISREG(output_status.st_mode) && output_status.st_size != 0 &&
        ftruncate(fd.get(), 0) != 0) {
        return output_open_status::failed;
    }
    std::FILE* stream = fdopen(fd.get(), "wb");
    if (stream == nullptr) {
        return output_open_status::failed;
    }
    *reserved = reserve_space(fd.get(), input_status, output_status);
    static_cast<void>(fd.release());
    *output = stream;
    return output_open_status::opened;
}

bool cut_to_written(std::FILE* output) {
    const int fd = fileno(output);
    const off_t written = lseek(fd, 0, SEEK_CUR);
    return written >= 0 && ftruncate(fd, written) == 0;
}

} // namespace marvik
