/*
 * Replaces a file's content so that its name leads to the old text or the complete new one, reads
 * whole files and checks text as UTF-8. A write fills a temporary file, flushes it and renames it
 * over the target; failures come back as text built from the errno value. The write takes no lock
 * itself, so callers that read, change and rewrite a file hold the path's mutex around the whole
 * sequence.
 */
#include "storage/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace zz::storage {
namespace fs = std::filesystem;

// The returned pointer is used because this form of strerror_r may answer with a fixed text and
// leave buf untouched. Error 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
    char buf[256];
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A write may take only part of the bytes, so the rest is offered again. On false, errno still
// holds the cause.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Stays in the target's folder because a rename cannot cross file systems. The process id and
// counter keep concurrent writers apart, as in "a.csv.tmp-812-0".
fs::path private_temp_name(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    fs::path tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return tmp;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view content,
                                                       const fs::path* temp) {
    const fs::path tmp = temp != nullptr ? *temp : private_temp_name(target);
    const auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    };
    {
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (f.fd < 0) return std::unexpected(os_error_text(errno));
        // Flushed before the rename, or a crash could leave the target's name on data that never
        // reached the disk.
        if (!write_all(f.fd, content) || ::fsync(f.fd) != 0) return fail(errno);
        int fd = f.fd;
        // Ownership is dropped first so the destructor cannot close the same number twice; the
        // explicit close lets a late write error be reported.
        f.fd = -1;
        if (::close(fd) != 0) return fail(errno);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    // Make the rename itself durable; a failure here leaves a whole file either way.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

std::mutex& path_mutex(const fs::path& path) {
    static std::mutex registry_mutex;
    // One entry per distinct cache or state file the process touches; never freed,
    // so a reference stays valid.
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    // "/d/x/../a.csv" and "/d/a.csv" share one mutex; the match is by text, so links are not
    // resolved.
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path, int* error_number) {
    const auto fail = [&](int err) -> std::expected<std::string, std::string> {
        if (error_number != nullptr) *error_number = err;
        return std::unexpected(os_error_text(err));
    };
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno);
    // Opening a folder read-only succeeds, so it is refused here.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string out;
    // The size is only a hint; the loop reads until end of file.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong forms, and 80 to BF cannot start a character.
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            // ED A0 80 would encode the surrogate U+D800.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else return false;
        // The last continuation byte sits at i + need: E2 82 alone gives 0 + 2 >= 2 and is refused
        // as cut short.
        if (i + need >= n) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            unsigned char b = p[i + k];
            // Only the second byte has the narrowed range.
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) return false;
        }
        i += need + 1;
    }
    return true;
}

}  // namespace zz::storage
