#include "platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace marvik {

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

bool is_directory(std::FILE* stream) {
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode);
}

output_open_status open_output(const char* path, std::FILE* input, std::FILE** output) {
    struct stat input_status {};
    if (fstat(fileno(input), &input_status) != 0) {
        return output_open_status::failed;
    }
    // Opened without O_TRUNC, so that nothing is lost before we know which file this is.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return output_open_status::failed;
    }
    struct stat output_status {};
    if (fstat(fd, &output_status) != 0) {
        close(fd);
        return output_open_status::failed;
    }
    if (output_status.st_dev == input_status.st_dev &&
        output_status.st_ino == input_status.st_ino) {
        close(fd);
        return output_open_status::same_as_input;
    }
    // Devices and pipes have no length to cut; an existing regular file is emptied as "wb" would.
    if (S_ISREG(output_status.st_mode) && output_status.st_size != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return output_open_status::failed;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        return output_open_status::failed;
    }
    *output = stream;
    return output_open_status::opened;
}

} // namespace marvik
