#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port) for the history tests:
// each request is answered by the route whose path prefix matches, one
// connection at a time, and every request target is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zz::testing {

struct HttpReply {
    int status = 200;
    std::string body;
};

// The number after "key=" in a request target.
inline std::int64_t query_value(const std::string& target, const std::string& key) {
    const auto at = target.find(key + "=");
    return std::stoll(target.substr(at + key.size() + 1));
}

// A klines page of one-minute bars over [startTime, endTime] of the target,
// `limit` at most; `fields(t)` writes what follows the time in the bar's row.
inline HttpReply kline_page(const std::string& target, const std::function<std::string(std::int64_t)>& fields) {
    const std::int64_t start = query_value(target, "startTime"), end = query_value(target, "endTime");
    const std::int64_t limit = query_value(target, "limit");
    std::string body = "[";
    std::int64_t n = 0;
    for (std::int64_t t = (start + 59'999) / 60'000 * 60'000; t <= end && n < limit; t += 60'000, ++n) {
        if (n) body += ",";
        body += "[" + std::to_string(t) + "," + fields(t) + "]";
    }
    return {200, body + "]"};
}

class LoopbackHttp {
public:
    using Route = std::function<HttpReply(const std::string& target)>;

    // `concurrent`: each connection is answered on a thread of its own, as a
    // real history server answers requests side by side (routes must then
    // be safe to call at once).
    explicit LoopbackHttp(bool concurrent = false) : concurrent_(concurrent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard l(handlers_mutex_);
        for (auto& t : handlers_) t.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void route(std::string prefix, Route r) {
        std::lock_guard l(mutex_);
        routes_[std::move(prefix)] = std::move(r);
    }
    void serve_file(std::string path, std::string body, int status = 200) {
        route(std::move(path), [body = std::move(body), status](const std::string&) { return HttpReply{status, body}; });
    }
    std::vector<std::string> targets() const {
        std::lock_guard l(mutex_);
        return targets_;
    }
    void clear_targets() {
        std::lock_guard l(mutex_);
        targets_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            if (concurrent_) {
                std::lock_guard l(handlers_mutex_);
                handlers_.emplace_back([this, c] { answer(c); });
            } else {
                answer(c);
            }
        }
    }

    void answer(int c) {
        {
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const auto sp1 = req.find(' ');
            const auto sp2 = req.find(' ', sp1 + 1);
            const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            HttpReply reply{404, "not found"};
            {
                std::unique_lock l(mutex_);
                targets_.push_back(target);
                Route r;
                std::size_t best = 0;
                for (const auto& [prefix, route] : routes_) {
                    if (target.starts_with(prefix) && prefix.size() >= best) {
                        best = prefix.size();
                        r = route;
                    }
                }
                l.unlock();
                if (r) reply = r(target);
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
            std::size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = ::write(c, out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    const bool concurrent_;
    std::mutex handlers_mutex_;
    std::vector<std::thread> handlers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace zz::testing
