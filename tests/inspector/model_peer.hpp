#pragma once
// The loopback chat-completion service of the assistant's tests
// (tests/account/connect/peers/model_peer.py) and the settings that reach it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "account/connect/peer_support.hpp"
#include "inspector/agent.hpp"

namespace zz::inspector::test {

struct ModelPeer {
    std::filesystem::path folder;
    std::unique_ptr<connect::test::PythonPeer> peer;
    std::string ca;

    ModelPeer() {
        char tmpl[] = "/tmp/zz-model-XXXXXX";
        folder = mkdtemp(tmpl);
        if (!connect::test::python_has("aiohttp")) return;
        peer = std::make_unique<connect::test::PythonPeer>("model_peer.py", std::vector<std::string>{folder.string()});
        for (const auto& l : peer->lines())
            if (l.contains("ca")) ca = l["ca"].get<std::string>();
    }
    ~ModelPeer() {
        peer.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    bool up() const { return peer && peer->port() > 0 && !ca.empty(); }
    std::string address() const { return "https://127.0.0.1:" + std::to_string(peer->port()); }
    agent::ModelSettings settings(std::string key = "test-key") const {
        agent::ModelSettings s;
        s.base_address = address();
        s.key = std::move(key);
        s.extra_ca_file = ca;
        s.deadline = std::chrono::seconds(10);
        return s;
    }
    // The request bodies received so far, parsed, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        for (const auto& l : peer->lines())
            if (l.contains("body")) {
                auto j = nlohmann::json::parse(l["body"].get<std::string>());
                j["_auth"] = l["auth"];
                out.push_back(std::move(j));
            }
        return out;
    }
    // The paths of the requests received so far, oldest first.
    std::vector<std::string> requests_paths() const {
        std::vector<std::string> out;
        for (const auto& l : peer->lines())
            if (l.contains("path")) out.push_back(l["path"].get<std::string>());
        return out;
    }
    bool wait_requests(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (requests().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

#define ZZ_NEED_MODEL_PEER(p) \
    if (!(p).up()) GTEST_SKIP() << "python3-aiohttp or openssl missing: no loopback model service"

}  // namespace zz::inspector::test
