#pragma once
// Files reached below a held folder in one kernel step, so that no ".." or
// symbolic link swapped in between a check and the use can lead out of it,
// and whole-file replacement through a temporary beside the target.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zz::base {

// Owns one descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership (to a DIR stream, say).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens `rel` ("/"-separated, "" for the folder itself) below the folder
// `dir`: the kernel refuses every ".." and symbolic link that would leave it
// (EXDEV) and /proc magic links. An invalid descriptor with errno set on
// failure.
UniqueFd open_beneath(int dir, const std::string& rel, std::uint64_t flags, std::uint64_t mode = 0);

// Makes the first `count` of `parts` exist as folders below `root`, each made
// inside the folder already held (never through a name), and returns the last
// of them (the root itself for 0); the error number on failure.
std::expected<UniqueFd, int> make_folders_beneath(int root, std::span<const std::string> parts, std::size_t count);

// The whole rest of a descriptor; the error number on failure.
std::expected<std::string, int> read_fd(int fd);
// Writes all of `data`; false with the system's description in `err`.
bool write_fd(int fd, std::string_view data, std::string& err);

// "<name>.tmp-<pid>-<16 random hex digits>": a temporary name nobody can guess.
std::string unique_temp_name(const std::string& name);

// Writes `content` to the new file `temp` inside `dir` (never through a link),
// gives it `mode`, flushes it and renames it onto `name` in one step. On
// failure the temporary is removed and the system's description returned.
// `kNewFileMode` gives a new file's usual bits (0666 less the umask).
inline constexpr unsigned kNewFileMode = ~0u;
std::expected<void, std::string> replace_beneath(int dir, const std::string& name, std::string_view content,
                                                 const std::string& temp, unsigned mode);

// The real path of a held folder, as the kernel names it.
std::expected<std::string, int> fd_real_path(int fd);

}  // namespace zz::base
