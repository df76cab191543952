/*
 * Hands freed heap memory back to the system through glibc's tuning calls, on request or from a
 * background thread; with another C library the calls do nothing and return false.
 */
#include "base/memory.hpp"

#include <malloc.h>

namespace zz::base {

bool release_free_memory() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

bool keep_free_tops_within(std::size_t bytes) {
#if defined(__GLIBC__)
    // Either figure set by hand turns off the allocator's raising of both.
    const int b = static_cast<int>(bytes);
    return ::mallopt(M_MMAP_THRESHOLD, b) == 1 && ::mallopt(M_TRIM_THRESHOLD, b) == 1;
#else
    (void)bytes;
    return false;
#endif
}

FreeMemoryKeeper::FreeMemoryKeeper(std::chrono::milliseconds period)
    : thread_([this, period](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          for (;;) {
              (void)wake_.wait_for(lock, stop, period, [] { return false; });
              // The predicate is constantly false, so the wait ends only at the period's end or on
              // a stop request, which skips the trim.
              if (stop.stop_requested()) return;
              (void)release_free_memory();
          }
      }) {
    (void)keep_free_tops_within();
}

FreeMemoryKeeper::~FreeMemoryKeeper() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace zz::base
