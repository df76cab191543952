#pragma once
// The one shared application state of the process, behind the AppState lock.
// Members that have their own lock are shared handles, copied out (a new
// reference, not a new object) by tasks that keep them past the lock. Lock
// order: the AppState lock first, a member's own lock second.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "time_utils/market_clock.hpp"

// Services owned by higher layers; the AppState only holds their handles.
namespace zz::connect {
class WebSocketService;
class WebRequestService;
class TcpService;
class ConnectionManager;
}  // namespace zz::connect
namespace zz::ctrader {
class CTraderService;
}
namespace zz::chart {
class ChartDataLazyLoader;
}
namespace zz::engine {
// The strategy engine behind its two reader-writer locks.
class EngineHandle;
}
namespace zz::executor {
class IndicatorExecutor;
}  // namespace zz::executor
namespace zz::community {
class CommunityManager;
}

namespace zz::app {

template <class T>
struct Locked {
    explicit Locked(T v = T{}) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;

    T get() const {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

// The members, in declared order. Empty handles are services not (yet) created.
struct AppStateMembers {
    std::shared_ptr<Locked<bool>> is_connected = std::make_shared<Locked<bool>>(false);
    std::shared_ptr<connect::WebSocketService> websocket_service;
    std::shared_ptr<connect::WebRequestService> webrequest_service;
    // Chart `instanceId` to its loader.
    std::unordered_map<std::string, std::shared_ptr<chart::ChartDataLazyLoader>> chart_loaders;
    std::shared_ptr<engine::EngineHandle> engine;
    // Compiled and native indicator runs, instances and their caches.
    std::shared_ptr<executor::IndicatorExecutor> indicators;
    std::shared_ptr<Locked<std::string>> current_provider = std::make_shared<Locked<std::string>>("binance");
    std::shared_ptr<connect::TcpService> tcp_service;
    std::shared_ptr<ctrader::CTraderService> ctrader_service;
    std::shared_ptr<connect::ConnectionManager> connection_manager;
    std::shared_ptr<time_utils::MarketClock> market_clock =
        std::make_shared<time_utils::MarketClock>(time_utils::new_market_clock());
    std::shared_ptr<community::CommunityManager> community_manager;
    bool initialized = false;
};

class AppState {
public:
    // Holds the AppState lock for its lifetime; only short work that does not wait.
    class Guard {
    public:
        explicit Guard(AppState& s) : lock_(s.mutex_), data_(&s.data_) {}
        AppStateMembers* operator->() const { return data_; }
        AppStateMembers& operator*() const { return *data_; }

    private:
        std::unique_lock<std::mutex> lock_;
        AppStateMembers* data_;
    };

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    AppStateMembers data_;
};

// A fresh state: not connected, no services or loaders, provider "binance",
// both clocks 0 and no sessions. The application builder fills the engine,
// the connection manager and the community client it builds.
std::shared_ptr<AppState> new_app_state();

// Answer of `get_global_connection_status`.
bool global_connection_status(AppState& state);

}  // namespace zz::app
