/*
 * Maps a provider name to a venue kind and builds its handler through one process-wide factory
 * guarded by a mutex, with a passive handler as the fallback.
 */
#include "account/providers/provider_handler.hpp"

#include <mutex>

#include <fmt/format.h>

namespace zz::providers {
namespace {

class PassiveHandler final : public ProviderHandler {
public:
    explicit PassiveHandler(std::string_view kind) : kind_(kind) {}
    std::string name() const override { return kind_; }
    std::expected<std::string, std::string> build_auth(const std::string&, const std::string&) override {
        return std::unexpected(fmt::format("No {} handler available", kind_));
    }

private:
    std::string kind_;
};

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}

// Created on first use, so it is ready however early a factory is installed. Hold `factory_mutex`
// around each access.
HandlerFactory& factory() {
    static HandlerFactory f;
    return f;
}

}  // namespace

std::string_view provider_kind(std::string_view name) {
    if (name == "vizovud") return "vizovud";
    if (name == "bybit") return "bybit";
    if (name == "fxcm") return "fxcm";
    return "binance";
}

void install_handler_factory(HandlerFactory f) {
    std::lock_guard lock(factory_mutex());
    factory() = std::move(f);
}

std::unique_ptr<ProviderHandler> create_provider_handler(std::string_view provider_name) {
    const auto kind = provider_kind(provider_name);
    HandlerFactory f;
    {
        // The factory is copied under the lock and called after it is released, so it may itself
        // install or create handlers without deadlock.
        std::lock_guard lock(factory_mutex());
        f = factory();
    }
    if (f)
        if (auto h = f(kind)) return h;
    // Also reached when the installed factory returns null, so callers always get a handler.
    return std::make_unique<PassiveHandler>(kind);
}

}  // namespace zz::providers
