#include "block_io.hpp"

#include "platform.hpp"
#include "worker_lock.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

namespace marvik {

std::size_t write_all(std::FILE* out, const unsigned char* bytes, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const std::size_t written = std::fwrite(bytes + put, 1, size - put, out);
        put += written;
        if (std::ferror(out) != 0 && errno == EINTR) {
            std::clearerr(out);
        } else if (std::ferror(out) != 0 || written == 0) {
            break;
        }
    }
    return put;
}

// One thread that makes the transfers of the reader or the writer that started it, one at a time.
// The owner hands a transfer over, goes on with its own work, and waits for the transfer before
// it hands over the next one, so at most one is in progress: the block that a transfer moves is
// the thread's from hand_over() until wait() returns, and the owner's again after that.  The
// lock orders the block's bytes between the two: what one wrote before the hand-over or before
// the transfer's end, the other sees after it.
class worker {
public:
    // What the thread does with each transfer handed over: moves size bytes into or out of bytes,
    // and gives how many it moved.
    using transfer = std::size_t (*)(void* context, unsigned char* bytes, std::size_t size);

    // Starts the thread, which is to make each transfer by calling make(context, ...).  False
    // where the system gives no thread.
    bool start(transfer make, void* context);

    // Hands a transfer over to the thread, which is idle: started, or waited for since the last.
    void hand_over(unsigned char* bytes, std::size_t size);

    // Waits until the transfer handed over last is made, and gives what it moved.
    std::size_t wait();

    // Lets the thread finish the transfer in progress, then ends it.
    void stop();

private:
    static void* run(void* self);

    pthread_t thread_{};
    worker_lock shared_;
    // Set before the thread starts, and only read by it.
    transfer make_ = nullptr;
    void* context_ = nullptr;
    // Shared with the thread, under the lock.
    bool busy_ = false; // a transfer is handed over and not yet made
    bool stopping_ = false;
    unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t moved_ = 0; // by the transfer made last
};

bool worker::start(transfer make, void* context) {
    // Each file's thread starts afresh.  No thread runs on this worker now (that of the file
    // before was joined by stop()), so nothing here is shared yet; pthread_create hands it over.
    make_ = make;
    context_ = context;
    busy_ = false;
    stopping_ = false;
    moved_ = 0;
    return pthread_create(&thread_, nullptr, run, this) == 0;
}

void* worker::run(void* self) {
    auto* const thread = static_cast<worker*>(self);
    lock(&thread->shared_);
    while (true) {
        while (!thread->busy_ && !thread->stopping_) {
            wait_for_change(&thread->shared_);
        }
        if (!thread->busy_) {
            break; // stopping, with nothing left to do
        }
        unsigned char* const bytes = thread->bytes_;
        const std::size_t size = thread->size_;
        unlock(&thread->shared_);
        const std::size_t moved = thread->make_(thread->context_, bytes, size);
        lock(&thread->shared_);
        thread->moved_ = moved;
        thread->busy_ = false;
        tell_change(&thread->shared_);
    }
    unlock(&thread->shared_);
    return nullptr;
}

void worker::hand_over(unsigned char* bytes, std::size_t size) {
    lock(&shared_);
    bytes_ = bytes;
    size_ = size;
    busy_ = true;
    tell_change(&shared_);
    unlock(&shared_);
}

std::size_t worker::wait() {
    lock(&shared_);
    while (busy_) {
        wait_for_change(&shared_);
    }
    const std::size_t moved = moved_;
    unlock(&shared_);
    return moved;
}

void worker::stop() {
    lock(&shared_);
    stopping_ = true;
    tell_change(&shared_);
    unlock(&shared_);
    pthread_join(thread_, nullptr);
}

namespace {

// The reader's blocks and thread, and the writer's: one reader and one writer exist at a time.
alignas(64) unsigned char input_blocks[2][carry_room + stream_block_size];
alignas(64) unsigned char output_blocks[2][stream_block_size + output_overflow];
worker read_ahead_thread;
worker write_behind_thread;
bool reader_exists = false;
bool writer_exists = false;

// Takes the blocks for a new reader or writer.  A second one at the same time would share the
// blocks and the thread of the first: that is a fault of the program, which ends it at once.
void claim_blocks(bool* exists, const char* who) {
    if (*exists) {
        static_cast<void>(std::fprintf(stderr, "marvik: a second %s of blocks\n", who));
        std::abort();
    }
    *exists = true;
}

// The start of an input block's own bytes, behind its carry room.
unsigned char* input_bytes(std::size_t block) { return input_blocks[block] + carry_room; }

// Writes all of bytes, between the calls of the output's hook where it has one.  False when the
// output refused a byte.
bool write_with_hook(std::FILE* out, const write_hook* hook, const unsigned char* bytes,
                     std::size_t size) {
    if (hook != nullptr) {
        hook->before_write(hook->context, size);
    }
    const std::size_t put = write_all(out, bytes, size);
    if (hook != nullptr) {
        hook->after_write(hook->context, put);
    }
    return put == size;
}

} // namespace

