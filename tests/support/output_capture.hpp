#pragma once
// Captures what the process writes to standard error (and standard output)
// while a test reads its log back. The test framework writes a failure's
// reason to standard output: when the capture ends with the test failed,
// however it ends (an assertion's early return included), what it holds is
// written out, so a failing test always says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zz::testing {

class OutputCapture {
public:
    enum class Streams { both, error_only };
    explicit OutputCapture(Streams streams = Streams::both) : stdout_too_(streams == Streams::both) { start(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture() {
        (void)take();
        // Everything captured, also what the test took and read itself: a
        // failure's reason may be in it.
        if (::testing::Test::HasFailure() && !seen_.empty()) {
            std::fputs("--- output captured while the test failed:\n", stdout);
            std::fputs(seen_.c_str(), stdout);
            std::fputs("--- end of captured output\n", stdout);
            std::fflush(stdout);
        }
    }

    // Ends the capture: what standard output, then standard error, received.
    std::string take() {
        if (!active_) return {};
        active_ = false;
        std::fflush(stdout);
        std::fflush(stderr);
        std::string out = stdout_too_ ? ::testing::internal::GetCapturedStdout() : std::string();
        out += ::testing::internal::GetCapturedStderr();
        seen_ += out;
        return out;
    }
    // What was written so far, the capture going on.
    std::string take_so_far() {
        std::string out = take();
        held_ += out;
        start();
        return out;
    }
    // Everything captured since the start, the capture ended.
    std::string take_all() {
        std::string out = held_ + take();
        held_.clear();
        return out;
    }

private:
    void start() {
        std::fflush(stdout);
        std::fflush(stderr);
        if (stdout_too_) ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        active_ = true;
    }
    bool stdout_too_;
    bool active_ = false;
    std::string held_;
    std::string seen_;
};

}  // namespace zz::testing
