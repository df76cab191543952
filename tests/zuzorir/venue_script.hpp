#pragma once
// Helpers of the venue scripts end to end: a command's output, an event's
// payload, the process's standard output while a script runs, and running a
// list of steps through the runner's script mode.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "tools/zz-invoke/script.hpp"

namespace zz::app::test {

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        pclose(f);
    }
    return out;
}

inline nlohmann::json payload_of(const nlohmann::json& line) {
    const auto& p = line["payload"];
    return p.is_string() ? nlohmann::json::parse(p.get<std::string>(), nullptr, false) : p;
}

inline std::string invoke(const char* name, nlohmann::json args) {
    return nlohmann::json{{"invoke", name}, {"args", std::move(args)}}.dump();
}
inline std::string wait_event(const char* event, int timeout_ms = 15000) {
    return nlohmann::json{{"wait", event}, {"timeout_ms", timeout_ms}}.dump();
}
inline std::string sleep_ms(int ms) { return nlohmann::json{{"sleep_ms", ms}}.dump(); }

// Everything the process writes to standard output while it lives.
class StdoutCapture {
public:
    explicit StdoutCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    // The test framework writes a failure's reason to standard output too:
    // when the test has failed by the end of the capture, what it holds is
    // shown, so the reason is never lost in the file.
    std::string finish() {
        std::fflush(stdout);
        const bool was_capturing = saved_ >= 0;
        if (was_capturing) {
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        if (was_capturing && ::testing::Test::HasFailure()) {
            std::printf("--- output captured while the test failed:\n%s\n--- end of captured output\n", s.str().c_str());
            std::fflush(stdout);
        }
        return s.str();
    }
    ~StdoutCapture() { (void)finish(); }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// The script's lines (replies and events, parsed) and its exit code.
struct ScriptRun {
    int rc = 0;
    std::vector<nlohmann::json> lines;
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& l : lines)
            if (l.value("event", "") == name) out.push_back(payload_of(l));
        return out;
    }
    // The texts of an event whose payload is a text.
    std::vector<std::string> texts(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.value("event", "") != name) continue;
            const auto& p = l["payload"];
            if (!p.is_string()) continue;
            auto v = nlohmann::json::parse(p.get<std::string>(), nullptr, false);
            out.push_back(v.is_string() ? v.get<std::string>() : p.get<std::string>());
        }
        return out;
    }
    std::vector<nlohmann::json> replies() const {
        std::vector<nlohmann::json> out;
        for (const auto& l : lines)
            if (l.contains("command")) out.push_back(l);
        return out;
    }
};

// `on_line` sees each line as it comes, while the application still runs.
inline ScriptRun run_steps(commands::Dispatcher& d, const std::vector<std::string>& steps,
                           const std::function<void(const nlohmann::json&)>& on_line = {}) {
    std::string script;
    for (const auto& s : steps) script += s + "\n";
    ScriptRun r;
    std::mutex m;
    std::istringstream in(script);
    r.rc = tools::run_script(in, d, [&](const std::string& line) {
        auto j = nlohmann::json::parse(line);
        if (on_line) on_line(j);
        std::lock_guard l(m);
        r.lines.push_back(std::move(j));
    });
    return r;
}

}  // namespace zz::app::test
