/*
 * SideCaller runs commands on its own thread: post() queues a job, the worker passes it to
 * tools::call, and the parsed reply is kept for replies(). One mutex guards both the queue and the
 * replies. write_strategy_file turns WAT text into wasm, wraps it with strategy metadata, seals it
 * and writes the file.
 */
#pragma once
// Pieces of the scripted application tests: a caller that answers events
// with commands off the script's event thread, in arrival order (as a page
// does), and a compiled strategy file written into the workspace.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsl/rustengine/container_keys.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "tools/zz-invoke/script.hpp"

namespace zz::app {

class SideCaller {
public:
    SideCaller(commands::Dispatcher& d, AppHandle sink) : d_(d), sink_(std::move(sink)) {
        worker_ = std::jthread([this](std::stop_token stop) {
            for (;;) {
                std::pair<std::string, nlohmann::json> job;
                {
                    std::unique_lock l(m_);
                    // Wakes for a job or a stop request. After a stop, jobs still queued are run
                    // first, and the thread ends once the queue is empty.
                    cv_.wait(l, stop, [&] { return !jobs_.empty(); });
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Called without the lock, so an event handler can post() while a command is
                // running.
                auto r = tools::call(d_, job.first, job.second, sink_);
                std::lock_guard l(m_);
                // A call with no reply is recorded as null, so replies keep the order of the jobs.
                replies_.push_back({job.first, r ? nlohmann::json::parse(r->json) : nlohmann::json()});
            }
        });
    }
    void post(std::string name, nlohmann::json args) {
        std::lock_guard l(m_);
        jobs_.emplace_back(std::move(name), std::move(args));
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, nlohmann::json>> replies() {
        std::lock_guard l(m_);
        return replies_;
    }

private:
    commands::Dispatcher& d_;
    AppHandle sink_;
    std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<std::pair<std::string, nlohmann::json>> jobs_;
    std::vector<std::pair<std::string, nlohmann::json>> replies_;
    // Declared last so that it is destroyed first: its destructor requests a stop and joins while
    // the mutex, queue and dispatcher reference are still usable.
    std::jthread worker_;
};

// Seals the module of `wat` as a strategy named `name` at `path`.
inline void write_strategy_file(const std::filesystem::path& path, std::string_view wat, const std::string& name) {
    auto wasm = wasm::test::wat(wat);
    ASSERT_TRUE(wasm) << wasm.error();
    records::TbcBytecode bc;
    bc.wasm_bytes = *wasm;
    records::StrategyMetadata meta;
    meta.name = name;
    bc.metadata = records::module_metadata::Strategy{meta};
    auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
    ASSERT_TRUE(sealed) << sealed.error();
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(rustengine::write_tbc_file(path, *sealed));
}

}  // namespace zz::app
