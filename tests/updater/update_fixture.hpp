#pragma once
// What the updater's tests share: a minisign key made by Debian's minisign, a
// loopback HTTPS update service on Debian's python3 with a certificate made
// for the test, test programs that answer `--version`, and an updater set
// up on a private folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace zz::updater::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// A private temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zz-upd-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A key pair without a password.
class SigningKey {
public:
    SigningKey() {
        const auto cmd = fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", pub().string(), sec().string());
        ok_ = std::system(cmd.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    fs::path pub() const { return dir_.path() / "key.pub"; }
    fs::path sec() const { return dir_.path() / "key.sec"; }
    // The configured form: the Base64 of the public-key file.
    std::string public_key() const { return base::base64_encode(read_text(pub())); }
    // The ".minisig" text of `file`; "Ed" (legacy) or prehashed "ED".
    std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = "test build") const {
        const fs::path sig = dir_.path() / "last.minisig";
        const auto cmd = fmt::format("minisign -S {} -s '{}' -t '{}' -x '{}' -m '{}' >/dev/null 2>&1",
                                     legacy ? "-l" : "", sec().string(), comment, sig.string(), file.string());
        if (std::system(cmd.c_str()) != 0) return {};
        return read_text(sig);
    }

private:
    TempDir dir_;
    bool ok_ = false;
};

// A shell script past `size` bytes: `--version` prints "Zuzorir {version}"
// (exit status `version_status`), anything else writes `version` to `marker`.
inline void write_program(const fs::path& p, const std::string& version, const fs::path& marker,
                          std::size_t size = 1'200'000, int version_status = 0) {
    std::string s = "#!/bin/sh\n";
    s += fmt::format("if [ \"$1\" = --version ]; then echo 'Zuzorir {}'; exit {}; fi\n", version, version_status);
    s += fmt::format("echo '{}' > '{}'\nexit 0\n", version, marker.string());
    while (s.size() + 2 < size) s += "# " + std::string(std::min<std::size_t>(200, size - s.size() - 3), 'x') + "\n";
    s.resize(size, '\n');
    write_text(p, s);
    ::chmod(p.c_str(), 0755);
}

// The loopback HTTPS update service: files of its folder, served by path.
class FeedPeer {
public:
    FeedPeer() {
        const auto cmd = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' "
            "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
            key().string(), cert().string());
        if (std::system(cmd.c_str()) != 0) return;
        fs::create_directories(files());
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args{"/usr/bin/python3", "-u",
                                      std::string(ZZ_SOURCE_DIR) + "/tests/updater/peers/update_feed.py",
                                      files().string(), cert().string(), key().string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_lines(); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return port_ > 0 || eof_; });
    }
    ~FeedPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    FeedPeer(const FeedPeer&) = delete;
    FeedPeer& operator=(const FeedPeer&) = delete;

    int port() const { return port_; }
    fs::path files() const { return dir_.path() / "files"; }
    fs::path cert() const { return dir_.path() / "cert.pem"; }
    fs::path key() const { return dir_.path() / "key.pem"; }
    std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}/{}", port_, path); }

    // Serves `latest.json` offering `version` at `path` with `signature`.
    void offer(const std::string& version, const std::string& path, const std::string& signature) const {
        write_text(files() / "latest.json",
                   nlohmann::json{{"version", version}, {"url", url(path)}, {"signature", base::base64_encode(signature)}}.dump());
    }
    void offer_nothing() const { fs::remove(files() / "latest.json"); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(m_);
        return paths_;
    }

private:
    void read_lines() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t p; (p = buf.find('\n')) != std::string::npos;) {
                auto j = nlohmann::json::parse(buf.substr(0, p), nullptr, false);
                buf.erase(0, p + 1);
                std::lock_guard lock(m_);
                if (j.contains("port")) port_ = j["port"].get<int>();
                if (j.contains("path")) paths_.push_back(j["path"].get<std::string>());
                cv_.notify_all();
            }
        }
        std::lock_guard lock(m_);
        eof_ = true;
        cv_.notify_all();
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
    bool eof_ = false;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> paths_;
};

// An updater on a copied program in a private folder, against a feed.
struct UpdaterBed {
    TempDir dir;
    fs::path exe = dir.path() / "bin" / "zuzorir";
    fs::path updates = dir.path() / "data" / "updates";
    fs::path marker = dir.path() / "marker";
    std::mutex m;
    std::vector<std::pair<fs::path, std::chrono::steady_clock::time_point>> relaunches;

    UpdaterSettings settings(const std::string& feed_url, const std::string& public_key, const fs::path& ca) {
        UpdaterSettings s;
        s.executable = exe;
        s.updates_folder = updates;
        s.own_version = "1.0.2";
        FeedSettings f;
        f.url = feed_url;
        f.public_key = public_key;
        f.extra_ca_file = ca.string();
        f.own_version = "1.0.2";
        f.stall_timeout = std::chrono::seconds(2);
        s.feed = [f] { return make_https_feed(f); };
        s.relaunch = [this](const fs::path& p) {
            std::lock_guard lock(m);
            relaunches.emplace_back(p, std::chrono::steady_clock::now());
        };
        return s;
    }
    std::size_t relaunch_count() {
        std::lock_guard lock(m);
        return relaunches.size();
    }
};

// One signing key and one loopback HTTPS feed for all the cases of a suite;
// the suite is skipped where minisign is missing.
class FeedSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_minisign()) return;
        key_ = new SigningKey;
        peer_ = new FeedPeer;
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete key_;
        peer_ = nullptr;
        key_ = nullptr;
    }
    void SetUp() override {
        if (!peer_) GTEST_SKIP() << "minisign is not installed";
        ASSERT_GT(peer_->port(), 0) << "the loopback feed did not start";
    }

    static inline SigningKey* key_ = nullptr;
    static inline FeedPeer* peer_ = nullptr;
};

}  // namespace zz::updater::test
