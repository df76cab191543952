// Sign-in, the session check, sign-out, the presence pulse, the device list
// and demo trading accounts.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "account/connect/web_request.hpp"
#include "base/log.hpp"
#include "community/community.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"

namespace zz::community {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string hex(const unsigned char* d, std::size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
    return s;
}

std::string sha256_text(std::string_view text) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
    return hex(d, n);
}

std::uint64_t unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string status_text(unsigned status) {
    return fmt::format("{} {}", status, connect::reason_phrase(status));
}

void out_line(const std::string& line) { base::log::out("{}", line); }

}  // namespace

struct PulseControl {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
};

// ---- pulse ----------------------------------------------------------------

std::string pulse_body(std::string_view token) {
    json body = {{"device_id", get_device_id()},
                 {"device_name", get_device_name()},
                 {"is_mobile", false},
                 {"token", std::string(token)}};
    return records::json::write_json_value(body);
}

namespace {

void pulse_task(std::shared_ptr<CommunityManager> m, std::shared_ptr<PulseControl> ctl) {
    const auto stopped = [ctl] {
        std::lock_guard lock(ctl->mutex);
        return ctl->stop;
    };
    while (!stopped() && !m->stopping.load()) {
        std::optional<std::string> token;
        bool logged_in = false;
        {
            std::lock_guard lock(m->session_mutex);
            logged_in = m->session.is_logged_in;
            token = m->session.token;
        }
        if (logged_in && token) {
            // The answer is not read: presence only.
            (void)m->request(m->settings.sync_base_address + "/pulse", "POST",
                             {{"Content-Type", "application/json"}}, pulse_body(*token), stopped);
        }
        std::unique_lock lock(ctl->mutex);
        ctl->cv.wait_for(lock, m->settings.pulse_interval, [&] { return ctl->stop || m->stopping.load(); });
    }
}

}  // namespace

void start_pulse_loop(const std::shared_ptr<CommunityManager>& m) {
    // One section: two overlapping starts leave exactly one pulse.
    std::lock_guard lock(m->pulse_mutex);
    if (auto old = std::exchange(m->pulse_handle, nullptr)) {
        out_line("🛑 [PULSE] Background loop stopped.");
        std::lock_guard l(old->mutex);
        old->stop = true;
        old->cv.notify_all();
    }
    if (m->stopping.load()) return;
    auto ctl = std::make_shared<PulseControl>();
    m->pulse_handle = ctl;
    // Its own thread, counted as work in flight, so that quitting waits for it.
    runtime::detail::task_started();
    std::thread([m, ctl] {
        pulse_task(m, ctl);
        runtime::detail::task_finished();
    }).detach();
}

void stop_pulse_loop(CommunityManager& m) {
    std::lock_guard lock(m.pulse_mutex);
    auto old = std::exchange(m.pulse_handle, nullptr);
    if (!old) return;
    out_line("🛑 [PULSE] Background loop stopped.");
    std::lock_guard l(old->mutex);
    old->stop = true;
    old->cv.notify_all();
}

bool pulse_running(CommunityManager& m) {
    std::lock_guard lock(m.pulse_mutex);
    return m.pulse_handle != nullptr;
}

// ---- sign-in --------------------------------------------------------------

std::string hmac_sha256_sign(std::string_view key, std::string_view timestamp, std::string_view body) {
    std::string data;
    data.reserve(timestamp.size() + body.size());
    data.append(timestamp).append(body);
    unsigned char d[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), d, &n);
    return hex(d, n);
}

std::string login_body(std::string_view identifier, std::string_view password) {
    json body = {{"action", "login"},
                 {"device_id", get_device_id()},
                 {"device_name", get_device_name()},
                 {"email", std::string(identifier)},
                 {"is_mobile", false},
                 {"password", std::string(password)}};
    return records::json::write_json_value(body);
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::expected<std::string, std::string> community_login(const std::shared_ptr<CommunityManager>& m,
                                                 const std::string& identifier, const std::string& password) {
    const std::string body = login_body(identifier, password);
    const std::string ts = std::to_string(unix_seconds());
    const std::string sig = hmac_sha256_sign(m->settings.login_signing_key, ts, body);
    auto r = m->request(m->settings.api_base_address + "/login", "POST",
                        {{"Content-Type", "application/json"}, {"X-App-Signature", sig}, {"X-App-Timestamp", ts}}, body);
    if (!r) return std::unexpected(r.error());
    json answer = json::object({{"message", "Server error"}});
    if (auto v = records::json::json_value_from_slice(r->body)) answer = std::move(*v);
    if (r->status >= 200 && r->status <= 299 && answer.is_object() && answer.contains("success") &&
        answer["success"] == json(true)) {
        auto user = read_user(answer.contains("user") ? answer["user"] : json());
        if (!user) return std::unexpected(user.error());
        const std::string token =
            answer.contains("token") && answer["token"].is_string() ? answer["token"].get<std::string>() : "";
        {
            std::lock_guard lock(m->session_mutex);
            m->session.is_logged_in = true;
            m->session.user = *user;
            m->session.token = token;
        }
        (void)save_community_session(*m);
        start_pulse_loop(m);
        return records::write_json(*user);
    }
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string())
        return std::unexpected(answer["message"].get<std::string>());
    return std::unexpected(std::string("Server error"));
}

bool community_init(const std::shared_ptr<CommunityManager>& m, const AppHandle& app) {
    if (!load_community_session(*m)) return false;
    runtime::post_blocking([m, app] { session_refresh_task(m, app); });
    return true;
}

