// What one thread can write at most: one buffer of a stream block's size, written again and again
// into a file until it holds a given number of bytes, with nothing read and nothing decoded.  The
// benchmark sets marvik's copy against it, since marvik's writer makes the same writes.
//
//     single_writer FILE SIZE   makes FILE (or empties it) and writes SIZE bytes to it

#include "block_io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: single_writer FILE SIZE\n");
        return 2;
    }
    const long long size = std::atoll(argv[2]);
    // Bytes of the stream's kind, so that no file system sees zeros it might treat apart.
    std::vector<unsigned char> block(marvik::stream_block_size, 'a');
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "single_writer: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (long long written = 0; written < size;) {
        const long long left = size - written;
        const auto want = static_cast<std::size_t>(
            left < static_cast<long long>(block.size()) ? left : block.size());
        const ssize_t put = write(fd, block.data(), want);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            std::fprintf(stderr, "single_writer: %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        written += put;
    }
    if (close(fd) != 0) {
        std::fprintf(stderr, "single_writer: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
