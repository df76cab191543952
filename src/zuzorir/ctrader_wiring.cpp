// The cTrader session: its trade and market managers, the links they reach
// it through, its registration and its end.
#include "zuzorir/ctrader_wiring.hpp"
#include "base/secret_settings.hpp"

#include <chrono>
#include <cstdlib>

#include "account/connect/connection_manager.hpp"
#include "account/connect/ctrader/link.hpp"
#include "account/connect/ctrader/oauth.hpp"
#include "account/connect/ctrader/service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "zuzorir/chart_wiring.hpp"
#include "zuzorir/session_links.hpp"

namespace zz::app {
namespace {

std::mutex g_loop_mutex;
CTraderLoop g_loop;

std::string setting_or(const char* name, std::string fallback) {
    auto v = base::setting(name);
    return v && !v->empty() ? std::move(*v) : std::move(fallback);
}

std::chrono::milliseconds ms_setting(const char* name, std::chrono::milliseconds fallback) {
    const std::string v = setting_or(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n < 0) return fallback;
    return std::chrono::milliseconds(n);
}

// Where the signed-in trader's tokens are kept, sealed: beside the interface state.
std::mutex g_token_file_mutex;
std::filesystem::path g_token_file;

std::filesystem::path token_file() {
    std::lock_guard l(g_token_file_mutex);
    return g_token_file;
}

ctrader::OAuthSettings oauth_settings() {
    ctrader::OAuthSettings o;
    o.token_base = setting_or("ZZ_CTRADER_OAUTH_BASE", "https://openapi.ctrader.com");
    o.account_base = setting_or("ZZ_CTRADER_ACCOUNT_BASE", "https://openapi.ctrader.com");
    o.authorize_url = setting_or("ZZ_CTRADER_AUTHORIZE_URL", o.authorize_url);
    o.client_id = setting_or("ZZ_CTRADER_CLIENT_ID", "");
    o.client_secret = setting_or("ZZ_CTRADER_CLIENT_SECRET", "");
    o.extra_ca_file = setting_or("ZZ_CTRADER_EXTRA_CA_FILE", "");
    o.connect_limit = ms_setting("ZZ_CTRADER_HTTP_CONNECT_LIMIT_MS", o.connect_limit);
    o.total_limit = ms_setting("ZZ_CTRADER_HTTP_TOTAL_LIMIT_MS", o.total_limit);
    o.token_file = token_file();
    return o;
}

// The link's settings: the port, a test-only extra CA file, the default
// application pair, the token refresh and the timings (their usual values unless set).
ctrader::LinkSettings link_settings() {
    ctrader::LinkSettings l;
    l.refresh_tokens = [](const std::string& refresh) { return ctrader::refresh_ctrader_tokens(oauth_settings(), refresh); };
    const std::string port = setting_or("ZZ_CTRADER_PORT", "");
    if (!port.empty()) {
        char* end = nullptr;
        const long n = std::strtol(port.c_str(), &end, 10);
        if (*end == '\0' && n > 0 && n < 65536) l.port = static_cast<std::uint16_t>(n);
    }
    l.extra_ca_file = setting_or("ZZ_CTRADER_EXTRA_CA_FILE", "");
    l.default_client_id = setting_or("ZZ_CTRADER_CLIENT_ID", "");
    l.default_client_secret = setting_or("ZZ_CTRADER_CLIENT_SECRET", "");
    l.connect_limit = ms_setting("ZZ_CTRADER_CONNECT_LIMIT_MS", l.connect_limit);
    l.auth_wait = ms_setting("ZZ_CTRADER_AUTH_WAIT_MS", l.auth_wait);
    l.read_limit = ms_setting("ZZ_CTRADER_READ_LIMIT_MS", l.read_limit);
    l.silence_limit = ms_setting("ZZ_CTRADER_SILENCE_LIMIT_MS", l.silence_limit);
    l.ping_period = ms_setting("ZZ_CTRADER_PING_PERIOD_MS", l.ping_period);
    l.monitor_period = ms_setting("ZZ_CTRADER_MONITOR_PERIOD_MS", l.monitor_period);
    l.retry_delay = ms_setting("ZZ_CTRADER_RETRY_DELAY_MS", l.retry_delay);
    l.sync_poll = ms_setting("ZZ_CTRADER_SYNC_POLL_MS", l.sync_poll);
    return l;
}

class AppCTraderConnector final : public connect::CTraderConnector {
public:
    explicit AppCTraderConnector(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

    std::expected<void, std::string> start(records::CTraderCredentials credentials, AppHandle app,
                                           std::function<void(bool)> global_flag) override {
        auto st = state_.lock();
        if (!st) return std::unexpected(std::string("Application state not available"));
        // No token given: the account of the trader who signed in through the browser.
        if (credentials.access_token.empty()) {
            const auto file = token_file();
            auto kept = file.empty() ? std::nullopt : ctrader::load_signed_in_tokens(file);
            if (!kept) return std::unexpected(std::string("Sign in to cTrader first"));
            credentials.access_token = std::move(kept->access_token);
            if (kept->refresh_token) credentials.refresh_token = std::move(kept->refresh_token);
        }
        auto tm = trademanager::TradeManager::create();
        tm->set_provider("ctrader");
        // The session's links: this service once made, its trade manager, the
        // chart loaders and the back-tests.
        auto links = make_session_links(state_);
        bind_trade_manager(links, tm);
        market::MarketServices services;
        std::shared_ptr<engine::EngineHandle> engine;
        {
            auto g = st->lock();
            services.clock = g->market_clock;
            engine = g->engine;
        }
        services.links = market_links(links);
        auto mm = market::MarketManager::create("ctrader", "", services);
        ctrader::Endpoints endpoints;
        endpoints.live = setting_or("ZZ_CTRADER_LIVE_HOST", endpoints.live);
        endpoints.demo = setting_or("ZZ_CTRADER_DEMO_HOST", endpoints.demo);
        auto service = ctrader::CTraderService::create(tm, mm, {}, std::move(endpoints));
        bind_ctrader_link(*links, service, service);
        ctrader::ctrader_set_app_handle(*service, app);
        if (app) tm->set_app_handle(positions_listener(app, mm));
        service->connected_flag.set(std::move(global_flag));
        ctrader::ctrader_reset_flag(*service);
        const std::string account_key = credentials.broker_name.value_or("");
        mm->set_account_identity("ctrader", account_key);
        mm->load_state();
        service->credentials.set(std::move(credentials));
        service->reconnect_enabled.set(true);
        service->terminal_auth_failure.set(false);
        service->reconnecting = false;
        // Strategies trade and read prices through this session from now on.
        attach_strategies(engine, tm, mm);
        {
            std::lock_guard l(mutex_);
            service_ = service;
        }
        st->lock()->ctrader_service = service;
        ctrader::set_global_ctrader_service(service);
        CTraderLoop loop;
        {
            std::lock_guard l(g_loop_mutex);
            loop = g_loop;
        }
        const std::uint64_t account = service->stored_account_id();
        tm->history_manager()->register_history_provider(account, ctrader::make_ctrader_history_provider(service));
        if (loop) loop(service);
        else ctrader::ctrader_start_connection(service, link_settings());
        return {};
    }

    bool active() override {
        auto s = current();
        return s && ctrader::global_ctrader_service() == s;
    }
    std::shared_ptr<trademanager::TradeManager> trade_manager() override {
        auto s = current();
        return s ? s->trade_manager.get() : nullptr;
    }
    std::shared_ptr<market::MarketManager> market_manager() override {
        auto s = current();
        return s ? s->market_manager.get() : nullptr;
    }
    void stop() override {
        std::shared_ptr<ctrader::CTraderService> s;
        {
            std::lock_guard l(mutex_);
            s = std::exchange(service_, nullptr);
        }
        if (!s) return;
        s->reconnect_enabled.set(false);
        ctrader::ctrader_abort_tasks(*s);
        s->authenticated = false;
        s->app_authenticated = false;
        s->symbols_received = false;
        // The writer ends once the queue closes.
        std::shared_ptr<ctrader::OutboundQueue> queue;
        {
            std::lock_guard l(s->outbound_sender.mutex);
            queue = std::exchange(s->outbound_sender.value, nullptr);
        }
        if (queue) queue->close();
        if (ctrader::global_ctrader_service() == s) ctrader::clear_global_ctrader_service();
        if (auto st = state_.lock()) {
            auto g = st->lock();
            if (g->ctrader_service == s) g->ctrader_service.reset();
        }
    }

private:
    std::shared_ptr<ctrader::CTraderService> current() {
        std::lock_guard l(mutex_);
        return service_;
    }

    std::weak_ptr<AppState> state_;
    std::mutex mutex_;
    std::shared_ptr<ctrader::CTraderService> service_;
};

}  // namespace

std::shared_ptr<connect::CTraderConnector> make_ctrader_connector(std::weak_ptr<AppState> state) {
    return std::make_shared<AppCTraderConnector>(std::move(state));
}

bool register_ctrader_commands(commands::Dispatcher& d, const std::filesystem::path& state_folder) {
    {
        std::lock_guard l(g_token_file_mutex);
        g_token_file = state_folder.empty() ? std::filesystem::path() : state_folder / "ctrader_session.sealed";
    }
    return ctrader::register_ctrader_oauth_commands(d, [] { return oauth_settings(); });
}

std::shared_ptr<chart::TrendBarSource> ctrader_trend_bars() {
    auto s = ctrader::global_ctrader_service();
    return s ? s->pending_trendbar_requests : nullptr;
}

std::optional<std::uint64_t> ctrader_service_ping_time() {
    auto s = ctrader::global_ctrader_service();
    if (!s) return std::nullopt;
    return ctrader::ctrader_ping_time(*s);
}

void set_ctrader_loop(CTraderLoop loop) {
    std::lock_guard l(g_loop_mutex);
    g_loop = std::move(loop);
}

}  // namespace zz::app
