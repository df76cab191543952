#pragma once
// Memory the allocator holds after it was freed, given back to the system.
//
// The C library's allocator returns freed memory to the system only from the
// top of its main heap; what a busy thread's own heap frees in the middle
// stays with the process. A program that runs all day under a busy feed
// (events built and dropped on many threads) then grows by what was freed,
// not by what it holds: the keeper gives it back every so often.
//
// A thread's heap gives back its free top by itself, once the top is larger
// than the allocator's trim figure, and release_free_memory() cannot give it
// back at all. Left to itself, the allocator raises that figure (and the size
// from which a block is mapped on its own) to the largest mapped block freed
// so far: after one passing block of some megabytes, blocks up to its size
// come from the heaps, and every thread's heap keeps up to twice it at its
// top, freed but resident, for the rest of the day. The keeper fixes both
// figures instead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace zz::base {

// Blocks of at least this size are mapped on their own (and unmapped when
// freed); a heap gives back its free top beyond it.
inline constexpr std::size_t kFreeTopKept = std::size_t{1} << 20;

// Gives back the free memory of every heap of the allocator; true when some
// went back.
bool release_free_memory();

// Sets both figures above to `bytes` for the whole process, from now on; true
// when the allocator took them.
bool keep_free_tops_within(std::size_t bytes = kFreeTopKept);

// Keeps the free tops within kFreeTopKept and calls release_free_memory()
// every `period` until destroyed.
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
