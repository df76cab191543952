#pragma once
// Whole-file replacement that a crash cannot leave half written, and one lock
// per file path so that writers of one file take turns.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zz::storage {

// The system's description of an error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Writes `content` to a temporary file in the folder of `target` (`temp` when
// given, else a private name beside it), flushes it to disk and renames it onto
// `target` in one step. The folder must exist. On failure `target` is as it was
// and the temporary file is removed; the error text is the system's description.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content,
                                                       const std::filesystem::path* temp = nullptr);

// The lock of one file path (compared after making it absolute and normal).
// Hold it across a read-modify-write of that file.
std::mutex& path_mutex(const std::filesystem::path& path);

// Reads a whole file; the error text is the system's description, and the
// error number goes to `error_number` when given.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        int* error_number = nullptr);

bool is_valid_utf8(std::string_view text);

}  // namespace zz::storage
