#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

// A stream for the open descriptor fd, which then owns it; null where fd is not open or no stream
// can be had, and fd is closed.
std::FILE* stream_of(descriptor&& fd, const char* mode) {
    if (fd.get() < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd.get(), mode);
    if (stream != nullptr) {
        static_cast<void>(fd.release());
    }
    return stream;
}

// A folder opened only to reach what lies in it; search permission is all that is asked.
#if defined(O_PATH)
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens the folder that holds the last part of a path that is too long for one call, one folder
// at a time, each relative to the last, so that any file the file system holds can be reached;
// *name is then that last part.  Links on the way are followed as in open.  -1 when a folder
// cannot be opened; AT_FDCWD for a path of one part.
int open_folder_of(const char* path, const char** name) {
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
            *name = *part == '\0' ? "." : part;
            return folder.release();
        }
        // No name that the system takes in one call is as long as a whole path may be.
        char folder_name[PATH_MAX];
        const auto name_length = static_cast<std::size_t>(end - part);
        if (name_length >= sizeof folder_name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(folder_name, part, name_length);
        folder_name[name_length] = '\0';
        descriptor next{openat(folder.get(), folder_name, folder_flags)};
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
    const char* name = nullptr;
    const descriptor folder{open_folder_of(path, &name)};
    return folder.get() == -1 ? -1 : openat(folder.get(), name, flags, mode);
}

// stat() of the file a path leads to, links followed, for a path of any length.
int stat_path(const char* path, struct stat* status) {
    if (stat(path, status) == 0) {
        return 0;
    }
    if (errno != ENAMETOOLONG) {
        return -1;
    }
    const char* name = nullptr;
    const descriptor folder{open_folder_of(path, &name)};
    return folder.get() == -1 ? -1 : fstatat(folder.get(), name, status, 0);
}

long long nanoseconds_of(long long seconds, long long nanoseconds) {
    return seconds * 1000 * 1000 * 1000 + nanoseconds;
}

void take_facts(const struct stat& status, file_facts* facts) {
    facts->identified = true;
    facts->directory = S_ISDIR(status.st_mode);
    facts->regular = S_ISREG(status.st_mode);
    facts->volume = static_cast<unsigned long long>(status.st_dev);
    facts->index = static_cast<unsigned long long>(status.st_ino);
    facts->size = static_cast<long long>(status.st_size);
    facts->blocks = static_cast<long long>(status.st_blocks);
    facts->permissions = static_cast<unsigned>(status.st_mode & 07777);
    facts->modified = nanoseconds_of(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// The last change of fd's inode as its file system gives it now: a FUSE mount shows for a while
// the times that it last asked its daemon for, from before a change made under another name.
// -1 where the system would not say.
long long change_time_now(int fd) {
#if defined(__linux__)
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_CTIME, &status) != 0) {
        return -1;
    }
    return nanoseconds_of(status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);
#else
    struct stat status {};
    return fstat(fd, &status) != 0 ? -1
                                   : nanoseconds_of(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
#endif
}

// Whether two files that match_files finds alike without one number, the descriptors a and b, are
// told apart, asked only then.  One device is one file system, whose inode numbers tell its files
// apart unless it is a FUSE file system, whose daemon may number them itself, each link apart.  Of
// two devices, two change times are two files; and both of btrfs are two subvolumes or snapshots,
// and their files two files: a stacking mount over btrfs shows the type of its own (overlay,
// fuse), not btrfs.
bool told_apart(int a, const file_facts& a_facts, int b, const file_facts& b_facts) {
#if defined(__linux__)
    struct statfs a_file_system {};
    if (fstatfs(a, &a_file_system) != 0) {
        return false;
    }
    if (one_volume(a_facts, b_facts)) {
        return a_file_system.f_type != FUSE_SUPER_MAGIC;
    }
#else
    if (one_volume(a_facts, b_facts)) {
        return true;
    }
#endif
    const long long a_changed = change_time_now(a);
    const long long b_changed = change_time_now(b);
    if (a_changed == -1 || b_changed == -1) {
        return false;
    }
    if (a_changed != b_changed) {
        return true;
    }
#if defined(__linux__)
    struct statfs b_file_system {};
    return a_file_system.f_type == BTRFS_SUPER_MAGIC && fstatfs(b, &b_file_system) == 0 &&
           b_file_system.f_type == BTRFS_SUPER_MAGIC;
#else
    return false;
#endif
}

// Cuts fd at length; a cut interrupted by a signal is made again.
bool cut_at(int fd, long long length) {
    int cut = -1;
    do {
        cut = ftruncate(fd, static_cast<off_t>(length));
    } while (cut != 0 && errno == EINTR);
    return cut == 0;
}

} // namespace

