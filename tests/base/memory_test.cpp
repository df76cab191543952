// Memory freed on a busy thread goes back to the system only when asked.
#include <gtest/gtest.h>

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

TEST(FreeMemory, TheKeeperDoesNotHoldUpItsEnd) {
    // A period far longer than the test's time limit: the keeper's end must
    // not wait for its next round.
    FreeMemoryKeeper keeper(std::chrono::hours(24));
}

}  // namespace
}  // namespace zz::base
