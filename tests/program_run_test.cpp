// What the program's tests take from their support without seeing it: a child starts as a user's
// shell starts it, whatever the test process does with signals, and the streams the test reads or
// drops behave as pipes do.  The child is the system's shell, so that no fault of marvik's shows.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using marvik_test::program_result;
using marvik_test::program_run;
using marvik_test::run_program;
using marvik_test::run_setup;
using marvik_test::scratch_folder;
using marvik_test::stream_target;

// For its lifetime the test process ignores SIGPIPE and blocks SIGTERM, as a test runner might;
// a child that kept either would not start as a shell starts it.
class unusual_signals {
public:
    unusual_signals() {
        previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &previous_mask_);
    }
    unusual_signals(const unusual_signals&) = delete;
    unusual_signals& operator=(const unusual_signals&) = delete;
    ~unusual_signals() {
        sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
        std::signal(SIGPIPE, previous_pipe_);
    }

private:
    void (*previous_pipe_)(int) = SIG_DFL;
    sigset_t previous_mask_{};
};

program_result shell(const std::string& script, run_setup setup = {}) {
    scratch_folder scratch;
    setup.program = "/bin/sh";
    return run_program({"-c", script}, scratch.path(), setup);
}

TEST(ProgramRun, ChildStartsWithDefaultSignalsNoneBlockedAndItsLimits) {
    const unusual_signals test_signals;
    const program_result status = shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
    EXPECT_EQ(status.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(status.exit_status, 0);

    const program_result terminated = shell("kill -TERM $$; exit 3");
    EXPECT_EQ(terminated.end_signal, SIGTERM);

    EXPECT_EQ(shell("ulimit -s", {.stack_limit = 1 << 20}).out, "1024\n");
}

TEST(ProgramRun, WritesToAPipeWhoseReaderIsGoneRaiseSigpipe) {
    const unusual_signals test_signals;
    const program_result gone = shell("echo lost; exit 3", {.out = stream_target::reader_gone});
    EXPECT_EQ(gone.end_signal, SIGPIPE);
    EXPECT_EQ(gone.exit_status, -1);

    // The writer never stops by itself; only the reader's leaving ends it.
    const program_result stopped = shell("while printf abcdef; do :; done; exit 3",
                                         {.out = stream_target::reader_stops, .reader_bytes = 3});
    EXPECT_EQ(stopped.out, "abc");
    EXPECT_EQ(stopped.end_signal, SIGPIPE);

    const program_result on_error = shell("echo kept; while printf x >&2; do :; done; exit 3",
                                          {.err = stream_target::reader_stops, .reader_bytes = 5});
    EXPECT_EQ(on_error.out, "kept\n");
    EXPECT_EQ(on_error.err, "xxxxx");
    EXPECT_EQ(on_error.end_signal, SIGPIPE);
}

TEST(ProgramRun, PipedInputEndsInFinishAndOutputIsReadOnTheWay) {
    scratch_folder scratch;
    program_run piped({"-c", "echo ready; cat; echo done; echo note >&2"}, scratch.path(),
                      {.in = stream_target::pipe,
                       .out = stream_target::pipe,
                       .err = stream_target::pipe,
                       .program = "/bin/sh"});
    EXPECT_EQ(piped.read_line(10000), "ready\n");
    const program_result result = piped.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "ready\ndone\n");
    EXPECT_EQ(result.err, "note\n");
}

} // namespace
