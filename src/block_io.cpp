#include "block_io.hpp"

#include "platform.hpp"
#include "worker_lock.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

namespace marvik {

// One thread that makes the transfers of the reader or the writer that owns it, in the order they
// are handed over, or, before the thread is started or where none can be had, each at once as it
// is handed over: the same transfer function makes them either way, and the owner learns what
// each moved from wait() either way, so a failure takes one path.
//
// The owner keeps at most blocks_per_stage transfers handed over and not yet waited for, each on
// a block of its own: the block is the worker's from hand_over() until the wait() that gives its
// transfer's result, the owner's again after that.  The counts of transfers handed over and made
// order the blocks' bytes between the two threads: what one wrote before it counted a transfer,
// the other sees once it has seen the count.  A side that finds nothing to do spins for a while,
// since the other side's next step is usually a few microseconds away, and only then sleeps on
// the lock; the other side wakes it only when it is asleep, so a stream that keeps both sides busy
// makes no system call to hand its blocks over.
class worker {
public:
    // What the worker does with each transfer handed over: moves size bytes into or out of bytes,
    // and gives how many it moved.
    using transfer = std::size_t (*)(void* context, unsigned char* bytes, std::size_t size);

    // Makes the worker's transfers by calling make(context, ...), at once until a thread is
    // started.  No thread is running: that of the stream before was ended by stop().
    void begin(transfer make, void* context);

    // Starts the thread that makes the transfers handed over from now on.  False where the
    // system gives no thread; the transfers are then made at once, as before.
    bool start_thread();

    // Whether transfers are made on a thread of their own, ahead of their wait().
    [[nodiscard]] bool threaded() const { return threaded_; }

    // Hands a transfer over, with fewer than blocks_per_stage not yet waited for: the thread
    // makes it after those, or it is made now, before this returns.
    void hand_over(unsigned char* bytes, std::size_t size);

    // Waits until the oldest transfer not yet waited for is made, and gives what it moved.
    std::size_t wait();

    // Lets the thread finish the transfer in progress, drops those it has not begun, and ends
    // the thread.
    void stop();

private:
    struct job {
        unsigned char* bytes;
        std::size_t size;
        std::size_t moved;
    };

    // What one side, the owner or the thread, keeps of its waits.
    struct waiting_side {
        // Raised while the side sleeps, so that the other side wakes it after a change.
        std::atomic<bool> sleeps{false};
        // How long the side spins before it sleeps, in pauses: halved after a spin that ended in
        // a sleep, doubled after one that did not, so that a side whose waits are long, or that
        // shares its core with the side it waits for, soon spins hardly at all.  The side's own.
        int spins = 0;
    };

    static void* run(void* self);
    // Spins, then sleeps on the lock, until done() is true.
    template <typename condition> void wait_until(condition done, waiting_side* side);
    // Wakes the other side where it sleeps, after a change of what it waits for.
    void wake(waiting_side* side);

