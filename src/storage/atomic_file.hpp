#pragma once
// The shared file helpers under their storage names.
#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace zz::storage {

using base::os_error_text;
using base::read_whole_file;
using base::write_file_atomically;

// The process-wide lock of one file path.
inline std::mutex& path_mutex(const std::filesystem::path& path) { return base::path_lock(path); }

inline bool is_valid_utf8(std::string_view text) { return base::utf8::valid(text); }

}  // namespace zz::storage
