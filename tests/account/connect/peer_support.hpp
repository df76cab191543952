#pragma once
// Real peers for the link's tests: Debian's python3 running a small server
// script of peers/ on a port it picks, and an event recorder that can be
// waited on.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/event_sink.hpp"

extern char** environ;

namespace zz::connect::test {

// The stock Socket.IO server (npm `socket.io`, installed by scripts/install-deps)
// and a Node to run it.
inline std::string socketio_server_script() {
    return std::string(ZZ_SOURCE_DIR) + "/tests/support/socketio/sio_server.mjs";
}
inline bool socketio_server_ready() {
    const std::string cmd = "cd '" + std::string(ZZ_SOURCE_DIR) +
                            "/tests/support/socketio' && node -e \"require.resolve('socket.io')\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline bool python_has(const std::string& modules) {
    const std::string cmd = "/usr/bin/python3 -c 'import " + modules + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class PythonPeer {
public:
    PythonPeer(const std::string& script, std::vector<std::string> args = {})
        : PythonPeer(std::vector<std::string>{"/usr/bin/python3", "-u",
                                              std::string(ZZ_SOURCE_DIR) + "/tests/account/connect/peers/" + script},
                     std::move(args)) {}
    // Any program: the whole command line before the arguments.
    PythonPeer(std::vector<std::string> command, std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> argv_s = std::move(command);
        for (auto& a : args) argv_s.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_lines(); });
        wait_for([](const nlohmann::json& j) { return j.contains("port"); }, std::chrono::seconds(20));
        std::lock_guard lock(m_);
        for (auto& j : lines_)
            if (j.contains("port")) port_ = j["port"].get<int>();
    }
    ~PythonPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    int port() const { return port_; }

    // Waits until some line satisfies `pred`; false at the time limit.
    bool wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& j : lines_)
                if (pred(j)) return true;
            return eof_;
        });
    }
    // The texts received, in order.
    std::vector<nlohmann::json> texts() const {
        std::lock_guard lock(m_);
        std::vector<nlohmann::json> out;
        for (auto& j : lines_)
            if (j.contains("text")) out.push_back(j);
        return out;
    }
    bool wait_texts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t k = 0;
            for (auto& j : lines_) k += j.contains("text") ? 1 : 0;
            return k >= n;
        });
    }
    std::vector<nlohmann::json> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    void read_lines() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const auto n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t p; (p = buf.find('\n')) != std::string::npos;) {
                auto j = nlohmann::json::parse(buf.substr(0, p), nullptr, false);
                buf.erase(0, p + 1);
                if (j.is_discarded()) continue;
                std::lock_guard lock(m_);
                lines_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        std::lock_guard lock(m_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> lines_;
    bool eof_ = false;
};

// Records events and lets a test wait for one.
class WaitingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(m_);
        events_.push_back({std::string(name), std::move(payload)});
        cv_.notify_all();
    }
    bool wait(const std::string& name, const std::string& payload,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& e : events_)
                if (e.name == name && e.payload == payload) return true;
            return false;
        });
    }
    // Waits until `name` with `payload` has come `n` times.
    bool wait_times(const std::string& name, const std::string& payload, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (auto& e : events_)
                if (e.name == name && e.payload == payload) ++seen;
            return seen >= n;
        });
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<std::string> named(const std::string& name) const {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace zz::connect::test