    pthread_t thread_{};
    worker_lock shared_;
    transfer make_ = nullptr;
    void* context_ = nullptr;
    bool threaded_ = false;
    std::size_t waited_ = 0; // transfers whose results the owner has taken
    job jobs_[blocks_per_stage]{};
    // Shared with the thread: each count only grows, and only one side writes it.
    std::atomic<std::size_t> handed_{0}; // by the owner
    std::atomic<std::size_t> made_{0};   // by whoever makes the transfers
    std::atomic<bool> stopping_{false};
    waiting_side thread_side_;
    waiting_side owner_side_;
};

// The longest and the shortest spin before a sleep, in pauses: the longest some tens of
// microseconds, the order of a write of one block into the page cache and of the two wake-ups
// that a sleep costs.
constexpr int most_spins = 2048;
constexpr int fewest_spins = 16;

void worker::begin(transfer make, void* context) {
    make_ = make;
    context_ = context;
    threaded_ = false;
    waited_ = 0;
    handed_.store(0);
    made_.store(0);
    stopping_.store(false);
    thread_side_.spins = most_spins;
    owner_side_.spins = most_spins;
}

bool worker::start_thread() {
    // pthread_create hands everything set so far over to the thread.
    threaded_ = pthread_create(&thread_, nullptr, run, this) == 0;
    return threaded_;
}

template <typename condition> void worker::wait_until(condition done, waiting_side* side) {
    for (int spin = 0; spin < side->spins; ++spin) {
        if (done()) {
            side->spins = side->spins < most_spins / 2 ? 2 * side->spins : most_spins;
            return;
        }
        spin_pause();
    }
    side->spins = side->spins > 2 * fewest_spins ? side->spins / 2 : fewest_spins;
    // The flag is raised before done() is asked again, and the other side changes what done()
    // asks before it looks at the flag (both in the one order of sequentially consistent
    // operations), so either this side sees the change or the other sees the flag; the lock,
    // held from the question to the sleep, keeps the wake from coming between the two.
    lock(&shared_);
    side->sleeps.store(true);
    while (!done()) {
        wait_for_change(&shared_);
    }
    side->sleeps.store(false);
    unlock(&shared_);
}

void worker::wake(waiting_side* side) {
    if (side->sleeps.load()) {
        lock(&shared_);
        tell_change(&shared_);
        unlock(&shared_);
    }
}

void* worker::run(void* self) {
    auto* const thread = static_cast<worker*>(self);
    // Transfers made at once before the thread started are behind it.
    std::size_t next = thread->made_.load();
    while (true) {
        thread->wait_until(
            [thread, next] { return thread->handed_.load() != next || thread->stopping_.load(); },
            &thread->thread_side_);
        if (thread->stopping_.load()) {
            break;
        }
        job& transfer = thread->jobs_[next % blocks_per_stage];
        transfer.moved = thread->make_(thread->context_, transfer.bytes, transfer.size);
        thread->made_.store(++next);
        thread->wake(&thread->owner_side_);
    }
    return nullptr;
}

void worker::hand_over(unsigned char* bytes, std::size_t size) {
    const std::size_t handed = handed_.load();
    job& transfer = jobs_[handed % blocks_per_stage];
    transfer.bytes = bytes;
    transfer.size = size;
    if (!threaded_) {
        transfer.moved = make_(context_, bytes, size);
        made_.store(handed + 1);
    }
    handed_.store(handed + 1);
    if (threaded_) {
        wake(&thread_side_);
    }
}

std::size_t worker::wait() {
    wait_until([this] { return made_.load() != waited_; }, &owner_side_);
    return jobs_[waited_++ % blocks_per_stage].moved;
}

void worker::stop() {
    if (!threaded_) {
        return;
    }
    stopping_.store(true);
    // The thread may have gone to sleep just before the flag was raised.
    lock(&shared_);
    tell_change(&shared_);
    unlock(&shared_);
    pthread_join(thread_, nullptr);
    threaded_ = false;
}

namespace {

// The reader's blocks and thread, and the writer's: one reader and one writer exist at a time.
alignas(64) unsigned char input_blocks[blocks_per_stage][carry_room + stream_block_size];
alignas(64) unsigned char output_blocks[blocks_per_stage][stream_block_size + output_overflow];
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

// The start of the input block that the read of the given number fills, behind its carry room.
unsigned char* input_bytes(std::size_t read) {
    return input_blocks[read % blocks_per_stage] + carry_room;
}

// The output block that the write of the given number empties.
unsigned char* output_bytes(std::size_t write) { return output_blocks[write % blocks_per_stage]; }

} // namespace

block_reader::block_reader(std::FILE* in, input_reads reads, long long expected_size)
    : in_(in), reads_(reads), expected_left_(expected_size) {
    claim_blocks(&reader_exists, "reader");
    arm_read_stop(reads);
    read_ahead_thread.begin(read_transfer, this);
}

block_reader::~block_reader() {
    // A read still in progress belongs to a conversion that failed: it is not waited out.
    if (!ended_ && read_ahead_thread.threaded() && handed_ != taken_) {
        stop_reads();
    }
    read_ahead_thread.stop();
    reader_exists = false;
}

std::size_t block_reader::read_transfer(void* reader, unsigned char* bytes, std::size_t size) {
    auto* const self = static_cast<block_reader*>(reader);
    // Reads handed over ahead of the end find it behind them and read nothing, so that no read
    // follows the one that ended the input: a terminal would wait for more.
    if (self->input_done_) {
        return 0;
    }
    bool read_failed = false;
    // Made by one thread at a time, in the order of the file, like input_done_.
    const long long left = self->expected_left_;
    const std::size_t expected =
        left <= 0 ? 0 : static_cast<std::size_t>(std::min(left, static_cast<long long>(size)));
    const std::size_t got =
        read_block(self->in_, bytes, size, self->reads_, expected, &read_failed);
    self->expected_left_ -= static_cast<long long>(got);
    self->input_done_ = got < size;
    // Seen by the owner once it has waited for this read, the last one that reads.
    self->failed_ = read_failed;
    return got;
}

void block_reader::read_ahead(std::size_t reads_pending) {
    while (handed_ - taken_ < reads_pending) {
        read_ahead_thread.hand_over(input_bytes(handed_), stream_block_size);
        ++handed_;
    }
}

input_block block_reader::next() {
    // The block handed out before is given back.  Where a thread reads, every block but the one
    // to hand out now is read into ahead; where none does, the next block is read now, when it
    // is needed, and not before: a read of a pipe ahead of the decoding of what came would keep
    // that from the output while the pipe waits.
    read_ahead(read_ahead_thread.threaded() ? blocks_per_stage : 1);
    const std::size_t size = read_ahead_thread.wait();
    unsigned char* const bytes = input_bytes(taken_);
    ++taken_;
    ended_ = size < stream_block_size;
    // The first block is read from the calling thread, so that a file of one block starts no
    // thread; more may follow a whole one, and from here on the reads are made ahead.  A system
    // that has no thread to spare gets them made at once.
    if (!ended_ && taken_ == 1 && read_ahead_thread.start_thread()) {
        read_ahead(blocks_per_stage - 1);
    }
    return input_block{bytes, size};
}

block_writer::block_writer(int out, const write_hook* hook)
    : out_(out), hook_(hook), filling_(output_bytes(0)) {
    claim_blocks(&writer_exists, "writer");
    write_behind_thread.begin(write_transfer, this);
}

block_writer::~block_writer() {
    write_behind_thread.stop();
    writer_exists = false;
}

std::size_t block_writer::write_transfer(void* writer, unsigned char* bytes, std::size_t size) {
    auto* const self = static_cast<block_writer*>(writer);
    // Nothing is written after a failure, so that the copy ends where it failed.
    if (self->write_failed_.load()) {
        return 0;
    }
    const write_hook* const hook = self->hook_;
    if (hook != nullptr) {
        hook->before_write(hook->context, size);
    }
    const std::size_t put = write_all(self->out_, bytes, size);
    if (hook != nullptr) {
        hook->after_write(hook->context, put);
    }
    if (put != size) {
        self->write_failed_.store(true);
        // The loop may be waiting for input that the failed copy has no use for.
        stop_reads();
    }
    return put;
}

bool block_writer::write_block(std::size_t overflow) {
    // A write that failed is known here, at the block after it, whichever thread made it.
    if (write_failed_.load()) {
        return false;
    }
    unsigned char* const full = filling_;
    // The first whole block starts the thread; a system that has no thread to spare gets the
    // writes made at once.
    if (handed_ == 0) {
        static_cast<void>(write_behind_thread.start_thread());
    }
    write_behind_thread.hand_over(full, stream_block_size);
    ++handed_;
    // The block to fill next is free once the write from it is made.
    if (handed_ - waited_ == blocks_per_stage) {
        static_cast<void>(write_behind_thread.wait());
        ++waited_;
    }
    filling_ = output_bytes(handed_);
    std::memcpy(filling_, full + stream_block_size, overflow);
    return true;
}

bool block_writer::write_last(std::size_t size) {
    if (!write_failed_.load()) {
        // Made at once where no thread writes, so that a file with only a last block starts none.
        write_behind_thread.hand_over(filling_, size);
        ++handed_;
    }
    while (waited_ != handed_) {
        static_cast<void>(write_behind_thread.wait());
        ++waited_;
    }
    return !write_failed_.load();
}

} // namespace marvik
