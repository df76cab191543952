// Private folders for compiler runs: created with mkdtemp (mode 0700) so no
// other user can plant or read files in them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

namespace zz::rustengine {

// Creates `parent` when missing, then a fresh folder `parent/<prefix>XXXXXX`.
std::expected<std::filesystem::path, std::string> make_private_dir(
    const std::filesystem::path& parent, std::string_view prefix);

// Removes a folder and everything in it when it goes out of scope, unless
// released; a failure to remove is ignored.
class ScopedDir {
 public:
  explicit ScopedDir(std::filesystem::path p) : path_(std::move(p)) {}
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  ~ScopedDir() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; the text is the system's error on failure.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& p);

// Decodes leniently: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in);

// Writes a whole file; the text is the system's error on failure.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& p,
                                                  std::string_view bytes);

}  // namespace zz::rustengine