void session_refresh_task(const std::shared_ptr<CommunityManager>& m, const AppHandle& app) {
    std::optional<std::string> token;
    bool logged_in = false;
    {
        std::lock_guard lock(m->session_mutex);
        logged_in = m->session.is_logged_in;
        token = m->session.token;
    }
    if (!logged_in || !token) return;
    const std::string url = fmt::format("{}/check?token={}&device_id={}&device_name={}&is_mobile={}",
                                        m->settings.api_base_address, percent_encode(*token), get_device_id(),
                                        percent_encode(get_device_name()), "false");
    out_line("🔄 [SESSION] Refreshing session from server...");
    auto r = m->request(url, "GET", {}, std::nullopt);
    if (!r) return;
    if (r->status == 401) {
        out_line("🚫 [SESSION] Session revoked or logged out from another device. Performing local logout...");
        local_logout(*m, app);
        if (app) app->emit("community-status-updated", "null");
        return;
    }
    if (r->status < 200 || r->status > 299) return;
    auto answer = records::json::json_value_from_slice(r->body);
    if (!answer || !answer->is_object() || !answer->contains("success") || (*answer)["success"] != json(true)) return;
    auto user = read_user(answer->contains("user") ? (*answer)["user"] : json());
    if (!user) return;
    {
        std::lock_guard lock(m->session_mutex);
        m->session.user = *user;
        if (answer->contains("token") && (*answer)["token"].is_string())
            m->session.token = (*answer)["token"].get<std::string>();
    }
    (void)save_community_session(*m);
    out_line("✅ [SESSION] Session successfully updated from server.");
    if (app) app->emit("community-status-updated", "null");
}

void local_logout(CommunityManager& m, const AppHandle& app) {
    stop_pulse_loop(m);
    deactivate_sync(m, app);
    {
        std::lock_guard lock(m.session_mutex);
        m.session.is_logged_in = false;
        m.session.user.reset();
        m.session.token.reset();
    }
    std::error_code ec;
    fs::remove(session_file_path() / kSessionFile, ec);
}

// ---- devices and accounts ---------------------------------------------------

std::expected<json, std::string> community_get_online_devices(CommunityManager& m) {
    std::optional<std::string> token;
    {
        std::lock_guard lock(m.session_mutex);
        token = m.session.token;
    }
    if (!token) return std::unexpected(std::string("Not logged in"));
    const std::string url = fmt::format("{}/devices?token={}&device_id={}&device_name={}&is_mobile={}",
                                        m.settings.api_base_address, percent_encode(*token), get_device_id(),
                                        percent_encode(get_device_name()), "false");
    auto r = m.request(url, "GET", {}, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299)
        return std::unexpected(fmt::format("Failed to fetch devices: {}", status_text(r->status)));
    auto answer = records::json::json_value_from_slice(r->body);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_array()) return std::move(*answer);
    json out = json::array();
    for (const auto& e : *answer) {
        if (!e.is_object() && !e.is_null()) {
            out.push_back(e);  // cannot take the two members: passed on as it came
            continue;
        }
        json d = e.is_null() ? json::object() : e;
        d["last_pulse"] = e.is_object() && e.contains("last_seen") ? e["last_seen"] : json();
        d["is_online"] = true;
        out.push_back(std::move(d));
    }
    return out;
}

std::string signed_in_account_body(const AccountRequest& r) {
    json body = {{"account_name", r.account_name},
                 {"account_type", "demo"},
                 {"leverage", r.leverage},
                 {"password", r.password},
                 {"starting_balance", r.starting_balance}};
    return records::json::write_json_value(body);
}

std::string guest_signature(std::uint64_t timestamp, std::string_view app_key) {
    return sha256_text(fmt::format("{}.{}", timestamp, app_key));
}

std::string guest_account_body(const AccountRequest& r, std::uint64_t timestamp, std::string_view app_key) {
    json body = {{"account_name", r.account_name},
                 {"account_type", "demo"},
                 {"action", "new"},
                 {"is_in_app", true},
                 {"leverage", r.leverage},
                 {"password", r.password},
                 {"signature", guest_signature(timestamp, app_key)},
                 {"starting_balance", r.starting_balance},
                 {"timestamp", timestamp},
                 {"user_id", r.email}};
    return records::json::write_json_value(body);
}

std::expected<json, std::string> community_create_trading_account(CommunityManager& m, const AccountRequest& req) {
    const auto snap = m.snapshot();
    const bool signed_in = snap.is_logged_in && snap.token;
    std::expected<connect::HttpResponse, std::string> r;
    if (signed_in) {
        out_line("🚀 Routing secure trading account creation to Live Community API (logged in)...");
        r = m.request(m.settings.api_base_address + "/api/trading/accounts", "POST",
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *snap.token}},
                      signed_in_account_body(req));
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (now.count() < 0) return std::unexpected(std::string("second time provided was later than self"));
        const std::string body = guest_account_body(req, unix_seconds(), m.settings.broker_application_key);
        out_line("🚀 Routing direct trading account creation to Live Broker API (guest)...");
        r = m.request(m.settings.broker_account_address + "/api/account", "POST",
                      {{"Content-Type", "application/json"}}, body);
    }
    if (!r) return std::unexpected(fmt::format("Network request failed: {}", r.error()));
    if (r->status >= 200 && r->status <= 299) {
        auto answer = records::json::json_value_from_slice(r->body);
        if (!answer) return std::unexpected(fmt::format("Failed to parse response: {}", answer.error()));
        return std::move(*answer);
    }
    return std::unexpected(fmt::format("{} API error: status {}, details: {}", signed_in ? "Community" : "Broker",
                                       status_text(r->status), r->body));
}

}  // namespace zz::community
