#pragma once
// Whole-file replacement that a crash cannot leave half written, and one lock
// per file path for the whole process, so that every writer of one file takes
// turns whichever route it comes by.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zz::base {

// The lock of one file path. Paths that name the same file (relative or
// absolute, through linked folders, with "." or "..") share one lock. Hold it
// across a read-modify-write of the file and around `write_file_atomically`.
// The reference stays valid for the life of the process.
std::mutex& path_lock(const std::filesystem::path& path);

// Writes `content` to a temporary file of an unpredictable name beside
// `target` (created exclusively, never through a link), flushes it to disk and
// renames it onto `target` in one step, then flushes the folder. The folder
// must exist. On failure `target` is as it was and the temporary file is
// removed; the error text is the system's description. Takes no lock: see
// `path_lock`; writers in other processes are safe as each has its own name.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     std::string_view content);

// How a write is made: the new file's permission bits (before the umask), and
// where the error number of a failure goes.
struct AtomicWrite {
    unsigned mode = 0666;
    int* error_number = nullptr;
};

[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     std::string_view content,
                                                                     const AtomicWrite& how);

// The same with the content written by `fill` into the temporary file's
// descriptor, for content too long to hold whole: `fill` returns 0, or the
// error number of what failed (the write then fails with it, `target` as it
// was).
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     const std::function<int(int fd)>& fill,
                                                                     const AtomicWrite& how = {});

// `write_file_atomically` under `path_lock(target)`.
[[nodiscard]] std::expected<void, std::string> write_file_locked(const std::filesystem::path& target,
                                                                 std::string_view content);

// Removes the temporary files that writes of `target` left beside it when
// their process was killed ("<name>.tmp-<pid>-<random>" of a process that no
// longer runs); those of running processes are writes in progress. Returns
// how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Renames a file that cannot be used to its name plus ".bad-<unix seconds>"
// (and "-<n>" when that is taken), so that no default written in its place
// replaces it; the new name, or the system's description of the failure.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& file);

// Reads a whole file; the error text is the system's description, and the
// error number goes to `error_number` when given.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      int* error_number = nullptr);

}  // namespace zz::base
