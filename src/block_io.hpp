// How decode_stream's blocks come in and go out: the next block is read, and the last one is
// written, while the one between them is decoded.
#pragma once

#include <cstddef>
#include <cstdio>

namespace marvik {

class worker; // the thread that makes a reader's or a writer's transfers (block_io.cpp)

// Called before each write to the output with the write's size, from the thread that makes the
// write, so that the output's owner can make room for it there.
struct write_hook {
    void (*before_write)(void* context, std::size_t size);
    void* context;
};

// Reads until size bytes are in or the input ends, so that every block but the last is whole.  A
// read interrupted by a signal is taken up again where it stopped.  Fewer than size bytes, with
// the stream's error or end-of-file flag set, where the input ends or fails.
std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size);

// Writes all of bytes: a write cut short, or interrupted by a signal, goes on from where it
// stopped.  False when the output refuses a byte.
bool write_all(std::FILE* out, const unsigned char* bytes, std::size_t size);

// Each of the two classes below makes its transfers from a thread of its own (a POSIX thread, on
// Windows through winpthreads), started with the first whole block, so that the copying between
// the file system and the blocks overlaps with decoding; where no thread can be had, each transfer
// is made at once.  At most one transfer of each is in progress at a time, and they follow one
// another in the file in the order they were asked for.

class block_reader {
public:
    explicit block_reader(std::FILE* in);
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    // Waits for the read in progress.
    ~block_reader();

    // Starts reading up to size bytes into bytes, which must not be touched until finish().
    void start(unsigned char* bytes, std::size_t size);

    // Waits for the read that start() began and gives what read_block would have given.
    std::size_t finish();

private:
    std::FILE* in_;
    worker* thread_ = nullptr;  // once started
    bool thread_tried_ = false; // a thread is asked for once, with the first start()
    std::size_t got_ = 0;       // when the read was made at once
};

class block_writer {
public:
    // Calls hook, where one is given, before each write.
    explicit block_writer(std::FILE* out, const write_hook* hook = nullptr);
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    // Waits for the write in progress.
    ~block_writer();

    // Waits for the write before, then starts writing bytes[0, size), which must stay unchanged
    // until the next call.  False, and nothing written, when a write before failed.
    bool write(unsigned char* bytes, std::size_t size);

    // Waits for the write in progress, then writes bytes[0, size) at once, from the calling
    // thread: a file with only a last block starts no thread.  False when any write failed.
    bool write_last(unsigned char* bytes, std::size_t size);

private:
    // What the writer's thread does with each write handed over to it, for the block_writer
    // writer: all of size, or nothing where the write failed.
    static std::size_t write_on_thread(void* writer, unsigned char* bytes, std::size_t size);
    // Writes bytes from the calling thread, unless a write before failed.
    bool write_at_once(const unsigned char* bytes, std::size_t size);

    std::FILE* out_;
    const write_hook* hook_;
    worker* thread_ = nullptr;    // once started
    bool thread_tried_ = false;   // a thread is asked for once, with the first whole block
    std::size_t handed_size_ = 0; // the size of the write handed to the thread last
    bool failed_ = false;
};

} // namespace marvik
