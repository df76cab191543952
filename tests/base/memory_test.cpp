// Memory freed on a busy thread goes back to the system only when asked.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.hpp"

namespace zz::base {
namespace {

// The process's resident memory in kB.
[[maybe_unused]] long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(FreeMemory, WhatAThreadFreedGoesBackWhenReleased) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizer's allocator (or a C library other than glibc) keeps its own free memory";
#else
    // 96 MB in small blocks on a thread of its own (its own heap), every
    // 1,000th kept so the heap's top stays in use, the rest freed.
    std::vector<char*> kept;
    const long before = resident_kb();
    std::thread([&] {
        std::vector<char*> blocks;
        blocks.reserve(1'000'000);
        for (int i = 0; i < 1'000'000; ++i) {
            auto* b = new char[96];
            b[0] = static_cast<char>(i);
            blocks.push_back(b);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i % 1000 == 999) kept.push_back(blocks[i]);
            else delete[] blocks[i];
        }
    }).join();
    const long freed = resident_kb();
    ASSERT_GT(freed - before, 64 * 1024) << "the freed blocks were handed back before they were released: "
                                         << before << " kB -> " << freed << " kB";
    EXPECT_TRUE(release_free_memory());
    const long released = resident_kb();
    EXPECT_LT(released - before, 16 * 1024) << "resident " << before << " kB, " << freed << " kB with the freed blocks, "
                                            << released << " kB after they were released";
    for (auto* b : kept) delete[] b;
#endif
}

// What the allocator's heaps hold from the system, blocks mapped on their own
// aside: freed memory a heap keeps counts, what it gave back does not.
[[maybe_unused]] long long heap_bytes() {
#if defined(__GLIBC__)
    return static_cast<long long>(::mallinfo2().arena);
#else
    return 0;
#endif
}

TEST(FreeMemory, AThreadsHeapKeepsNoPassingBlockOnceABiggerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizer's allocator (or a C library other than glibc) keeps its own free memory";
#else
    FreeMemoryKeeper keeper(std::chrono::hours(24));
    const auto pass = [](std::size_t bytes) {
        auto* b = new char[bytes];
        std::memset(b, 1, bytes);
        asm volatile("" : : "r"(b) : "memory");  // the block is made and written, not left out
        delete[] b;
    };
    // A big block through the main thread, as a long chart history or a
    // back-test's page passes: mapped on its own, and unmapped when freed.
    constexpr std::size_t kBig = std::size_t{24} << 20;
    pass(kBig);
    // Then blocks below its size, each on a thread of its own (so in another
    // heap than the main one), freed before the thread ends.
    for (const std::size_t bytes : {std::size_t{2} << 20, std::size_t{16} << 20}) {
        const long long before = heap_bytes();
        std::thread([&] { pass(bytes); }).join();
        (void)release_free_memory();
        const long long held = heap_bytes() - before;
        // A heap's first room and the rounding of its top to pages aside, at
        // most the top a heap keeps.
        const long long most = static_cast<long long>(kFreeTopKept) + (256 << 10);
        EXPECT_LE(held, most) << "after a block of " << (bytes >> 10) << " kB was freed on a thread, the heaps hold "
                              << held << " bytes more than before (" << before << " -> " << heap_bytes() << ")";
    }
#endif
}

TEST(FreeMemory, TheKeeperDoesNotHoldUpItsEnd) {
    // A period far longer than the test's time limit: the keeper's end must
    // not wait for its next round.
    FreeMemoryKeeper keeper(std::chrono::hours(24));
}

}  // namespace
}  // namespace zz::base
