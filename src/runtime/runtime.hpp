#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

// The program's shared asynchronous runtime: one multi-threaded executor for
// command bodies and background tasks, and a separate pool for blocking work
// (files, SQLite, child processes). Both are created on first use and live
// until the process ends. Every task posted here (and every coroutine started
// with `spawn`) is counted until it finishes, so that quitting can wait for
// the work in flight (state saves, file writes) before services go.
namespace zz::runtime {

// Runs `task` on the shared runtime.
void post_task(std::function<void()> task);

// Runs `task` on the blocking pool.
void post_blocking(std::function<void()> task);

// Number of worker threads of the shared runtime.
std::size_t worker_count();

// Tasks posted or spawned that have not finished yet.
std::size_t pending_tasks();

// Waits until no task is pending or `bound` has passed; true when none is
// left. Tasks that the pending ones post meanwhile are waited for too.
[[nodiscard]] bool drain(std::chrono::milliseconds bound);

namespace detail {
// The counting behind `pending_tasks`, for the coroutine helpers.
void task_started();
void task_finished();
}  // namespace detail

}  // namespace zz::runtime
