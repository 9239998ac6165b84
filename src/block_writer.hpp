// Where decode_stream's output goes: whole blocks are handed over to be written while the next
// block is read and decoded.
#pragma once

#include <cstddef>
#include <cstdio>

namespace marvik {

struct writer_thread; // the thread that makes the writes, and what it shares with the caller

// Writes all of bytes: a write cut short, or interrupted by a signal, goes on from where it
// stopped.  False when the output refuses a byte.
bool write_all(std::FILE* out, const unsigned char* bytes, std::size_t size);

// On POSIX systems the whole blocks are written by a thread of its own, started with the first
// of them, so that copying a block into the file system overlaps with decoding the next one;
// where no thread can be had, and on Windows, each write is made at once.  At most one write is
// in progress at a time, and the writes reach the file in the order they were handed over.
class block_writer {
public:
    explicit block_writer(std::FILE* out);
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    // Waits for the write in progress.
    ~block_writer();

    // Waits for the write before, then starts writing bytes[0, size), which must stay unchanged
    // until the next call.  False, and nothing written, when a write before failed.
    bool write(const unsigned char* bytes, std::size_t size);

    // Waits for the write in progress, then writes bytes[0, size) at once, from the calling
    // thread: a file with only a last block starts no thread.  False when any write failed.
    bool write_last(const unsigned char* bytes, std::size_t size);

private:
    // Writes bytes from the calling thread, unless a write before failed.
    bool write_at_once(const unsigned char* bytes, std::size_t size);

    std::FILE* out_;
    writer_thread* thread_ = nullptr; // once started
    bool thread_tried_ = false;       // a thread is asked for once, with the first whole block
    bool failed_ = false;             // when the writes are made at once
};

} // namespace marvik
