#include "block_writer.hpp"

#include <cerrno>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace marvik {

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

bool block_writer::write_at_once(const unsigned char* bytes, std::size_t size) {
    failed_ = failed_ || !write_all(out_, bytes, size);
    return !failed_;
}

#if defined(_WIN32)

// The Windows program starts no thread: each write is made at once.
block_writer::block_writer(std::FILE* out) : out_(out) {}

block_writer::~block_writer() = default;

bool block_writer::write(const unsigned char* bytes, std::size_t size) {
    return write_at_once(bytes, size);
}

bool block_writer::write_last(const unsigned char* bytes, std::size_t size) {
    return write_at_once(bytes, size);
}

#else

// What the thread and the decoding loop share, under the mutex: the block to write, if any, and
// whether a write failed.
struct writer_thread {
    std::FILE* out = nullptr;
    pthread_t thread{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    const unsigned char* bytes = nullptr; // the block handed over and not yet written
    std::size_t size = 0;
    bool failed = false;
    bool stopping = false;
};

namespace {

void* write_blocks(void* shared) {
    auto* worker = static_cast<writer_thread*>(shared);
    pthread_mutex_lock(&worker->mutex);
    while (true) {
        while (worker->bytes == nullptr && !worker->stopping) {
            pthread_cond_wait(&worker->changed, &worker->mutex);
        }
        if (worker->bytes == nullptr) {
            break; // stopping, with nothing left to write
        }
        const unsigned char* bytes = worker->bytes;
        const std::size_t size = worker->size;
        pthread_mutex_unlock(&worker->mutex);
        const bool written = write_all(worker->out, bytes, size);
        pthread_mutex_lock(&worker->mutex);
        worker->failed = worker->failed || !written;
        worker->bytes = nullptr;
        pthread_cond_broadcast(&worker->changed);
    }
    pthread_mutex_unlock(&worker->mutex);
    return nullptr;
}

// A thread that writes to out, or null where the system gives none.
writer_thread* start_writer_thread(std::FILE* out) {
    auto* thread = new (std::nothrow) writer_thread;
    if (thread == nullptr) {
        return nullptr;
    }
    thread->out = out;
    if (pthread_create(&thread->thread, nullptr, write_blocks, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// Waits until the thread has written the block handed to it, and says whether any write failed.
bool wait_until_written(writer_thread* thread) {
    pthread_mutex_lock(&thread->mutex);
    while (thread->bytes != nullptr) {
        pthread_cond_wait(&thread->changed, &thread->mutex);
    }
    const bool failed = thread->failed;
    pthread_mutex_unlock(&thread->mutex);
    return failed;
}

} // namespace

block_writer::block_writer(std::FILE* out) : out_(out) {}

block_writer::~block_writer() {
    if (thread_ == nullptr) {
        return;
    }
    pthread_mutex_lock(&thread_->mutex);
    thread_->stopping = true;
    pthread_cond_broadcast(&thread_->changed);
    pthread_mutex_unlock(&thread_->mutex);
    pthread_join(thread_->thread, nullptr);
    delete thread_;
}

bool block_writer::write(const unsigned char* bytes, std::size_t size) {
    if (!thread_tried_) {
        thread_tried_ = true;
        thread_ = start_writer_thread(out_);
    }
    // A system that has no thread to spare gets the writes made at once.
    if (thread_ == nullptr) {
        return write_at_once(bytes, size);
    }
    if (wait_until_written(thread_)) {
        return false;
    }
    // Only this thread hands over blocks, so the thread is still idle.
    pthread_mutex_lock(&thread_->mutex);
    thread_->bytes = bytes;
    thread_->size = size;
    pthread_cond_broadcast(&thread_->changed);
    pthread_mutex_unlock(&thread_->mutex);
    return true;
}

bool block_writer::write_last(const unsigned char* bytes, std::size_t size) {
    if (thread_ != nullptr && wait_until_written(thread_)) {
        failed_ = true;
    }
    return write_at_once(bytes, size);
}

#endif

} // namespace marvik
