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

FreeMemoryKeeper::FreeMemoryKeeper(std::chrono::milliseconds period)
    : thread_([this, period](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          for (;;) {
              (void)wake_.wait_for(lock, stop, period, [] { return false; });
              if (stop.stop_requested()) return;
              (void)release_free_memory();
          }
      }) {}

FreeMemoryKeeper::~FreeMemoryKeeper() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace zz::base
