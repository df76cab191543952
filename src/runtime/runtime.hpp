#pragma once
#include <cstddef>
#include <functional>

// The program's shared asynchronous runtime: one multi-threaded executor for
// command bodies and background tasks, and a separate pool for blocking work
// (files, SQLite, child processes). Both are created on first use and live
// until the process ends.
namespace zz::runtime {

// Runs `task` on the shared runtime.
void post_task(std::function<void()> task);

// Runs `task` on the blocking pool.
void post_blocking(std::function<void()> task);

// Number of worker threads of the shared runtime.
std::size_t worker_count();

}  // namespace zz::runtime
