// How decode_stream's blocks come in and go out: a block_reader reads the next block while the
// loop decodes the one it handed out, and a block_writer writes the block filled last while the
// loop fills the other one.
#pragma once

#include "platform.hpp"

#include <atomic>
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

// The reader and the writer move this many bytes at a time, at offsets of the files that are
// multiples of it: file systems with large page-cache pages take such writes whole.
inline constexpr std::size_t stream_block_size = std::size_t{1024} * 1024;

// Room in front of each input block for an escape character carried over from the block before,
// as much as keeps the block's own bytes on a cache line's start.
inline constexpr std::size_t carry_room = 64;

// Room behind each output block: past a full block a decoding call may leave fewer than this many
// bytes, which go to the front of the next block.
inline constexpr std::size_t output_overflow = 4096;

// The blocks in flight between each pair of stages: the reader's thread reads into all but the one
// the loop decodes, and the writer's thread writes from all but the one the loop fills, so that
// the slower side finds the next block ready when it finishes one, and neither waits for the
// other at every block.  Both stages' blocks together take 6 MiB; a fourth block a stage measured
// no faster.  With two, a side is never more than one block ahead, so one slow block of either
// makes the other wait.
inline constexpr std::size_t blocks_per_stage = 3;

// The reader and the writer each own blocks_per_stage blocks of stream_block_size bytes, which
// live in static storage with the state of their threads: the blocks are too large for a small
// stack and the same for every file.  The program converts one file at a time, so one reader and
// one writer exist at a time; a second one made while the first exists ends the program.
//
// Each makes its transfers from a thread of its own (a POSIX thread, on Windows through
// winpthreads: std::thread reports a thread it cannot start by an exception, which the program
// does without, while pthread_create's error lets the transfers fall back), so that the copying
// between the file system and the blocks overlaps with decoding: the reader's thread starts with
// the reads after the first block, the writer's with the write of the first whole one.  Where no
// thread can be had, each transfer is made at once from the calling thread, by the same code and
// with the same outcome: a read when its block is asked for, a write when its block is handed
// over.  The transfers of each follow one another in the file, one block at a time, at offsets
// that are multiples of stream_block_size.  Each ends its thread in its destructor, once its
// transfer in progress is made, so that no thread outlives the blocks or the stream.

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
    // expected_size is a regular file's size as learnt when it was opened, 0 where unknown: the
    // reads end at it without a read that finds the end, unless the file has grown (read_block).
    block_reader(std::FILE* in, input_reads reads, long long expected_size = 0);
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    ~block_reader();

    // Gives the next block of the input, the caller's, carry room and all, until the next call,
    // which gives it back.  Unless it is the last one, the blocks after it are read ahead
    // meanwhile, into the others.  The first block is read at once from the calling thread, so
    // that a file of one block starts no thread.  Not called again once the last block is handed
    // out.
    input_block next();

    // Whether reading failed, which ended the last block early where it failed.  Asked once the
    // last block is handed out.
    [[nodiscard]] bool failed() const { return failed_; }

private:
    // The transfer of the reader's worker, for the block_reader reader: one block's read.
    static std::size_t read_transfer(void* reader, unsigned char* bytes, std::size_t size);
    // Hands reads over until reads_pending of them are not yet taken as blocks.
    void read_ahead(std::size_t reads_pending);

    std::FILE* in_;
    input_reads reads_;
    long long expected_left_; // of the expected size, what the reads made so far have not brought
    std::size_t handed_ = 0;  // reads handed over to the worker
    std::size_t taken_ = 0;   // blocks handed out, each that of the read of the same number
    bool ended_ = false;      // the last block is handed out
    // Of the reads, set by whoever makes them: the input ended or failed, and a read failed.
    bool input_done_ = false;
    bool failed_ = false;
};

class block_writer {
public:
    // Writes to the descriptor out (platform.hpp); calls hook, where one is given, around each
    // write.
    explicit block_writer(int out, const write_hook* hook = nullptr);
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    ~block_writer();

    // The block to fill: stream_block_size bytes, then output_overflow bytes of room behind them.
    // It is the caller's alone until it is handed over by write_block() or write_last().
    [[nodiscard]] unsigned char* block() const { return filling_; }

    // Hands block()'s first stream_block_size bytes over to be written, and makes the next block
    // the one to fill, with the overflow bytes (fewer than output_overflow) that lie past the end
    // of the one handed over moved to its front; that block is free once the write made from it
    // before is waited for.  The write is made on the writer's thread, or at once where no thread
    // can be had.  False, and nothing handed over, once a write failed, which is known at the
    // call after it on either path.
    bool write_block(std::size_t overflow);

    // Writes block()[0, size), after every write handed over before, and waits for them all: a
    // file with only a last block starts no thread.  False when any write failed.
    bool write_last(std::size_t size);

private:
    // The transfer of the writer's worker, for the block_writer writer: one block's write, all of
    // size, or fewer where the write failed.
    static std::size_t write_transfer(void* writer, unsigned char* bytes, std::size_t size);

    int out_;
    const write_hook* hook_;
    unsigned char* filling_;
    std::size_t handed_ = 0; // writes handed over to the worker
    std::size_t waited_ = 0; // of them, those waited for
    // Set by the write that failed, from whichever thread made it; no write is made after it.
    std::atomic<bool> write_failed_{false};
};

} // namespace marvik
