#include "block_io.hpp"

#include <cerrno>
#include <new>

#include <pthread.h>

namespace marvik {

std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        got += std::fread(bytes + got, 1, size - got, in);
        if (std::ferror(in) != 0 && errno == EINTR) {
            std::clearerr(in);
            continue;
        }
        if (std::ferror(in) != 0 || std::feof(in) != 0) {
            break;
        }
    }
    return got;
}

bool write_all(std::FILE* out, const unsigned char* bytes, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const std::size_t written = std::fwrite(bytes + put, 1, size - put, out);
        put += written;
        if (std::ferror(out) != 0 && errno == EINTR) {
            std::clearerr(out);
        } else if (std::ferror(out) != 0 || written == 0) {
            return false;
        }
    }
    return true;
}

namespace {

// Calls the output's hook, where it has one, then writes.
bool write_after_hook(std::FILE* out, const write_hook* hook, const unsigned char* bytes,
                      std::size_t size) {
    if (hook != nullptr) {
        hook->before_write(hook->context, size);
    }
    return write_all(out, bytes, size);
}

} // namespace

bool block_writer::write_at_once(const unsigned char* bytes, std::size_t size) {
    failed_ = failed_ || !write_after_hook(out_, hook_, bytes, size);
    return !failed_;
}

// What the thread and the decoding loop share, under the mutex: the transfer handed over, if
// any, and what the last one moved.
struct transfer_thread {
    std::FILE* stream = nullptr;
    const write_hook* hook = nullptr; // for writes
    bool reading = false;             // reads into target, or writes from source
    pthread_t thread{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool busy = false; // a transfer is handed over and not yet made
    unsigned char* target = nullptr;
    const unsigned char* source = nullptr;
    std::size_t size = 0;
    std::size_t moved = 0; // bytes the last read got, or all of a write's size where it was whole
    bool stopping = false;
};

namespace {

void* make_transfers(void* shared) {
    auto* worker = static_cast<transfer_thread*>(shared);
    pthread_mutex_lock(&worker->mutex);
    while (true) {
        while (!worker->busy && !worker->stopping) {
            pthread_cond_wait(&worker->changed, &worker->mutex);
        }
        if (!worker->busy) {
            break; // stopping, with nothing left to do
        }
        unsigned char* const target = worker->target;
        const unsigned char* const source = worker->source;
        const std::size_t size = worker->size;
        pthread_mutex_unlock(&worker->mutex);
        std::size_t moved = 0;
        if (worker->reading) {
            moved = read_block(worker->stream, target, size);
        } else if (write_after_hook(worker->stream, worker->hook, source, size)) {
            moved = size;
        }
        pthread_mutex_lock(&worker->mutex);
        worker->moved = moved;
        worker->busy = false;
        pthread_cond_broadcast(&worker->changed);
    }
    pthread_mutex_unlock(&worker->mutex);
    return nullptr;
}

// A thread that reads from or writes to stream, or null where the system gives none.
transfer_thread* start_transfer_thread(std::FILE* stream, const write_hook* hook, bool reading) {
    auto* thread = new (std::nothrow) transfer_thread;
    if (thread == nullptr) {
        return nullptr;
    }
    thread->stream = stream;
    thread->hook = hook;
    thread->reading = reading;
    if (pthread_create(&thread->thread, nullptr, make_transfers, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// Waits until the transfer handed over last is made, and gives what it moved.
std::size_t wait_for_transfer(transfer_thread* thread) {
    pthread_mutex_lock(&thread->mutex);
    while (thread->busy) {
        pthread_cond_wait(&thread->changed, &thread->mutex);
    }
    const std::size_t moved = thread->moved;
    pthread_mutex_unlock(&thread->mutex);
    return moved;
}

// Hands a transfer to a thread that is idle: only the decoding loop hands any over, and it waits
// for each before the next.
void hand_over(transfer_thread* thread, unsigned char* target, const unsigned char* source,
               std::size_t size) {
    pthread_mutex_lock(&thread->mutex);
    thread->target = target;
    thread->source = source;
    thread->size = size;
    thread->busy = true;
    pthread_cond_broadcast(&thread->changed);
    pthread_mutex_unlock(&thread->mutex);
}

// Lets the thread finish the transfer in progress, then ends it.
void stop_transfer_thread(transfer_thread* thread) {
    pthread_mutex_lock(&thread->mutex);
    thread->stopping = true;
    pthread_cond_broadcast(&thread->changed);
    pthread_mutex_unlock(&thread->mutex);
    pthread_join(thread->thread, nullptr);
    delete thread;
}

} // namespace

block_reader::block_reader(std::FILE* in) : in_(in) {}

block_reader::~block_reader() {
    if (thread_ != nullptr) {
        stop_transfer_thread(thread_);
    }
}

void block_reader::start(unsigned char* bytes, std::size_t size) {
    if (!thread_tried_) {
        thread_tried_ = true;
        thread_ = start_transfer_thread(in_, nullptr, true);
    }
    // A system that has no thread to spare gets the reads made at once.
    if (thread_ == nullptr) {
        got_ = read_block(in_, bytes, size);
        return;
    }
    hand_over(thread_, bytes, nullptr, size);
}

std::size_t block_reader::finish() {
    return thread_ == nullptr ? got_ : wait_for_transfer(thread_);
}

block_writer::block_writer(std::FILE* out, const write_hook* hook) : out_(out), hook_(hook) {}

block_writer::~block_writer() {
    if (thread_ != nullptr) {
        stop_transfer_thread(thread_);
    }
}

bool block_writer::write(const unsigned char* bytes, std::size_t size) {
    if (!thread_tried_) {
        thread_tried_ = true;
        thread_ = start_transfer_thread(out_, hook_, false);
    }
    if (thread_ == nullptr) {
        return write_at_once(bytes, size);
    }
    failed_ = failed_ || wait_for_transfer(thread_) != handed_size_;
    if (failed_) {
        return false;
    }
    hand_over(thread_, nullptr, bytes, size);
    handed_size_ = size;
    return true;
}

bool block_writer::write_last(const unsigned char* bytes, std::size_t size) {
    if (thread_ != nullptr) {
        failed_ = failed_ || wait_for_transfer(thread_) != handed_size_;
    }
    return write_at_once(bytes, size);
}

} // namespace marvik