block_reader::block_reader(std::FILE* in, input_reads reads)
    : in_(in), reads_(reads), reading_(input_bytes(0)) {
    claim_blocks(&reader_exists, "reader");
    arm_read_stop(reads);
}

block_reader::~block_reader() {
    if (thread_ != nullptr) {
        // A read still in progress belongs to a conversion that failed: it is not waited out.
        if (reading_ahead_) {
            stop_reads();
        }
        thread_->stop();
    }
    reader_exists = false;
}

std::size_t block_reader::read_on_thread(void* reader, unsigned char* bytes, std::size_t size) {
    auto* const self = static_cast<block_reader*>(reader);
    // Written by the thread before its transfer ends, read by the owner after it waited for it.
    return read_block(self->in_, bytes, size, self->reads_, &self->thread_failed_);
}

input_block block_reader::next() {
    unsigned char* const bytes = reading_;
    std::size_t size = 0;
    if (!started_) {
        started_ = true;
        size = read_block(in_, bytes, stream_block_size, reads_, &failed_);
        // More may follow a whole first block: from here on the reads are made ahead.
        if (size == stream_block_size) {
            // A system that has no thread to spare gets the reads made at once.
            if (read_ahead_thread.start(read_on_thread, this)) {
                thread_ = &read_ahead_thread;
            }
        }
    } else if (thread_ != nullptr) {
        size = thread_->wait();
        reading_ahead_ = false;
        failed_ = thread_failed_;
    } else {
        size = read_size_;
    }
    // Only the last block is short, and nothing is read after it.
    if (size == stream_block_size) {
        reading_ = bytes == input_bytes(0) ? input_bytes(1) : input_bytes(0);
        start_read();
    }
    return input_block{bytes, size};
}

void block_reader::start_read() {
    if (thread_ == nullptr) {
        read_size_ = read_block(in_, reading_, stream_block_size, reads_, &failed_);
        return;
    }
    thread_->hand_over(reading_, stream_block_size);
    reading_ahead_ = true;
}

block_writer::block_writer(std::FILE* out, const write_hook* hook)
    : out_(out), hook_(hook), filling_(output_blocks[0]) {
    claim_blocks(&writer_exists, "writer");
}

block_writer::~block_writer() {
    if (thread_ != nullptr) {
        thread_->stop();
    }
    writer_exists = false;
}

std::size_t block_writer::write_on_thread(void* writer, unsigned char* bytes, std::size_t size) {
    const auto* const self = static_cast<const block_writer*>(writer);
    if (!write_with_hook(self->out_, self->hook_, bytes, size)) {
        // The loop may be waiting for input that the failed copy has no use for.
        stop_reads();
        return 0;
    }
    return size;
}

bool block_writer::write_block(std::size_t overflow) {
    // The other block is free once the write from it is made.
    wait_for_write();
    if (failed_) {
        return false;
    }
    unsigned char* const full = filling_;
    filling_ = full == output_blocks[0] ? output_blocks[1] : output_blocks[0];
    std::memcpy(filling_, full + stream_block_size, overflow);
    start_write(full);
    return !failed_;
}

bool block_writer::write_last(std::size_t size) {
    wait_for_write();
    // Nothing is written after a failure.
    failed_ = failed_ || !write_with_hook(out_, hook_, filling_, size);
    return !failed_;
}

void block_writer::start_write(unsigned char* block) {
    if (!thread_tried_) {
        thread_tried_ = true;
        // A system that has no thread to spare gets the writes made at once.
        if (write_behind_thread.start(write_on_thread, this)) {
            thread_ = &write_behind_thread;
        }
    }
    if (thread_ == nullptr) {
        failed_ = !write_with_hook(out_, hook_, block, stream_block_size);
        return;
    }
    thread_->hand_over(block, stream_block_size);
    writing_ = true;
}

// A write handed to the thread is known to have failed only once it is waited for, here.  After a
// failure nothing more is handed over, as write_block and write_last stop at failed_, so the
// thread stays idle and no later call has a write to wait for.
void block_writer::wait_for_write() {
    if (writing_) {
        writing_ = false;
        failed_ = thread_->wait() != stream_block_size;
    }
}

} // namespace marvik