void ignore_write_signals() {
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void open_missing_standard_streams() {
    // One poll, which waits for nothing, asks after the three descriptors at once: one that is not
    // open comes back as POLLNVAL.
    pollfd streams[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const bool polled = poll(streams, 3, 0) >= 0;
    for (const pollfd& stream : streams) {
        const bool missing = polled ? (stream.revents & POLLNVAL) != 0
                                    : fcntl(stream.fd, F_GETFD) == -1 && errno == EBADF;
        if (!missing) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one, as the ones before it are
        // open.
        if (open("/dev/null", stream.fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
            return; // with no null device there is nothing to put in the stream's place
        }
    }
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// Written with the descriptor's own calls: the C library drops what a failed write held, so a
// write that a signal interrupted could not be made again through the stream.
void write_text(const char* text, std::FILE* stream) {
    const int fd = fileno(stream);
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = write(fd, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

// A terminal window outlives the programs run in it.
void keep_window_open() {}

std::FILE* open_input(const char* path) {
    // fopen opens the file in one call, where fdopen would ask again for the descriptor's flags.
    std::FILE* stream = std::fopen(path, "rbe");
    if (stream != nullptr || errno != ENAMETOOLONG) {
        return stream;
    }
    return stream_of(descriptor{open_path(path, O_RDONLY | O_CLOEXEC, 0)}, "rb");
}

namespace {

// A read that waits for more input (from a pipe, a terminal or a device) also waits for this pipe,
// to which stop_reads() writes, so that a conversion that has failed ends without waiting for
// input that may never come.  Made with the first reader of such an input and kept for the
// program's life; where it cannot be made, reads wait for their input alone.
int read_stop_pipe[2] = {-1, -1};
std::atomic<bool> reads_stopped{false};
std::atomic<bool> stop_in_pipe{false}; // a stop was written to the pipe since it was emptied

// Waits until fd has input, or its end or an error, to read; false once reads are stopped.
bool wait_for_input(int fd) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {read_stop_pipe[0], POLLIN, 0}};
    while (!reads_stopped.load()) {
        const int ready = poll(waits, 2, -1);
        if (ready > 0 && waits[0].revents != 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // the read reports what poll could not
        }
    }
    return false;
}

} // namespace

std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size, input_reads reads,
                       std::size_t expected, bool* failed) {
    // Nothing was read through the stream, so its buffer is empty and its descriptor is read
    // directly: one read gives what a pipe holds, where fread would wait for all of size.
    const int fd = fileno(in);
    std::size_t got = 0;
    *failed = false;
    while (got < size) {
        if (reads == input_reads::may_wait && !wait_for_input(fd)) {
            *failed = true;
            break;
        }
        const ssize_t read_now = read(fd, bytes + got, size - got);
        if (read_now > 0) {
            got += static_cast<std::size_t>(read_now);
            if (got == expected) {
                break;
            }
        } else if (read_now == 0) {
            break;
        } else if (errno != EINTR) {
            *failed = true;
            break;
        }
    }
    return got;
}

void arm_read_stop(input_reads reads) {
    reads_stopped.store(false);
    if (reads == input_reads::never_wait) {
        return;
    }
    if (read_stop_pipe[0] == -1 && pipe(read_stop_pipe) == 0) {
        for (const int fd : read_stop_pipe) {
            static_cast<void>(fcntl(fd, F_SETFD, FD_CLOEXEC));
            static_cast<void>(fcntl(fd, F_SETFL, O_NONBLOCK));
        }
    }
    // A stop of a file before is still in the pipe: no thread of it is left to take it.
    if (stop_in_pipe.exchange(false)) {
        unsigned char taken[64];
        while (read(read_stop_pipe[0], taken, sizeof taken) > 0) {
        }
    }
}

void stop_reads() {
    reads_stopped.store(true);
    if (read_stop_pipe[1] != -1) {
        // A pipe that is full already wakes every waiting read.
        const unsigned char stop = 1;
        const ssize_t sent = write(read_stop_pipe[1], &stop, 1);
        static_cast<void>(sent);
        stop_in_pipe.store(true);
    }
}

namespace {

bool learn_descriptor(int fd, file_facts* facts) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    take_facts(status, facts);
    return true;
}

} // namespace

bool learn_file(std::FILE* stream, file_facts* facts) {
    return learn_descriptor(fileno(stream), facts);
}

file_match match_open_files(int copy, const file_facts& copy_facts, std::FILE* input,
                            const file_facts& input_facts) {
    const file_match by_facts = match_files(copy_facts, input_facts);
    if (by_facts == file_match::same_file && !one_file_by_number(copy_facts, input_facts) &&
        told_apart(copy, copy_facts, fileno(input), input_facts)) {
        return file_match::other_file;
    }
    return by_facts;
}

file_match match_output_name(const char* path, std::FILE* input, const file_facts& input_facts) {
    struct stat status {};
    if (stat_path(path, &status) != 0) {
        // A name that leads nowhere yet is made by the open.
        return errno == ENOENT ? file_match::no_file : file_match::unknown;
    }
    file_facts output;
    take_facts(status, &output);
    const file_match by_facts = match_files(output, input_facts);
    if (by_facts != file_match::same_file || one_file_by_number(output, input_facts)) {
        return by_facts;
    }
    // Opened only to ask of the file what told_apart asks, neither reading nor writing it, nor
    // waiting for a pipe's other end.
#if defined(O_PATH)
    constexpr int lookup_flags = O_PATH | O_CLOEXEC;
#else
    constexpr int lookup_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
#endif
    const descriptor named{open_path(path, lookup_flags, 0)};
    if (named.get() < 0) {
        return file_match::unknown;
    }
    return told_apart(named.get(), output, fileno(input), input_facts) ? file_match::other_file
                                                                       : file_match::same_file;
}

int open_output(const char* path, const file_facts& input, file_match name_match,
                file_facts* facts) {
    // Opened without O_TRUNC, so that nothing is lost before the opened file is known.  A new copy
    // is no more open to others than its input, and its owner may replace it, also when the input
    // is read-only.
    const mode_t mode = (static_cast<mode_t>(input.permissions) & 0777) | S_IWUSR;
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Under a name that led to no file, O_EXCL makes the copy a new file or fails: a new file is
    // regular, empty and not the input, which spares the fstat.  A name taken since, or a link
    // that leads nowhere, fails with EEXIST and is opened below as any name is.
    if (name_match == file_match::no_file) {
        descriptor made{open_path(path, flags | O_EXCL, mode)};
        if (made.get() >= 0) {
            *facts = file_facts{};
            facts->regular = true;
            return made.release();
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    descriptor opened{open_path(path, flags, mode)};
    if (opened.get() < 0 || !learn_descriptor(opened.get(), facts)) {
        return -1;
    }
    return opened.release();
}

bool empty_output(int copy, const file_facts& facts) {
    // A file that holds neither a byte nor a block has nothing to give back, and ext4, XFS and
    // btrfs write out at close a file that was cut to nothing, which costs a new copy its speed.
    if (!facts.regular || (facts.size == 0 && facts.blocks == 0)) {
        return true;
    }
    return cut_at(copy, 0);
}

std::size_t write_all(int copy, const unsigned char* bytes, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const ssize_t written = write(copy, bytes + put, size - put);
        if (written > 0) {
            put += static_cast<std::size_t>(written);
        } else if (written == 0 || errno != EINTR) {
            break;
        }
    }
    return put;
}

bool close_output(int copy) { return close(copy) == 0; }

// On a copy of several blocks, ext4 gains by the reservation: its writes then land in allocated
// space, so at close it has no delayed blocks to allocate and write out.  On tmpfs and btrfs a
// reservation only costs time, and XFS allocates ahead of the writes by itself.
bool reserving_pays(int copy) {
#if defined(__linux__)
    struct statfs file_system {};
    return fstatfs(copy, &file_system) == 0 && file_system.f_type == EXT4_SUPER_MAGIC;
#else
    static_cast<void>(copy);
    return false;
#endif
}

long long free_space(int copy) {
#if defined(__linux__)
    struct statfs file_system {};
    if (fstatfs(copy, &file_system) != 0) {
        return 0;
    }
    return static_cast<long long>(file_system.f_bavail) *
           static_cast<long long>(file_system.f_bsize);
#else
    static_cast<void>(copy);
    return 0;
#endif
}

bool reserve_space(int copy, long long offset, long long length) {
#if defined(__linux__)
    return fallocate(copy, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
#else
    static_cast<void>(copy);
    static_cast<void>(offset);
    static_cast<void>(length);
    return false;
#endif
}

bool cut_file(int copy, long long length) { return cut_at(copy, length); }

} // namespace marvik
