#pragma once
// The bytes a binary holds through operator new, counted: the live total and
// its highest point since the last reset. Replaces the global operator new
// and delete, so it is included by one source file of a binary only, and
// that binary should run nothing else meanwhile. What libraries allocate
// with malloc directly is not seen.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zz::testing::heap {

namespace detail {
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void* take(std::size_t n, std::size_t align) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) p = std::malloc(n ? n : 1);
    else if (posix_memalign(&p, align, n ? n : 1) != 0) p = nullptr;
    if (!p) throw std::bad_alloc();
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
    return p;
}
inline void give(void* p) noexcept {
    if (!p) return;
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace detail

// Bytes live now.
inline std::int64_t live() { return detail::live.load(); }
// The most bytes live at once since the last reset_peak().
inline std::int64_t peak() { return detail::peak.load(); }
inline void reset_peak() { detail::peak.store(detail::live.load()); }

}  // namespace zz::testing::heap

void* operator new(std::size_t n) { return zz::testing::heap::detail::take(n, 0); }
void* operator new[](std::size_t n) { return zz::testing::heap::detail::take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return zz::testing::heap::detail::take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return zz::testing::heap::detail::take(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return zz::testing::heap::detail::take(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return zz::testing::heap::detail::take(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { zz::testing::heap::detail::give(p); }
void operator delete[](void* p) noexcept { zz::testing::heap::detail::give(p); }
void operator delete(void* p, std::size_t) noexcept { zz::testing::heap::detail::give(p); }
void operator delete[](void* p, std::size_t) noexcept { zz::testing::heap::detail::give(p); }
void operator delete(void* p, std::align_val_t) noexcept { zz::testing::heap::detail::give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { zz::testing::heap::detail::give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { zz::testing::heap::detail::give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { zz::testing::heap::detail::give(p); }
