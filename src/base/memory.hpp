#pragma once
// Memory the allocator holds after it was freed, given back to the system.
//
// The C library's allocator returns freed memory to the system only from the
// top of its main heap; what a busy thread's own heap frees in the middle
// stays with the process. A program that runs all day under a busy feed
// (events built and dropped on many threads) then grows by what was freed,
// not by what it holds: the keeper gives it back every so often.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zz::base {

// Gives back the free memory of every heap of the allocator; true when some
// went back.
bool release_free_memory();

// A thread that calls release_free_memory() every `period` until destroyed.
class FreeMemoryKeeper {
public:
    explicit FreeMemoryKeeper(std::chrono::milliseconds period);
    ~FreeMemoryKeeper();
    FreeMemoryKeeper(const FreeMemoryKeeper&) = delete;
    FreeMemoryKeeper& operator=(const FreeMemoryKeeper&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace zz::base
