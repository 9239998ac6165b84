// How decode_stream's blocks come in and go out: a block_reader reads the next block while the
// loop decodes the one it handed out, and a block_writer writes the block filled last while the
// loop fills the other one.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdio>

namespace marvik {

class worker; // the thread that makes a reader's or a writer's transfers (block_io.cpp)

// Called around each write to the output, from the thread that makes the write: before it with
// the write's size, so that the output's owner can reserve disk space for it, and after it with
// the bytes that went out, all of them or fewer where the write failed.
struct write_hook {
    void (*before_write)(void* context, std::size_t size);
    void (*after_write)(void* context, std::size_t written);
    void* context;
};

// Writes all of bytes: a write cut short, or interrupted by a signal, goes on from where it
// stopped.  Gives the bytes written, fewer than size when the output refuses one.
std::size_t write_all(std::FILE* out, const unsigned char* bytes, std::size_t size);

// The reader and the writer move this many bytes at a time, at offsets of the files that are
// multiples of it: file systems with large page-cache pages take such writes whole.
inline constexpr std::size_t stream_block_size = std::size_t{1024} * 1024;

// Room in front of each input block for an escape character carried over from the block before,
// as much as keeps the block's own bytes on a cache line's start.
inline constexpr std::size_t carry_room = 64;

// Room behind each output block: past a full block a decoding call may leave fewer than this many
// bytes, which go to the front of the next block.
inline constexpr std::size_t output_overflow = 4096;

// The reader and the writer each own two blocks of stream_block_size bytes, which live in static
// storage with the state of their threads: the blocks are too large for a small stack and the
// same for every file.  The program converts one file at a time, so one reader and one writer
// exist at a time; a second one made while the first exists ends the program.
//
// Each makes its transfers from a thread of its own (a POSIX thread, on Windows through
// winpthreads: std::thread reports a thread it cannot start by an exception, which the program
// does without, while pthread_create's error lets the transfers fall back), so that the copying
// between the file system and the blocks overlaps with decoding: the reader's thread starts with
// the read of the second block, the writer's with the write of the first whole one.  Where no
// thread can be had, each transfer is made at once from the calling thread.  The transfers of each
// follow one another in the file, one block at a time, at offsets that are multiples of
// stream_block_size.  Each waits in its destructor for its transfer in progress and ends its
// thread, so that no thread outlives the blocks or the stream.

// A block of the input, as block_reader hands it out.
struct input_block {
    // The block's bytes.  The carry_room bytes in front of them belong to the block too, for the
    // caller to write into.
    unsigned char* bytes;
    // stream_block_size, but for the last block, which is shorter (and may be empty).
    std::size_t size;
};

class block_reader {
public:
    block_reader(std::FILE* in, input_reads reads);
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    ~block_reader();

    // Gives the next block of the input, the caller's, carry room and all, until the next call,
    // which gives it back.  Unless it is the last one, the block after it is read ahead meanwhile
    // into the block handed out before.  The first block is read at once from the calling thread,
    // so that a file of one block starts no thread.  Not called again once the last block is
    // handed out.
    input_block next();

    // Whether reading failed, which ended the last block early where it failed.  Asked once the
    // last block is handed out, when no read is in progress.
    [[nodiscard]] bool failed() const { return failed_; }

private:
    // What the reader's thread does with each read handed over to it, for the block_reader reader.
    static std::size_t read_on_thread(void* reader, unsigned char* bytes, std::size_t size);
    // Starts reading the block after the one handed out, into the other block.
    void start_read();

    std::FILE* in_;
    input_reads reads_;
    worker* thread_ = nullptr;   // once started
    bool started_ = false;       // the first block has been read
    unsigned char* reading_;     // the block the read in progress, or made at once, fills
    std::size_t read_size_ = 0;  // of the read made at once, where no thread could be had
    bool reading_ahead_ = false; // a read is handed to the thread and not yet waited for
    bool failed_ = false;        // a read failed, as far as the reads waited for tell
    bool thread_failed_ = false; // the thread's read failed; the thread's until waited for
};

class block_writer {
public:
    // Calls hook, where one is given, before each write.
    explicit block_writer(std::FILE* out, const write_hook* hook = nullptr);
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    ~block_writer();

    // The block to fill: stream_block_size bytes, then output_overflow bytes of room behind them.
    // It is the caller's alone until it is handed over by write_block() or write_last().
    [[nodiscard]] unsigned char* block() const { return filling_; }

    // Hands block()'s first stream_block_size bytes over to be written, and makes the other block
    // the one to fill, with the overflow bytes (fewer than output_overflow) that lie past the end
    // of the one handed over moved to its front.  The write is made on the writer's thread after
    // this call has waited for the write before, or at once where no thread can be had.  False,
    // and nothing handed over, once a write failed: a write on the thread is known to have failed
    // only at the call after it.
    bool write_block(std::size_t overflow);

    // Waits for the write in progress, then writes block()[0, size) at once, from the calling
    // thread: a file with only a last block starts no thread.  False when any write failed.
    bool write_last(std::size_t size);

private:
    // What the writer's thread does with each write handed over to it, for the block_writer
    // writer: all of size, or nothing where the write failed.
    static std::size_t write_on_thread(void* writer, unsigned char* bytes, std::size_t size);
    // Starts writing block, a whole one, or writes it at once where no thread can be had.
    void start_write(unsigned char* block);
    // Waits for the write handed to the thread, if one is in progress, and notes a failure.
    void wait_for_write();

    std::FILE* out_;
    const write_hook* hook_;
    worker* thread_ = nullptr;  // once started
    bool thread_tried_ = false; // a thread is asked for once, with the first whole block
    unsigned char* filling_;    // the block to fill; the other one may be being written
    bool writing_ = false;      // a write is handed to the thread and not yet waited for
    bool failed_ = false;
};

} // namespace marvik
